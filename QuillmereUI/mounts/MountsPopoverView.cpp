/*
 * Builds a fixed-width panel in the constructor from its own copy of the mounts, then fills the
 * activity part once the audit events have been read. The first show starts that read on a worker;
 * its result or its failure comes back to the view, which rebuilds the event rows, writes their
 * relative times and starts or stops the thirty-second timer. Pausing likewise takes the mount
 * identifiers to a worker and shows the busy bar until the work ends. The mount rows are not
 * rebuilt afterwards: they belong to the list given at construction.
 */
#include "QuillmereUI/mounts/MountsPopoverView.hpp"

#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereUI/kit/EventText.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace qm::ui {

namespace {

QPushButton* plainButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(QMDesign::Typography::caption());
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// The order of the calls is the order on screen. buildActivity() and buildFooter() also store the
// pointers that showEvents() and setPausing() use later, so both must run before either of those.
MountsPopoverView::MountsPopoverView(std::vector<Mount> mounts, QWidget* parent)
    : QWidget(parent), mounts_(std::move(mounts)), clock_(new QTimer(this)) {
    setObjectName(QStringLiteral("MountsPopoverView"));
    setFixedWidth(320);
    setMinimumHeight(280);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(buildHeader());
    layout->addWidget(makeDivider(this));
    layout->addWidget(buildMountList());
    layout->addWidget(makeDivider(this));
    layout->addWidget(buildActivity());
    // Takes up the spare height, so the footer stays at the bottom while the activity part is
    // hidden and the list is short.
    layout->addStretch();
    layout->addWidget(makeDivider(this));
    layout->addLayout(buildFooter());

    // Keeps the relative times current while shown.
    clock_->setInterval(std::chrono::seconds(30));
    connect(clock_, &QTimer::timeout, this, [this] { refreshTimes(); });
}

// The application's symbol and name, and "Open".
QHBoxLayout* MountsPopoverView::buildHeader() {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(symbolIcon("externaldrive.connected.to.line.below.fill", QMDesign::accent()).pixmap(18, 18));
    header->addWidget(symbol);
    auto* name = new QLabel(QStringLiteral("Quillmere"), this);
    name->setFont(QMDesign::Typography::headline());
    header->addWidget(name);
    header->addStretch();
    auto* open = plainButton(tr("Open"), this);
    open->setObjectName(QStringLiteral("open"));
    QPalette accent = open->palette();
    accent.setColor(QPalette::ButtonText, QMDesign::accent());
    open->setPalette(accent);
    connect(open, &QPushButton::clicked, this, [this] {
        // Looked up at the click, not here, so the owner can set the callback after construction;
        // while it is empty the click does nothing.
        if (openApp) openApp();
    });
    header->addWidget(open);
    return header;
}

// The mounts as compact rows, each above an inset divider, or a line saying there are none.
QWidget* MountsPopoverView::buildMountList() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("mountList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(300);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    if (mounts_.empty()) {
        auto* none = new QLabel(tr("No mounts configured"), list);
        none->setObjectName(QStringLiteral("noMounts"));
        none->setFont(QMDesign::Typography::callout());
        none->setForegroundRole(QPalette::PlaceholderText);
        none->setContentsMargins(16, 16, 16, 16);
        rows->addWidget(none);
    }
    for (const auto& m : mounts_) {
        auto* holder = new QWidget(list);
        auto* padded = new QHBoxLayout(holder);
        padded->setContentsMargins(16, 2, 16, 2);
        padded->addWidget(new QMMountRow(m, QMMountRow::Size::compact, {}, {}, holder));
        rows->addWidget(holder);
        auto* line = new QWidget(list);
        auto* lineLayout = new QHBoxLayout(line);
        // The line starts at 44 while the row content starts at 16, which insets it by 28 on the
        // left only.
        lineLayout->setContentsMargins(44, 0, 0, 0);
        lineLayout->addWidget(makeDivider(line));
        rows->addWidget(line);
    }
    // Keeps a few rows together at the top when the scroll area is taller than they are.
    rows->addStretch();
    scroll->setWidget(list);
    return scroll;
}

// "RECENT ACTIVITY" over the event rows; hidden until there are events to show.
QWidget* MountsPopoverView::buildActivity() {
    activity_ = new QWidget(this);
    activity_->setObjectName(QStringLiteral("recentActivity"));
    auto* activityLayout = new QVBoxLayout(activity_);
    activityLayout->setContentsMargins(0, 8, 0, 4);
    activityLayout->setSpacing(0);
    auto* heading = new QLabel(tr("RECENT ACTIVITY"), activity_);
    heading->setFont(QMDesign::sectionHeaderStyle());
    heading->setForegroundRole(QPalette::PlaceholderText);
    heading->setContentsMargins(16, 0, 16, 0);
    activityLayout->addWidget(heading);
    // The event rows get a layout of their own, so showEvents() can empty it completely without
    // touching the heading above.
    activityRows_ = new QVBoxLayout;
    activityRows_->setSpacing(0);
    activityLayout->addLayout(activityRows_);
    activity_->hide();
    return activity_;
}

// "Pause All" (a busy bar in its place while pausing) and "Quit".
QHBoxLayout* MountsPopoverView::buildFooter() {
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    // The button is page 0 and the busy bar page 1; setPausing() selects them by these numbers, so
    // the order of the addWidget calls matters.
    pauseSlot_ = new QStackedWidget(this);
    pauseButton_ = plainButton(tr("Pause All"), pauseSlot_);
    pauseButton_->setObjectName(QStringLiteral("pauseAll"));
    connect(pauseButton_, &QPushButton::clicked, this, [this] { pauseAll(); });
    pauseSlot_->addWidget(pauseButton_);
    auto* busy = new QProgressBar(pauseSlot_);
    busy->setObjectName(QStringLiteral("pausing"));
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(36, 8);
    pauseSlot_->addWidget(busy);
    // Both pages share the button's size, so the footer does not shift when the smaller bar takes
    // its place.
    pauseSlot_->setFixedHeight(pauseButton_->sizeHint().height());
    pauseSlot_->setFixedWidth(pauseButton_->sizeHint().width());
    footer->addWidget(pauseSlot_);
    footer->addStretch();
    auto* quit = plainButton(tr("Quit"), this);
    quit->setObjectName(QStringLiteral("quit"));
    quit->setForegroundRole(QPalette::PlaceholderText);
    connect(quit, &QPushButton::clicked, this, [this] {
        if (quitApp) quitApp();
    });
    footer->addWidget(quit);
    return footer;
}

// The flag is set before the load starts, so hiding and showing the same view again does not start
// a second one, not even after a failed load.
void MountsPopoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    loadRecentEvents();
}

// The read runs on a worker and touches no member of the view; only the two callbacks do. A
// failure is shown like an empty log: the part is hidden, and eventsLoaded() is still emitted.
void MountsPopoverView::loadRecentEvents() {
    runInBackground(
        this, [] { return AuditLog::shared().recentEvents(kShownEvents); },
        [this](std::vector<AuditLog::AuditEvent> events) {
            recentEvents_ = std::move(events);
            showEvents();
        },
        [this](std::exception_ptr) {
            recentEvents_.clear();
            showEvents();
        });
}

// Replaces the rows with those for recentEvents_, so it can run again without leaving duplicates.
void MountsPopoverView::showEvents() {
    while (auto* item = activityRows_->takeAt(0)) {
        // Taking an item out of a layout deletes neither the item nor its widget, so both are
        // disposed of here. The widget goes with deleteLater() and stays a child of activity_
        // until the event loop runs.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    // Guards the loop at both ends: 2 events give 2 rows, 9 would give 5, and none gives 0, which
    // hides the part below.
    const auto shown = std::min<std::size_t>(recentEvents_.size(), kShownEvents);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& event = recentEvents_[i];
        auto* row = new QWidget(activity_);
        row->setObjectName(QStringLiteral("eventRow"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(16, 4, 16, 4);
        h->setSpacing(8);
        auto* clockIcon = new QLabel(row);
        clockIcon->setPixmap(symbolIcon("clock", QMDesign::textTertiary()).pixmap(14, 14));
        clockIcon->setFixedWidth(16);
        h->addWidget(clockIcon);
        auto* title = new QLabel(eventTitle(event.eventType), row);
        title->setObjectName(QStringLiteral("eventTitle"));
        title->setTextFormat(Qt::PlainText);
        title->setFont(QMDesign::Typography::caption());
        // The title's own width is ignored and the stretch gives it what is left, so a long title
        // cannot push the time out of the fixed-width panel.
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        h->addWidget(title, 1);
        // An event whose timestamp cannot be parsed still gets its row, only without a time label.
        if (auto when = parseEventTimestamp(event.ts)) {
            auto* time = new QLabel(row);
            time->setObjectName(QStringLiteral("eventTime"));
            // The label carries its event's time as whole seconds since the epoch, so
            // refreshTimes() can rewrite the text later without going back to the event list.
            time->setProperty("eventDate", QVariant::fromValue<qint64>(
                                               std::chrono::duration_cast<std::chrono::seconds>(
                                                   when->time_since_epoch()).count()));
            time->setFont(QMDesign::Typography::caption());
            time->setForegroundRole(QPalette::PlaceholderText);
            h->addWidget(time);
        }
        activityRows_->addWidget(row);
    }
    // The new time labels have no text until this call.
    refreshTimes();
    activity_->setVisible(shown > 0);
    // The timer runs only while there are rows whose times can age.
    if (shown > 0) {
        clock_->start();
    } else {
        clock_->stop();
    }
    emit eventsLoaded();
}

// Finds the labels by object name, so the name given in showEvents() must match. Rows still
// waiting for deletion may be found too; they keep their date, so rewriting them does no harm.
void MountsPopoverView::refreshTimes() {
    // One reading of the clock serves all labels, so equal event times get equal texts.
    const auto now = std::chrono::system_clock::now();
    for (auto* time : activity_->findChildren<QLabel*>(QStringLiteral("eventTime"))) {
        const Date when{std::chrono::seconds(time->property("eventDate").toLongLong())};
        time->setText(relativeTime(when, now));
    }
}

// A call while a pause is running is ignored, and neither starts a second worker nor emits a
// second pauseAllFinished().
void MountsPopoverView::pauseAll() {
    if (isPausing_) return;
    setPausing(true);
    // The identifiers are copied as text before the work starts, so the worker holds its own list
    // and never reads mounts_ or another member from its thread.
    std::vector<std::string> uuids;
    for (const auto& m : mounts_) uuids.push_back(m.uuid.uuidString());
    runInBackground(
        this,
        [uuids] {
            for (const auto& uuid : uuids) SyncEngine::shared().pauseMount(uuid);
        },
        [this] {
            // The button is back before the signal goes out, so a slot connected to it already
            // sees isPausing() as false.
            setPausing(false);
            emit pauseAllFinished();
        });
}

// Keeps the flag, the button's enabled state and the visible page in step; other code should
// change isPausing_ only through here.
void MountsPopoverView::setPausing(bool pausing) {
    isPausing_ = pausing;
    pauseButton_->setEnabled(!pausing);
    pauseSlot_->setCurrentIndex(pausing ? 1 : 0);
}

}  // namespace qm::ui
