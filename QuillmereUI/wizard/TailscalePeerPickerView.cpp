/*
 * Finds the Tailscale peers each time the widget is shown and lets the user pick one by address. A
 * load runs in the background and ends in one of the phases, which setPhase turns into a page of
 * the stack; a successful load makes buildList create one row per peer. Each new row leaves a
 * probe start in unprobed_, and probeVisibleRows launches and removes it once the row lies inside
 * the viewport. The selection is not stored here: it is read from the host's callback, so a pick
 * is written out first and the marks are then redrawn from what the host returns.
 */
#include "QuillmereUI/wizard/TailscalePeerPickerView.hpp"

#include "Platform/ErrorText.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/PlainLabel.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// Changes only WindowText in a copy of the widget's palette, so its other colour roles stay as
// they were.
void colour(QWidget* w, const QColor& c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

// A small capsule: optional symbol and a semibold caption-2 label in `tint`, on the tint at 0.15.
QLabel* badge(const QString& text, const QColor& tint, const char* symbol, QWidget* parent) {
    auto* b = new QLabel(parent);
    b->setTextFormat(Qt::PlainText);
    QFont f = QMDesign::Typography::caption2();
    f.setWeight(QFont::DemiBold);
    b->setFont(f);
    b->setText(symbol ? QString::fromUtf8("\u21BB ") + text : text);
    b->setContentsMargins(6, 3, 6, 3);
    // Half the capsule's height gives fully round ends: with a font height of 14, plus 3 above and
    // 3 below, the radius is (14 + 6) / 2 = 10.
    const int radius = (QFontMetrics(f).height() + 6) / 2;
    // Both colours are written with their alpha. The plain name() form would drop it and paint the
    // background as solid as the text, in the same colour.
    b->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: %3px; }")
                         .arg(tint.name(QColor::HexArgb), withOpacity(tint, 0.15).name(QColor::HexArgb))
                         .arg(radius));
    return b;
}

// The centred notice of the picker's non-list states.
QWidget* notice(const char* symbol, const QColor& symbolColour, const QString& heading, QLabel** message,
                const QString& name) {
    // Has no parent yet; the stack it is added to takes ownership. The label handed back through
    // `message` is empty, and the caller fills it at once or, for the error page, when a load
    // fails.
    auto* w = new QWidget;
    w->setObjectName(name);
    w->setMinimumHeight(120);
    auto* v = new QVBoxLayout(w);
    v->setSpacing(8);
    v->addStretch();
    auto* icon = new QLabel(w);
    icon->setPixmap(symbolIcon(symbol, symbolColour).pixmap(32, 32));
    icon->setAlignment(Qt::AlignCenter);
    v->addWidget(icon);
    QFont medium = QMDesign::Typography::body();
    medium.setWeight(QFont::Medium);
    auto* h = plainLabel(heading, medium, w);
    h->setObjectName(QStringLiteral("heading"));
    h->setAlignment(Qt::AlignCenter);
    v->addWidget(h);
    *message = plainLabel(QString(), QMDesign::Typography::caption(), w);
    (*message)->setObjectName(QStringLiteral("message"));
    (*message)->setAlignment(Qt::AlignCenter);
    (*message)->setWordWrap(true);
    colour(*message, QMDesign::textSecondary());
    v->addWidget(*message);
    v->addStretch();
    return w;
}

}  // namespace

// The probes' own threads: a few at a time, so many offline peers (2 seconds each) neither hold up
// one another for long nor take the shared task pool from the wizard's test and save.
namespace {
// Created on first use, shared by all pickers and never deleted. With 3 probes at a time and 2
// seconds for an offline peer, 9 offline rows on screen take about 6 seconds.
platform::TaskPool& probePool() {
    static auto* pool = new platform::TaskPool(TailscalePeerPickerView::kConcurrentProbes);
    return *pool;
}
}  // namespace

// One peer: selection mark, name and address, the relay badge and the probe's outcome.
class PeerRow : public QWidget {
public:
    // Builds the row with its spinner already running, so a row waiting for its probe looks the
    // same as one being probed. The mark stays blank until the first setSelected, which buildList
    // reaches through refreshSelection.
    PeerRow(const TailscalePeer& peer, bool shaded, std::function<void()> onTap, QWidget* parent)
        : QWidget(parent), onTap_(std::move(onTap)) {
        // refreshSelection compares this name with the host's text, so it must stay the bare
        // address.
        setObjectName(QString::fromStdString(peer.tailscaleIP));
        setCursor(Qt::PointingHandCursor);
        // A choice among the peers: Tab reaches it, Space or Return picks it, a screen reader reads
        // it as a radio button named after the peer.
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(QString::fromStdString(peer.hostname) + QStringLiteral(", ") +
                          QString::fromStdString(peer.tailscaleIP));
        setAccessibleRole(this, QAccessible::RadioButton, true, false);
        // The background role shows only with auto-fill on; unshaded rows let the parent's
        // background through.
        setAutoFillBackground(shaded);
        if (shaded) setBackgroundRole(QPalette::AlternateBase);
        auto* h = new QHBoxLayout(this);
        h->setContentsMargins(8, 4, 8, 4);
        h->setSpacing(12);
        mark_ = new QLabel(this);
        h->addWidget(mark_);
        auto* names = new QVBoxLayout;
        names->setSpacing(2);
        QFont medium = QMDesign::Typography::body();
        medium.setWeight(QFont::Medium);
        auto* host = plainLabel(QString::fromStdString(peer.hostname), medium, this);
        host->setObjectName(QStringLiteral("hostname"));
        names->addWidget(host);
        QFont mono = QMDesign::Typography::caption();
        mono.setStyleHint(QFont::Monospace);
        mono.setFamily(QStringLiteral("monospace"));
        auto* ip = plainLabel(QString::fromStdString(peer.tailscaleIP), mono, this);
        colour(ip, QMDesign::textSecondary());
        names->addWidget(ip);
        h->addLayout(names);
        h->addStretch();
        if (peer.isViaRelay()) {
            auto* derp = badge(QStringLiteral("DERP"), QColor(0xff, 0x95, 0x00), "arrow.triangle.2.circlepath", this);
            derp->setObjectName(QStringLiteral("relay"));
            h->addWidget(derp);
        }
        spinner_ = new QProgressBar(this);
        spinner_->setRange(0, 0);
        spinner_->setTextVisible(false);
        spinner_->setFixedSize(20, 8);
        h->addWidget(spinner_);
    }

    // Updates the picture, the mark's object name and the accessible state together, so that what
    // is seen and what a screen reader announces agree.
    void setSelected(bool on) {
        selected_ = on;
        mark_->setObjectName(on ? QStringLiteral("selected") : QStringLiteral("unselected"));
        const QColor c = on ? QMDesign::accent() : QMDesign::textSecondary();
        mark_->setPixmap(on ? symbolIcon("checkmark.circle.fill", c).pixmap(16, 16) : dotIcon(c, 16).pixmap(16, 16));
        setAccessibleRole(this, QAccessible::RadioButton, true, on);
    }
    bool isSelected() const { return selected_; }

    // Puts the outcome where the spinner was: deleting the spinner takes it out of the layout, and
    // the badge is appended at the end. Meant for one call per row, since a second would add
    // another badge; the single probe per row keeps to that.
    void setReachable(bool reachable) {
        delete spinner_;
        spinner_ = nullptr;
        auto* b = reachable ? badge(QString::fromUtf8("\u2713"), QMDesign::green(), nullptr, this)
                            : badge(QString::fromUtf8("\u2717"), QMDesign::textTertiary(), nullptr, this);
        b->setObjectName(QStringLiteral("reachability"));
        // The cast relies on the constructor having installed a QHBoxLayout as the row's own
        // layout.
        static_cast<QHBoxLayout*>(layout())->addWidget(b);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A release outside the row does nothing, so a press can be cancelled by dragging away.
        if (rect().contains(event->position().toPoint())) onTap_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Returning without the base call leaves the event accepted, so the key does not travel on
        // to the surrounding page. Other keys go to the base class, which lets the parents have
        // them.
        if (isActivationKey(event) && event->modifiers() == Qt::NoModifier) {
            onTap_();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    // The focus ring is drawn in paintEvent, so gaining or losing focus has to cause a repaint.
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        update();
    }
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        if (!hasFocus()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        // The 2-pixel pen is centred on its path; moving the path in by 1 on each side keeps the
        // whole stroke inside the row instead of clipping its outer half.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }

private:
    std::function<void()> onTap_;
    QLabel* mark_;
    // Null once the probe's outcome is shown.
    QProgressBar* spinner_;
    bool selected_ = false;
};

// Adds the three fixed pages in the order setPhase counts on: 0 detecting, 1 not running, 2 error.
// The peer list is added behind them later. Nothing is loaded until the first show.
TailscalePeerPickerView::TailscalePeerPickerView(int protocolPort, std::function<QString()> selectedIP,
                                                 std::function<void(const QString&)> onSelect,
                                                 TailscaleDaemon* daemon, QWidget* parent)
    : QWidget(parent), protocolPort_(protocolPort), selectedIP_(std::move(selectedIP)), onSelect_(std::move(onSelect)),
      daemon_(daemon ? daemon : &TailscaleDaemon::shared()), stack_(new QStackedWidget(this)) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(stack_);

    auto* detecting = new QWidget;
    detecting->setObjectName(QStringLiteral("detecting"));
    detecting->setMinimumHeight(120);
    auto* dv = new QVBoxLayout(detecting);
    dv->setSpacing(12);
    dv->addStretch();
    auto* bar = new QProgressBar(detecting);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(120);
    dv->addWidget(bar, 0, Qt::AlignHCenter);
    auto* text = plainLabel(tr("Detecting Tailscale peers…"), QMDesign::Typography::body(), detecting);
    text->setAlignment(Qt::AlignCenter);
    colour(text, QMDesign::textSecondary());
    dv->addWidget(text);
    dv->addStretch();
    stack_->addWidget(detecting);

    QLabel* message = nullptr;
    stack_->addWidget(notice("wifi.slash", QMDesign::textSecondary(), tr("Tailscale is not running"), &message,
                             QStringLiteral("notRunning")));
    // Has to come before the next notice() call, which points `message` at the error page's label.
    message->setText(tr("Start Tailscale and come back, or enter a host manually."));
    stack_->addWidget(notice("exclamationmark.triangle", QColor(0xff, 0x95, 0x00), tr("Could not read peers"), &message,
                             QStringLiteral("error")));
}

void TailscalePeerPickerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; they keep the present list and its probe results.
    if (!event->spontaneous()) loadPeers();
}

// Data goes first: errorMessage_ must be set before the error phase and peers_ before the loaded
// one. The signal is sent last, so a listener already finds the new page in place.
void TailscalePeerPickerView::setPhase(Phase phase) {
    phase_ = phase;
    switch (phase) {
        case Phase::detecting: stack_->setCurrentIndex(0); break;
        case Phase::notRunning: stack_->setCurrentIndex(1); break;
        case Phase::error:
            stack_->widget(2)->findChild<QLabel*>(QStringLiteral("message"))->setText(errorMessage_);
            stack_->setCurrentIndex(2);
            break;
        case Phase::loaded: buildList(); break;
    }
    emit phaseChanged(phase);
}

void TailscalePeerPickerView::loadPeers() {
    // Numbers this load so that a slower, earlier one cannot overwrite it. If the picker is shown
    // twice, the first result carries 1, finds generation_ at 2 and is dropped, whether it is a
    // success or an error.
    const unsigned generation = ++generation_;
    setPhase(Phase::detecting);
    struct Found {
        bool running = false;
        std::vector<TailscalePeer> peers;
    };
    // A local copy lets the background function work without touching the view.
    auto* daemon = daemon_;
    runInBackground(
        this,
        [daemon] {
            Found found;
            // No socket means "not running", which is kept apart from a running daemon with no
            // peers: that one ends in the loaded phase with an empty list.
            if (!daemon->detectSocket()) return found;
            found.running = true;
            found.peers = daemon->peers();
            return found;
        },
        [this, generation](Found found) {
            if (generation != generation_) return;
            if (!found.running) return setPhase(Phase::notRunning);
            peers_ = std::move(found.peers);
            setPhase(Phase::loaded);
        },
        [this, generation](std::exception_ptr error) {
            if (generation != generation_) return;
            errorMessage_ = QString::fromStdString(platform::errorDescription(error));
            setPhase(Phase::error);
        });
}

// Replaces the list page with one built from peers_, either the rows or a single line of text when
// there are none.
void TailscalePeerPickerView::buildList() {
    if (list_) {
        stack_->removeWidget(list_);
        // Deletion waits for the event loop, so the old rows still exist for the rest of this
        // function.
        list_->deleteLater();
    }
    // Drops the old rows' pending probes here, because their QPointers are not null until the
    // deferred deletion has happened.
    unprobed_.clear();
    if (peers_.empty()) {
        list_ = new QWidget;
        auto* v = new QVBoxLayout(list_);
        auto* none = plainLabel(tr("No peers found on your Tailscale network."), QMDesign::Typography::body(), list_);
        none->setObjectName(QStringLiteral("noPeers"));
        colour(none, QMDesign::textSecondary());
        v->addWidget(none);
        v->addStretch();
    } else {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        auto* rows = new QWidget;
        auto* v = new QVBoxLayout(rows);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        bool shaded = false;
        auto* daemon = daemon_;
        for (const auto& peer : peers_) {
            const QString ip = QString::fromStdString(peer.tailscaleIP);
            auto* row = new PeerRow(peer, shaded, [this, ip] {
                // The host is told first; refreshSelection then reads its text back, so the mark
                // follows what the host kept rather than the tap itself.
                if (onSelect_) onSelect_(ip);
                refreshSelection();
            }, rows);
            shaded = !shaded;
            v->addWidget(row);
            // The row probes once, when it first comes on screen (probeVisibleRows).
            unprobed_.push_back({row, [this, row, ip, daemon, peer, port = protocolPort_] {
                                     probePool().submit(detail::deliveringTask(
                                         row, [daemon, peer, port] { return daemon->isReachable(peer, port); },
                                         [this, row, ip](bool reachable) {
                                             row->setReachable(reachable);
                                             emit probed(ip, reachable);
                                         },
                                         {}));
                                 }});
        }
        v->addStretch();
        scroll->setWidget(rows);
        // Scrolling moves rows that are already laid out, so their positions can be checked at
        // once.
        connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { probeVisibleRows(); });
        scroll->viewport()->installEventFilter(this);
        list_ = scroll;
    }
    list_->setObjectName(QStringLiteral("peerList"));
    stack_->addWidget(list_);
    stack_->setCurrentWidget(list_);
    refreshSelection();
}

bool TailscalePeerPickerView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest) {
        // Waits for the next turn of the event loop so that the rows have their new geometry;
        // checked right away, they could still report old positions and the wrong ones would be
        // probed.
        QTimer::singleShot(0, this, [this] { probeVisibleRows(); });
    }
    return QWidget::eventFilter(watched, event);
}

void TailscalePeerPickerView::probeVisibleRows() {
    // The cast gives null for the text-only page and before any list exists. While the picker is
    // hidden nothing starts, and the rows stay queued.
    auto* scroll = qobject_cast<QScrollArea*>(list_);
    if (!scroll || !scroll->widget() || !isVisible()) return;
    // Both rectangles are in viewport coordinates. In a viewport 200 high, a row whose top is at
    // 200 waits; scrolled up by one pixel it starts at 199, overlaps and is probed.
    const QRect shown(QPoint(0, 0), scroll->viewport()->size());
    for (auto it = unprobed_.begin(); it != unprobed_.end();) {
        QWidget* row = it->first;
        if (!row) {
            it = unprobed_.erase(it);
            continue;
        }
        if (!shown.intersects(QRect(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size()))) {
            ++it;
            continue;
        }
        // The function is moved out before its entry is erased, and the iterator is renewed before
        // the call. Erasing first is also what limits a row to one probe.
        auto start = std::move(it->second);
        it = unprobed_.erase(it);
        start();
    }
}

void TailscalePeerPickerView::refreshSelection() {
    if (!list_) return;
    const QString selected = selectedIP_ ? selectedIP_() : QString();
    // PeerRow has no Q_OBJECT, so findChildren cannot select it by type; the dynamic_cast picks
    // the rows out from their labels and other children. If the host's text matches no address,
    // every row ends up unselected.
    for (auto* w : list_->findChildren<QWidget*>()) {
        if (auto* row = dynamic_cast<PeerRow*>(w)) row->setSelected(row->objectName() == selected);
    }
}

}  // namespace qm::ui
