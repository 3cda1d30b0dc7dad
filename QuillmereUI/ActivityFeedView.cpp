/*
 * Shows one mount's activity, with live sync events above stored audit history, on a stack of
 * loading, empty and list pages. While the view is shown, stream events pass through the model's
 * intake and start a short timer that ends in render; each show also reads the history again in
 * the background. render brings the row layouts up to the model in batches, going by counts alone,
 * so code that replaces the history must clear its rows first. Hiding the view ends the stream and
 * the clock but keeps the model and the rows.
 */
#include "QuillmereUI/ActivityFeedView.hpp"

#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereUI/ElidedLabel.hpp"
#include "QuillmereUI/EventText.hpp"
#include "QuillmereUI/MountViewHosts.hpp"
#include "QuillmereUI/QMDesign.hpp"
#include "QuillmereUI/SymbolIcon.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace qm::ui {

// The stream carries events of other mounts too, so those are refused here. The result tells the
// view whether a new draw is needed.
bool ActivityFeedModel::intake(const SyncQueue::SyncEvent& event) {
    if (event.mountUUID != mountUUID_) return false;
    liveEvents_.push_back(event);
    // The oldest event sits at the front. One push can pass the limit by one at most, so a single
    // pop restores it.
    if (liveEvents_.size() > kLimit) liveEvents_.pop_front();
    return true;
}

void ActivityFeedModel::historyLoaded(std::vector<AuditLog::AuditEvent> events) {
    events_ = std::move(events);
    isLoadingHistory_ = false;
}

ActivityFeedModel::Content ActivityFeedModel::content() const {
    // Loading comes first: live events that arrive before the history does are kept, but stay
    // behind the spinner until the flag falls.
    if (isLoadingHistory_) return Content::loading;
    return events_.empty() && liveEvents_.empty() ? Content::empty : Content::list;
}

// Takes the last non-empty path piece: "docs/a.txt" gives "a.txt" and "docs/" gives "docs". An
// empty id, or one made of slashes alone, has no pieces and is returned unchanged.
QString ActivityFeedModel::itemName(const std::string& itemID) {
    const QString id = QString::fromStdString(itemID);
    const QStringList pieces = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? id : pieces.last();
}

// The match is exact and case-sensitive; an operation not listed gets the plain circle. The
// results are string literals, so the pointers stay valid for the whole run.
const char* ActivityFeedModel::opIcon(const std::string& opType) {
    if (opType == "upload") return "arrow.up.circle.fill";
    if (opType == "delete") return "trash.circle.fill";
    if (opType == "move") return "arrow.right.circle.fill";
    return "circle.fill";
}

// SI units count in thousands with one decimal, so an upload of 1500 bytes reads "upload · 1.5 kB"
// in an English locale.
QString ActivityFeedModel::liveDetail(const SyncQueue::SyncEvent& event) {
    return QString::fromStdString(event.opType) + QStringLiteral(" \u00B7 ") +
           QLocale().formattedDataSize(event.bytesTransferred, 1, QLocale::DataSizeSIFormat);
}

// The shared objects are looked up when a source is called, not when this struct is made. The
// view's constructor accepts other functions in their place.
ActivitySources ActivitySources::standard() {
    return {[](const std::string& mountUUID, int limit) { return AuditLog::shared().recentEvents(mountUUID, limit); },
            [] { return SyncEventBroadcaster::shared().subscribe(); }};
}

namespace {

constexpr int kInset = 44;
// Counted separately for live and audit rows, so a single render can build up to 32 rows.
constexpr int kRowsPerTurn = 16;

// A time stamp kept current while shown: its label reads the time since `at`, or the raw text.
class TimeLabel : public QLabel {
public:
    explicit TimeLabel(QWidget* parent) : QLabel(parent) {
        setObjectName(QStringLiteral("time"));
        setTextFormat(Qt::PlainText);
        setFont(QMDesign::Typography::caption2());
        setForegroundRole(QPalette::PlaceholderText);
    }
    // Hides QWidget::show() for callers holding a TimeLabel: this sets the text and leaves
    // visibility alone.
    void show(std::optional<Date> at, const QString& raw) {
        at_ = at;
        raw_ = raw;
        refresh(std::chrono::system_clock::now());
    }
    // The caller passes the current time, so one pass over many labels measures them all against
    // the same instant.
    void refresh(Date now) { setText(at_ ? relativeTime(*at_, now) : raw_); }

private:
    std::optional<Date> at_;
    QString raw_;
};

// One row: a symbol, a title over an optional detail line, and the time; a divider below, inset.
// Live rows are kept and refilled as events come and go.
class EventRow : public QWidget {
public:
    EventRow(const char* objectName, QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QLatin1String(objectName));
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        auto* line = new QHBoxLayout;
        line->setContentsMargins(16, 8, 16, 8);
        line->setSpacing(12);
        icon_ = new QLabel(this);
        icon_->setObjectName(QStringLiteral("icon"));
        icon_->setFixedWidth(20);
        line->addWidget(icon_);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        title_ = new ElidedLabel({}, QMDesign::Typography::callout(), this);
        title_->setObjectName(QStringLiteral("title"));
        texts->addWidget(title_);
        detail_ = new ElidedLabel({}, QMDesign::Typography::caption(), this);
        detail_->setObjectName(QStringLiteral("detail"));
        detail_->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(detail_);
        line->addLayout(texts, 1);
        time_ = new TimeLabel(this);
        line->addWidget(time_);
        outer->addLayout(line);
        auto* dividerRow = new QHBoxLayout;
        dividerRow->setContentsMargins(kInset, 0, 0, 0);
        dividerRow->addWidget(makeDivider(this));
        outer->addLayout(dividerRow);
    }

    void fill(const char* symbol, const QColor& colour, const QString& title, const std::optional<QString>& detail,
              std::optional<Date> at, const QString& rawTime) {
        // The last symbol name is kept as a property, so refilling with the same symbol skips
        // drawing the pixmap. Colour is not part of the check; live rows all use the accent colour
        // and audit rows the secondary text colour.
        if (icon_->property("symbol").toString() != QLatin1String(symbol)) {
            icon_->setProperty("symbol", QString::fromLatin1(symbol));
            icon_->setPixmap(symbolIcon(symbol, colour).pixmap(16, 16));
        }
        title_->setFullText(title);
        detail_->setVisible(detail.has_value());
        // Line breaks become spaces so that multi-line details still fit the single line a row
        // allows.
        if (detail) detail_->setFullText(QString(*detail).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        time_->show(at, rawTime);
        // A row keeps its height, so refilling it does not lay the whole list out again.
        if (!sized_) {
            // Measured after the detail line has been shown or hidden, since a hidden label takes
            // no room. Live rows have a detail every time, so the height from the first fill suits
            // later ones.
            setFixedHeight(sizeHint().height());
            sized_ = true;
        }
    }
    void fill(const SyncQueue::SyncEvent& e) {
        fill(ActivityFeedModel::opIcon(e.opType), QMDesign::accent(), ActivityFeedModel::itemName(e.itemID),
             ActivityFeedModel::liveDetail(e), e.timestamp, {});
    }
    // A stored time that cannot be parsed is shown as its raw text, and the clock then leaves that
    // text as it is.
    void fill(const AuditLog::AuditEvent& e) {
        std::optional<QString> detail;
        if (e.detailsJSON) detail = QString::fromStdString(*e.detailsJSON);
        fill("clock.arrow.circlepath", QMDesign::textSecondary(), eventTitle(e.eventType), detail,
             parseEventTimestamp(e.ts), QString::fromStdString(e.ts));
    }

private:
    QLabel* icon_;
    ElidedLabel* title_;
    ElidedLabel* detail_;
    TimeLabel* time_;
    bool sized_ = false;
};

void clear(QVBoxLayout* layout) {
    // takeAt hands over the item, so both it and its widget must be freed here. Deleting at once,
    // not later, also removes the rows from what refreshTimes finds.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

ActivityFeedView::ActivityFeedView(std::string mountUUID, QWidget* parent, ActivitySources sources)
    : QWidget(parent), sources_(std::move(sources)), model_(std::move(mountUUID)) {
    setObjectName(QStringLiteral("ActivityFeedView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    // Pages are added in the order loading, empty, list. render selects them by index 0, 1 and 2,
    // so a page inserted between them would shift what it shows.
    auto* loading = new QWidget(stack_);
    loading->setObjectName(QStringLiteral("loading"));
    auto* loadingLayout = new QVBoxLayout(loading);
    auto* spinner = new QProgressBar(loading);
    // A range from 0 to 0 puts the bar in its busy state, with no percentage.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    stack_->addWidget(loading);

    auto* empty = new QWidget(stack_);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(12);
    emptyLayout->addStretch();
    auto* symbol = new QLabel(empty);
    symbol->setPixmap(symbolIcon("checklist", QMDesign::textTertiary()).pixmap(36, 36));
    emptyLayout->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* emptyText = new QLabel(tr("No activity yet"), empty);
    emptyText->setForegroundRole(QPalette::PlaceholderText);
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    emptyLayout->addStretch();
    stack_->addWidget(empty);

    auto* scroll = new QScrollArea(stack_);
    scroll->setObjectName(QStringLiteral("list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(list_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Live and audit rows have a layout each, so live rows stay on top whichever is built first.
    // Each layout's count doubles as the number of rows built, so nothing else may be added to
    // them.
    liveRows_ = new QVBoxLayout;
    liveRows_->setSpacing(0);
    auditRows_ = new QVBoxLayout;
    auditRows_->setSpacing(0);
    column->addLayout(liveRows_);
    column->addLayout(auditRows_);
    column->addStretch();
    scroll->setWidget(list_);
    stack_->addWidget(scroll);

    renderTimer_ = new QTimer(this);
    renderTimer_->setSingleShot(true);
    renderTimer_->setInterval(std::chrono::milliseconds(100));
    connect(renderTimer_, &QTimer::timeout, this, [this] {
        render();
        emit liveEventsArrived();
    });
    clock_ = new QTimer(this);
    clock_->setInterval(std::chrono::seconds(15));
    connect(clock_, &QTimer::timeout, this, &ActivityFeedView::refreshTimes);
    render();
}

void ActivityFeedView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    clock_->start();
    // The clock stands still while the view is hidden, so the labels are brought up to date now
    // instead of at the first tick 15 seconds later.
    refreshTimes();
    if (!subscription_) {
        // This object stands for the subscription: hideEvent deletes it to end the stream, and a
        // show that finds it alive does not subscribe twice.
        subscription_ = new QObject(this);
        relayToGuiThread(subscription_, sources_.subscribe(), [this](const SyncQueue::SyncEvent& e) {
            if (model_.intake(e)) scheduleRender();
        });
    }
    // Showing the view again before an earlier read returns starts a new ticket, and the older
    // result is then dropped by the isCurrent checks.
    const unsigned ticket = loads_.begin();
    // The history function and the UUID are copied into the work, so the background part does not
    // touch the view or its model. The two callbacks that follow do.
    runInBackground(
        this,
        [history = sources_.history, uuid = model_.mountUUID()] {
            return history(uuid, static_cast<int>(ActivityFeedModel::kLimit));
        },
        [this, ticket](std::vector<AuditLog::AuditEvent> events) {
            if (!loads_.isCurrent(ticket)) return;
            model_.historyLoaded(std::move(events));
            // Old audit rows must go before render runs: it compares counts, so a new history of
            // the same length would otherwise leave the previous rows on screen.
            clear(auditRows_);
            render();
            emit historyLoaded();
        },
        [this, ticket](std::exception_ptr) {
            if (!loads_.isCurrent(ticket)) return;
            // The signal below is sent after a failure too, so historyLoaded means the read has
            // ended, not that it succeeded.
            model_.historyFailed();
            render();
            emit historyLoaded();
        });
}

void ActivityFeedView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    clock_->stop();
    delete subscription_.data();  // ends the stream; the broadcaster drops it
}

// A running timer is left alone, not restarted. In a steady stream the draw therefore comes 100 ms
// after the first event instead of being pushed back by each new one.
void ActivityFeedView::scheduleRender() {
    // Bursts are drawn at most ten times a second.
    if (!renderTimer_->isActive()) renderTimer_->start();
}

void ActivityFeedView::render() {
    // One kept row per live event, newest on top, refilled in place. Missing rows are built a few
    // at a time, so a long list never holds the GUI thread for long.
    const auto& live = model_.liveEvents();
    bool more = false;
    // With 40 events and no rows yet, successive turns build 16, 16 and 8 rows. Rows are not
    // removed here: intake leaves the live list no shorter than it was, so there is no surplus.
    for (int built = 0; static_cast<std::size_t>(liveRows_->count()) < live.size(); ++built) {
        if (built == kRowsPerTurn) {
            more = true;
            break;
        }
        liveRows_->addWidget(new EventRow("LiveEventRow"));
    }
    for (int i = 0; i < liveRows_->count(); ++i) {
        // Row 0 shows the last event: with three events, rows 0, 1 and 2 take live[2], live[1] and
        // live[0]. One new event shifts them all, so all built rows are refilled.
        static_cast<EventRow*>(liveRows_->itemAt(i)->widget())->fill(live[live.size() - 1 - static_cast<std::size_t>(i)]);
    }
    for (int built = 0; static_cast<std::size_t>(auditRows_->count()) < model_.events().size(); ++built) {
        if (built == kRowsPerTurn) {
            more = true;
            break;
        }
        auto* row = new EventRow("AuditEventRow");
        // The layout's count is the index of the next event, so the row must be filled before it
        // is added. Audit rows are filled this once and keep the order the source returned.
        row->fill(model_.events()[static_cast<std::size_t>(auditRows_->count())]);
        auditRows_->addWidget(row);
    }
    // A zero timer returns to the event loop first, so input and painting get a turn between
    // batches. rowsBuilt follows each such batch, not just the last; isComplete tells when nothing
    // is left.
    if (more) QTimer::singleShot(0, this, [this] {
        render();
        emit rowsBuilt();
    });
    switch (model_.content()) {
    case ActivityFeedModel::Content::loading: stack_->setCurrentIndex(0); break;
    case ActivityFeedModel::Content::empty: stack_->setCurrentIndex(1); break;
    case ActivityFeedModel::Content::list: stack_->setCurrentIndex(2); break;
    }
}

void ActivityFeedView::refreshTimes() {
    const Date now = std::chrono::system_clock::now();
    // Labels are found by object name and cast without a check, so any QLabel under the list named
    // "time" has to be a TimeLabel.
    for (auto* label : list_->findChildren<QLabel*>(QStringLiteral("time"))) static_cast<TimeLabel*>(label)->refresh(now);
}

bool ActivityFeedView::isComplete() const {
    return static_cast<std::size_t>(liveRows_->count()) == model_.liveEvents().size() &&
           static_cast<std::size_t>(auditRows_->count()) == model_.events().size();
}

// Top to bottom as displayed: live rows, newest first, then history. The view owns the widgets,
// and audit rows are deleted at the next history load, so the pointers should not be kept.
QList<QWidget*> ActivityFeedView::rows() const {
    QList<QWidget*> out;
    for (auto* layout : {liveRows_, auditRows_}) {
        for (int i = 0; i < layout->count(); ++i) out << layout->itemAt(i)->widget();
    }
    return out;
}

}  // namespace qm::ui
