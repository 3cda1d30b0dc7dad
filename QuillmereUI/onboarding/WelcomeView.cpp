/*
 * Lays out the welcome page and paints its icon tile by hand. "Get Started" moves the coordinator
 * on and stores nothing here, whereas "Skip onboarding" writes two settings in the background and
 * then emits `skipStored`. The tile picks its picture at each paint: the theme's icon where there
 * is one, otherwise a letter.
 */
#include "QuillmereUI/onboarding/WelcomeView.hpp"

#include "Platform/Defaults.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/onboarding/OnboardingKit.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// The application's icon on a tile shaded from the accent colour.
class IconTile : public QWidget {
public:
    static constexpr const char* kSymbol = "externaldrive.connected.to.line.below.fill";

    // The fixed size matters to `paintEvent`, whose 80-pixel icon and 64-pixel letter are chosen
    // to fit inside 120 by 120.
    explicit IconTile(QWidget* parent) : QWidget(parent) {
        setFixedSize(120, 120);
        qmCardShadow(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Runs from corner to corner, from the full accent colour to the same colour at 70%
        // opacity, so whatever lies behind the tile shows through a little at the lower right.
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, QMDesign::accent());
        gradient.setColorAt(1, withOpacity(QMDesign::accent(), 0.7));
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawRoundedRect(rect(), QMDesign::Radius::lg, QMDesign::Radius::lg);
        const QString theme = themeIconName(kSymbol);
        // Asked first because `fromTheme` returns an empty icon for an unknown name, which would
        // leave the tile blank.
        if (QIcon::hasThemeIcon(theme)) {
            const QPixmap symbol = QIcon::fromTheme(theme).pixmap(80, 80);
            // Measured in device-independent units, like the widget: a 160-pixel pixmap with a
            // ratio of 2 counts as 80 and starts at (120 - 80) / 2 = 20. A theme may also deliver
            // a smaller icon; one of 64 starts at 28.
            const QSize size = symbol.deviceIndependentSize().toSize();
            p.drawPixmap((width() - size.width()) / 2, (height() - size.height()) / 2, symbol);
            return;
        }
        // No icon theme: the name's initial.
        QFont f = font();
        // Set in pixels, so the letter keeps its proportion to the tile whatever the font's point
        // size.
        f.setPixelSize(64);
        f.setBold(true);
        p.setFont(f);
        // The pen was switched off for the rounded rectangle, and text drawn without a pen is
        // invisible.
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Q"));
    }
};

}  // namespace

WelcomeView::WelcomeView(OnboardingCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator) {
    setObjectName(QStringLiteral("WelcomeView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(this);
    // Caps the width of the text and bullets; the outer layout keeps this column in the middle of
    // a wider window.
    page->setMaximumWidth(540);
    outer->addWidget(page, 0, Qt::AlignHCenter);

    auto* layout = new QVBoxLayout(page);
    // Tighter than the page's 48/32 so the whole page fits the main window's first size.
    layout->setContentsMargins(48, 24, 48, 24);
    layout->setSpacing(24);
    // Pairs with the stretch at the end to centre the contents vertically when there is height to
    // spare.
    layout->addStretch();
    layout->addWidget(new IconTile(page), 0, Qt::AlignHCenter);

    QFont title = QMDesign::Typography::largeTitle();
    title.setBold(true);
    layout->addLayout(pageHeading(tr("Quillmere"), title, tr("Mount any server. Work anywhere."),
                                  QMDesign::Typography::title3(), page));

    auto* bullets = new QVBoxLayout;
    bullets->setSpacing(8);
    bullets->addWidget(featureBullet("server.rack", tr("Mount SMB, WebDAV, SFTP, S3 & more")));
    bullets->addWidget(featureBullet("network", tr("Native Tailscale integration")));
    bullets->addWidget(featureBullet("lock.shield.fill", tr("Credentials secured in the keyring")));
    // `featureBullet` creates its cards as children of the view; adding their layout here moves
    // them to `page`.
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

// Returns a card that is not yet in a layout; the caller has to add it to one.
QWidget* WelcomeView::featureBullet(const std::string& icon, const QString& text) {
    auto* row = roundedCard(QMDesign::backgroundCard(), QMDesign::Radius::md, this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(16);
    auto* symbol = symbolImage(icon, QMDesign::accent(), 20, row);
    // One width for the symbols lines up the texts of the bullets below each other.
    symbol->setFixedWidth(32);
    layout->addWidget(symbol);
    layout->addWidget(plainLabel(text, QMDesign::Typography::body(), row), 1);
    return row;
}

void WelcomeView::skip() {
    // The flag first, then the note that it was skipped; the standard defaults hold the note even when
    // the coordinator keeps its flag elsewhere. The page stays: the main window follows the flag.
    auto* coordinator = &coordinator_;
    // The worker holds the coordinator's address and not the view, so the view may be gone before
    // the writes end; the coordinator must not be. `skipStored` is emitted after both writes.
    runInBackground(
        this,
        [coordinator] {
            coordinator->setComplete(true);
            platform::Defaults::standard()->setBool(kSkippedKey, true);
        },
        [this] { emit skipStored(); });
}

}  // namespace qm::ui
