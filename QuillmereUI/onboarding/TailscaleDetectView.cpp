/*
 * Asks the Tailscale client, off the GUI thread, whether its socket is there and which peers it
 * knows, then swaps the middle of the page to match. `showEvent` starts the detection once; its
 * callback stores the result in the members and calls `showState`. That method reads `isLoading_`
 * before `isDetected_` and builds a progress bar, the card with peers or the card for a missing
 * daemon. Both flags and `peers_` therefore have to be set before it is called.
 */
#include "QuillmereUI/onboarding/TailscaleDetectView.hpp"

#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/onboarding/OnboardingKit.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QUrl>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// Carries the worker's whole answer back as one value, so the worker never writes to the page's
// members. When `detected` is false, `peers` stays empty.
struct Detection {
    bool detected = false;
    std::vector<TailscalePeer> peers;
};

}  // namespace

// Without a client, the process-wide one is wrapped in a shared pointer whose deleter does
// nothing, because the page does not own that object. The rest of the class can then treat both
// cases alike. `isLoading_` starts out true, so the closing `showState` puts up the progress bar
// before any detection has begun.
TailscaleDetectView::TailscaleDetectView(OnboardingCoordinator& coordinator, QWidget* parent,
                                         std::shared_ptr<TailscaleDaemon> client)
    : QWidget(parent),
      coordinator_(coordinator),
      client_(client ? std::move(client) : std::shared_ptr<TailscaleDaemon>(&TailscaleDaemon::shared(), [](auto*) {})),
      status_(new QVBoxLayout) {
    setObjectName(QStringLiteral("TailscaleDetectView"));
    setMinimumSize(620, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(32);

    QFont title = QMDesign::Typography::largeTitle();
    title.setBold(true);
    layout->addLayout(pageHeading(tr("Tailscale"), title,
                                  tr("Use your Tailscale network for zero-config remote access."),
                                  QMDesign::Typography::title3(), this));
    // `status_` was created without a parent; adding it here hands it to the page's layout and
    // fixes its place between heading and button.
    layout->addLayout(status_);
    layout->addStretch();

    auto* next = prominentButton(tr("Continue"), this);
    next->setObjectName(QStringLiteral("continue"));
    layout->addWidget(next, 0, Qt::AlignHCenter);
    connect(next, &QPushButton::clicked, this, [this] { coordinator_.advance(); });
    showState();
}

QString TailscaleDetectView::countLine(std::size_t count) {
    // The first `arg` fills %1 and the second the remaining %2: 7 gives "7 peer%2 available" and
    // then "7 peers available". Zero takes the plural as well, though the card leaves the line out
    // when there are no peers.
    return tr("%1 peer%2 available").arg(count).arg(count == 1 ? QString() : QStringLiteral("s"));
}

// Coming back to the page sends another show event; `started_` keeps the first result instead of
// asking again.
void TailscaleDetectView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    detectTailscale();
}

void TailscaleDetectView::detectTailscale() {
    isLoading_ = true;
    showState();
    // The worker holds its own reference, so a client passed in by the caller stays alive until
    // the worker ends, even if the page is destroyed meanwhile.
    std::shared_ptr<TailscaleDaemon> client = client_;
    runInBackground(
        this,
        [client] {
            Detection d;
            // Peers are requested only once a socket was found. If reading them then throws,
            // `detected` remains true and the page still says that Tailscale is running.
            d.detected = client->detectSocket().has_value();
            if (d.detected) {
                try {
                    d.peers = client->peers();
                } catch (...) {
                    // Peers that cannot be read show as a tailnet without peers.
                }
            }
            return d;
        },
        [this](Detection d) {
            isDetected_ = d.detected;
            if (d.detected) peers_ = std::move(d.peers);
            // Cleared before `showState`, which would otherwise build the progress bar again. The
            // signal comes last, so listeners find the flags, the peers and the visible card in
            // agreement.
            isLoading_ = false;
            showState();
            emit detectionFinished();
        });
}

void TailscaleDetectView::showState() {
    // Deleting the old view also takes it out of `status_`, so at most one view is in place. The
    // pointer is null on the first call.
    delete statusView_;
    if (isLoading_) {
        auto* busy = new QProgressBar(this);
        busy->setObjectName(QStringLiteral("detecting"));
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(120, 8);
        statusView_ = busy;
        status_->addWidget(busy, 0, Qt::AlignHCenter);
    } else {
        statusView_ = isDetected_ ? detectedCard() : notRunningCard();
        status_->addWidget(statusView_);
    }
    // Needed when detection ends while the page is on screen, since a child added to a visible
    // parent starts hidden.
    statusView_->show();
}

// Builds the card from `peers_` as it stands and does not follow later changes. With no peers it
// shrinks to the symbol and the "Tailscale is running" line.
QWidget* TailscaleDetectView::detectedCard() {
    auto* card = roundedCard(QMDesign::cardBackground(), 12, this, QStringLiteral("detectedCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(symbolImage("checkmark.circle.fill", QMDesign::green(), 24, card));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QFont semibold = QMDesign::Typography::body();
    semibold.setWeight(QFont::DemiBold);
    texts->addWidget(plainLabel(tr("Tailscale is running"), semibold, card));
    if (!peers_.empty()) {
        auto* count =
            plainLabel(countLine(peers_.size()), QMDesign::Typography::caption(), card, QMDesign::textSecondary());
        count->setObjectName(QStringLiteral("peerCount"));
        texts->addWidget(count);
    }
    top->addLayout(texts, 1);
    layout->addLayout(top);

    if (!peers_.empty()) {
        layout->addWidget(makeDivider(card));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed-width font comes with a size of its own; taking the caption's keeps
        // the addresses in scale with the text around them.
        mono.setPointSizeF(QMDesign::Typography::caption().pointSizeF());
        // The count line above covers every peer, the list just the first few: 12 peers read "12
        // peers available" over 5 lines, while 3 peers give 3 lines.
        const std::size_t shown = std::min(peers_.size(), kShownPeers);
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& peer = peers_[i];
            auto* line = new QWidget(card);
            line->setObjectName(QStringLiteral("peerLine"));
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(8);
            // Every listed peer gets the same dot, whatever its online state.
            row->addWidget(symbolImage("circle.fill", QMDesign::green(), 10, line));
            auto* host = plainLabel(QString::fromStdString(peer.hostname), QMDesign::Typography::callout(), line);
            host->setObjectName(QStringLiteral("hostname"));
            // The stretch gives the host name the spare width and pushes the address to the right
            // edge.
            row->addWidget(host, 1);
            row->addWidget(plainLabel(QString::fromStdString(peer.tailscaleIP), mono, line, QMDesign::textSecondary()));
            layout->addWidget(line);
        }
    }
    return card;
}

QWidget* TailscaleDetectView::notRunningCard() {
    auto* card = roundedCard(QMDesign::cardBackground(), 12, this, QStringLiteral("notRunningCard"));
    card->setMinimumHeight(200);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    // Together with the stretch at the end, this centres the contents vertically when the card is
    // taller than they need.
    layout->addStretch();
    layout->addWidget(symbolImage("network.slash", QMDesign::textSecondary(), 36, card), 0, Qt::AlignHCenter);

    QFont semibold = QMDesign::Typography::body();
    semibold.setWeight(QFont::DemiBold);
    auto* texts =
        pageHeading(tr("Tailscale (optional)"), semibold, tr("Not running — you can set it up later from Settings."),
                    QMDesign::Typography::callout(), card);
    texts->setSpacing(6);
    layout->addLayout(texts);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    auto* open = new QPushButton(tr("Open Tailscale"), card);
    open->setObjectName(QStringLiteral("openTailscale"));
    // Opens the download page in the browser, despite the button's label; it does not start a
    // local program.
    connect(open, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kDownloadURL))); });
    buttons->addWidget(open);
    auto* next = new QPushButton(tr("Continue"), card);
    // Does the same as the page's own "Continue" button. The different object name keeps the two
    // apart in a lookup by name.
    next->setObjectName(QStringLiteral("cardContinue"));
    connect(next, &QPushButton::clicked, this, [this] { coordinator_.advance(); });
    buttons->addWidget(next);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addStretch();
    return card;
}

}  // namespace qm::ui
