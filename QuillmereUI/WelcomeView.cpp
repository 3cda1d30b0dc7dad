/*
 * Builds a welcome page from a painted icon tile, a title with a promise, three feature cards and
 * two ways onward. Get Started only asks the coordinator to advance, whereas the skip button
 * stores completion and a skipped note on a worker and then emits skipStored. The page does not
 * switch or close anything itself. It holds the coordinator by reference, so the coordinator must
 * outlive both the page and a skip still being stored.
 */
#include "QuillmereUI/WelcomeView.hpp"

#include "Platform/Defaults.hpp"
#include "QuillmereUI/OnboardingCoordinator.hpp"
#include "QuillmereUI/OnboardingKit.hpp"
#include "QuillmereUI/QMDesign.hpp"
#include "QuillmereUI/SymbolIcon.hpp"
#include "QuillmereUI/UIThread.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// The application's icon on a tile shaded from the accent colour.
class IconTile : public QWidget {
public:
    explicit IconTile(QWidget* parent) : QWidget(parent) {
        setFixedSize(120, 120);
        qmCardShadow(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The gradient runs corner to corner in the widget's own coordinates, so stop 0 lies at
        // the top left and stop 1 at the bottom right.
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, QMDesign::accent());
        gradient.setColorAt(1, withOpacity(QMDesign::accent(), 0.7));
        // With the default pen the tile would get a thin dark outline.
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawRoundedRect(rect(), QMDesign::Radius::lg, QMDesign::Radius::lg);
        const QPixmap symbol = symbolIcon("externaldrive.connected.to.line.below.fill", Qt::white).pixmap(80, 80);
        // The tile is 120 wide and the symbol's box 80, so both offsets come to 20.
        p.drawPixmap((width() - 80) / 2, (height() - 80) / 2, symbol);
    }
};

}  // namespace

WelcomeView::WelcomeView(OnboardingCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator) {
    setObjectName(QStringLiteral("WelcomeView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(this);
    // The limit and the centred alignment make a column that stays readable in a wide window; the
    // margins of 48 on both sides leave at most 444 for the content.
    page->setMaximumWidth(540);
    outer->addWidget(page, 0, Qt::AlignHCenter);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(48, 48, 48, 48);
    layout->setSpacing(32);
    // Together with the stretch at the end, this keeps the content vertically centred when the
    // window is taller than it needs.
    layout->addStretch();
    layout->addWidget(new IconTile(page), 0, Qt::AlignHCenter);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(8);
    QFont title = QMDesign::Typography::largeTitle();
    title.setBold(true);
    titles->addWidget(plainLabel(tr("Quillmere"), title, page), 0, Qt::AlignHCenter);
    auto* promise = plainLabel(tr("Mount any server. Work anywhere."), QMDesign::Typography::title3(), page,
                               QMDesign::textSecondary());
    // The label fills the column's width so that it can wrap, which is why its text is centred
    // here and the widget is not aligned in the layout as the title is.
    promise->setAlignment(Qt::AlignCenter);
    promise->setWordWrap(true);
    titles->addWidget(promise);
    layout->addLayout(titles);

    auto* bullets = new QVBoxLayout;
    bullets->setSpacing(8);
    bullets->addWidget(featureBullet("server.rack", tr("Mount SMB, WebDAV, SFTP, S3 & more")));
    bullets->addWidget(featureBullet("network", tr("Native Tailscale integration")));
    bullets->addWidget(featureBullet("lock.shield.fill", tr("Credentials secured in the keyring")));
    layout->addLayout(bullets);

    auto* start = prominentButton(tr("Get Started"), page);
    start->setObjectName(QStringLiteral("getStarted"));
    layout->addWidget(start, 0, Qt::AlignHCenter);
    connect(start, &QPushButton::clicked, this, [this] { coordinator_.advance(); });

    auto* skipButton = new QPushButton(tr("Skip onboarding"), page);
    skipButton->setObjectName(QStringLiteral("skipOnboarding"));
    skipButton->setFlat(true);
    skipButton->setCursor(Qt::PointingHandCursor);
    QFont footnote = QMDesign::Typography::caption();
    skipButton->setFont(footnote);
    setTextColour(skipButton, QMDesign::textTertiary());
    layout->addWidget(skipButton, 0, Qt::AlignHCenter);
    connect(skipButton, &QPushButton::clicked, this, [this] { skip(); });
    layout->addStretch();
}

// Builds one card with a symbol and a text. The card begins as a child of the view and moves to
// the page when the bullets' layout joins the page's layout, so Qt owns it throughout.
QWidget* WelcomeView::featureBullet(const std::string& icon, const QString& text) {
    auto* row = roundedCard(QMDesign::backgroundCard(), QMDesign::Radius::md, this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    auto* symbol = symbolImage(icon, QMDesign::accent(), 20, row);
    // The symbol column is 32 wide whatever the picture's width, so the texts of the cards line
    // up: each starts 16 + 32 + 16 = 64 from the layout's left edge.
    symbol->setFixedWidth(32);
    layout->addWidget(symbol);
    layout->addWidget(plainLabel(text, QMDesign::Typography::body(), row), 1);
    return row;
}

void WelcomeView::skip() {
    // The flag first, then the note that it was skipped; the standard defaults hold the note even when
    // the coordinator keeps its flag elsewhere. The page stays: the main window follows the flag.
    auto* coordinator = &coordinator_;
    // The worker gets the coordinator's address and not the page. The signal comes after both
    // writes have run, so a listener can already read the stored values.
    runInBackground(
        this,
        [coordinator] {
            coordinator->setComplete(true);
            platform::Defaults::standard()->setBool(kSkippedKey, true);
        },
        [this] { emit skipStored(); });
}

}  // namespace qm::ui
