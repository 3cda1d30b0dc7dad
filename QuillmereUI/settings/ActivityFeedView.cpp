/*
 * Shows one mount's activity as a single list, joining events streamed while the widget is visible
 * with entries loaded from the audit log. Showing the widget subscribes to the stream and starts a
 * background history load; both feed the same feed model, and render() then resets the row model
 * and picks the loading, empty or list page. The row model holds no data of its own, so a change
 * to the feed reaches the screen through render(). Hiding the widget ends the subscription but
 * leaves the events already taken in where they are.
 */
#include "QuillmereUI/settings/ActivityFeedView.hpp"

#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereUI/kit/EventText.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/PlainToolTip.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"

#include <QFontMetrics>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace qm::ui {

// The shared objects are looked up when a function is called, not when the struct is built. The
// history function runs on a background thread, the subscribe function on the GUI thread.
ActivitySources ActivitySources::standard() {
    return {[](const std::string& mountUUID, int limit) { return AuditLog::shared().recentEvents(mountUUID, limit); },
            [] { return SyncEventBroadcaster::shared().subscribe(); }};
}

// MARK: - Rows

int ActivityRowsModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no children: a count for a valid parent would make each row look like the
    // root of another list.
    if (parent.isValid()) return 0;
    return static_cast<int>(feed_.liveEvents().size() + feed_.events().size());
}

// Rows below the live count are live events, the rest audit entries. An unset value means the row
// has nothing for that role; the delegate and rows() test for it to leave out the detail line or
// fall back to the stored time text.
QVariant ActivityRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    if (role == Qt::AccessibleTextRole) {
        // A screen reader reads the row's title and its detail line.
        const QString detail = data(index, DetailRole).toString();
        return data(index, Qt::DisplayRole).toString() + (detail.isEmpty() ? QString() : QStringLiteral(", ") + detail);
    }
    const auto row = static_cast<std::size_t>(index.row());
    const auto& live = feed_.liveEvents();
    if (row < live.size()) {
        // The deque is oldest first, so it is read from the back: with 3 live events, row 0 takes
        // index 2 and row 2 takes index 0.
        const auto& e = live[live.size() - 1 - row];
        switch (role) {
            case Qt::DisplayRole: return ActivityFeedModel::itemName(e.itemID);
            case SymbolRole: return QString::fromLatin1(ActivityFeedModel::opIcon(e.opType));
            case DetailRole: return ActivityFeedModel::liveDetail(e);
            case Qt::ToolTipRole: return plainToolTip(ActivityFeedModel::liveDetail(e));
            case TimeRole:
                // Milliseconds since the epoch travel as a plain number, which shownTime() turns
                // back into a Date.
                return QVariant::fromValue<qint64>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(e.timestamp.time_since_epoch()).count());
            case LiveRole: return true;
            default: return {};
        }
    }
    // With 3 live events, row 3 is the first audit entry, at index 0.
    const auto& e = feed_.events()[row - live.size()];
    switch (role) {
        case Qt::DisplayRole: return eventTitle(e.eventType);
        case SymbolRole: return QStringLiteral("clock.arrow.circlepath");
        case DetailRole:
        case Qt::ToolTipRole: {
            // Unset rather than an empty string, so that sizeHint() reserves one line of text
            // instead of two.
            if (!e.detailsJSON) return {};
            // Line breaks would spoil the single detail line; the tooltip gets the same flattened
            // text.
            const QString details = QString::fromStdString(*e.detailsJSON).replace(QLatin1Char('\n'), QLatin1Char(' '));
            return role == Qt::ToolTipRole ? plainToolTip(details) : details;
        }
        case TimeRole:
            if (auto at = parseEventTimestamp(e.ts)) {
                return QVariant::fromValue<qint64>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count());
            }
            // An unreadable timestamp leaves the role unset, and shownTime() then shows
            // RawTimeRole.
            return {};
        case RawTimeRole: return QString::fromStdString(e.ts);
        case LiveRole: return false;
        default: return {};
    }
}

// A reset makes the view read the count and the rows again, which covers whatever mix of events
// was added, dropped or loaded since the last render.
void ActivityRowsModel::reload() {
    beginResetModel();
    endResetModel();
}

namespace {

// Where a row's divider starts, in pixels from the row's left edge. The text starts a little
// further in, at 16 + 20 + 12 = 48.
constexpr int kInset = 44;

// The time a row shows: the time since the event, or the stored text when it cannot be read.
QString shownTime(const QModelIndex& index, Date now) {
    const QVariant at = index.data(ActivityRowsModel::TimeRole);
    if (!at.isValid()) return index.data(ActivityRowsModel::RawTimeRole).toString();
    // The caller supplies now, so rows() can measure its whole list against one instant.
    return relativeTime(Date(std::chrono::milliseconds(at.toLongLong())), now);
}

// Draws a row: a symbol, a title over an optional detail line, the time at the right, and a divider
// below it, inset. Symbols are drawn once per kind and colour.
class ActivityRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The numbers must agree with paint(): 17 is its margin of 8 above and 9 below, 2 the gap
    // between title and detail, 16 the icon's height. Font heights of 16 and 13 give 16 + 2 + 13 +
    // 17 = 48.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const int title = QFontMetrics(QMDesign::Typography::callout()).height();
        const int detail = index.data(ActivityRowsModel::DetailRole).isValid()
                               ? 2 + QFontMetrics(QMDesign::Typography::caption()).height()
                               : 0;
        return {200, std::max(16, title + detail) + 17};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        const QRect r = option.rect;
        const bool live = index.data(ActivityRowsModel::LiveRole).toBool();
        const QString symbol = index.data(ActivityRowsModel::SymbolRole).toString();
        // The reference points into the icon cache and holds until the next insertion, so paint()
        // looks up a single icon.
        const QPixmap& icon = pixmap(symbol, live);
        // The bottom margin is one pixel larger than the top one, which leaves the row's last
        // pixel line to the divider.
        const QRect content = r.adjusted(16, 8, -16, -9);
        painter->drawPixmap(content.left() + 2, content.center().y() - 8, icon);

        const QFont timeFont = QMDesign::Typography::caption2();
        const QString time = shownTime(index, std::chrono::system_clock::now());
        // The time is measured first because the title and detail get what is left of the width.
        const int timeWidth = QFontMetrics(timeFont).horizontalAdvance(time);
        const QColor secondary = option.palette.color(QPalette::PlaceholderText);
        painter->setFont(timeFont);
        painter->setPen(secondary);
        painter->drawText(QRect(content.right() - timeWidth, content.top(), timeWidth, content.height()),
                          Qt::AlignRight | Qt::AlignVCenter, time);

        const int textLeft = content.left() + 20 + 12;
        // In a row 300 wide starting at 0, with a time 40 wide, this is 283 - 40 - 12 - 48 = 183.
        // The clamp keeps a very narrow row from giving a negative width.
        const int textWidth = std::max(0, content.right() - timeWidth - 12 - textLeft);
        const QFont titleFont = QMDesign::Typography::callout();
        const QFontMetrics titleMetrics(titleFont);
        const QVariant detail = index.data(ActivityRowsModel::DetailRole);
        int y = content.top();
        // A title without a detail line is centred on the row instead of sitting at the top.
        if (!detail.isValid()) y = content.center().y() - titleMetrics.height() / 2;
        painter->setFont(titleFont);
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(QRect(textLeft, y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth));
        if (detail.isValid()) {
            const QFont detailFont = QMDesign::Typography::caption();
            const QFontMetrics detailMetrics(detailFont);
            painter->setFont(detailFont);
            painter->setPen(secondary);
            painter->drawText(QRect(textLeft, y + titleMetrics.height() + 2, textWidth, detailMetrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter,
                              detailMetrics.elidedText(detail.toString(), Qt::ElideRight, textWidth));
        }
        painter->setPen(option.palette.color(QPalette::Mid));
        painter->drawLine(r.left() + kInset, r.bottom(), r.right(), r.bottom());
        painter->restore();
        // Comes after restore(), so the focus mark starts from the painter state the view handed
        // over, not from this row's pen and font.
        paintRowFocus(painter, option);
    }

private:
    const QPixmap& pixmap(const QString& symbol, bool live) const {
        // The colour depends on live, so the same symbol needs a separate entry for each of the
        // two kinds.
        const QString key = symbol + (live ? QStringLiteral("|live") : QString());
        auto it = icons_.find(key);
        if (it == icons_.end()) {
            // Kept in a variable so that the bytes outlive the pointer passed to symbolIcon().
            const QByteArray name = symbol.toLatin1();
            it = icons_.insert(
                key,
                symbolIcon(name.constData(), live ? QMDesign::accent() : QMDesign::textSecondary()).pixmap(16, 16));
        }
        return *it;
    }
    // Mutable because paint() is const and fills the cache the first time a symbol is needed.
    mutable QHash<QString, QPixmap> icons_;
};

}  // namespace

// MARK: - View

ActivityFeedView::ActivityFeedView(std::string mountUUID, QWidget* parent, ActivitySources sources)
    : QWidget(parent), sources_(std::move(sources)), model_(std::move(mountUUID)) {
    setObjectName(QStringLiteral("ActivityFeedView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The pages must be added in the order loading, empty, list, since render() selects them by
    // the indexes 0, 1 and 2.
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    auto* loading = new QWidget(stack_);
    loading->setObjectName(QStringLiteral("loading"));
    auto* loadingLayout = new QVBoxLayout(loading);
    auto* spinner = new QProgressBar(loading);
    // An empty range makes the bar show a busy animation instead of progress.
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

    rowsModel_ = new ActivityRowsModel(model_, this);
    list_ = new QListView(stack_);
    list_->setObjectName(QStringLiteral("list"));
    list_->setModel(rowsModel_);
    // The view does not take ownership of a delegate, so the list is made its parent.
    list_->setItemDelegate(new ActivityRowDelegate(list_));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Tab reaches the events, and the arrows walk them (a screen reader reads each row).
    list_->setFocusPolicy(Qt::StrongFocus);
    list_->setAccessibleName(tr("Activity"));
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setMouseTracking(false);
    stack_->addWidget(list_);

    renderTimer_ = new QTimer(this);
    renderTimer_->setSingleShot(true);
    renderTimer_->setInterval(std::chrono::milliseconds(100));
    connect(renderTimer_, &QTimer::timeout, this, [this] {
        render();
        emit liveEventsArrived();
    });
    // Relative times are read when a row is drawn: redrawing the visible rows keeps them current.
    clock_ = new QTimer(this);
    clock_->setInterval(std::chrono::seconds(15));
    // The viewport is the widget the rows are painted on. Updating it repaints them without a
    // model reset, and qOverload<>() picks the update() that takes no arguments.
    connect(clock_, &QTimer::timeout, list_->viewport(), qOverload<>(&QWidget::update));
    render();
}

// Each show loads the history again. Subscribing comes before the load starts, so an event
// broadcast while the load runs still reaches the feed.
void ActivityFeedView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    clock_->start();
    // The clock stood still while the view was hidden, so the times drawn earlier may be out of
    // date.
    list_->viewport()->update();
    // The QPointer clears itself when hideEvent() deletes the object, so the next show subscribes
    // anew, while a show event during a running subscription adds no second one.
    if (!subscription_) {
        subscription_ = new QObject(this);
        relayToGuiThread(subscription_, sources_.subscribe(), [this](const SyncQueue::SyncEvent& e) {
            if (model_.intake(e)) scheduleRender();
        });
    }
    // A result whose ticket is no longer current is dropped, so a slow load from an earlier show
    // cannot replace the result of a later one.
    const auto ticket = loads_.begin();
    // The background function gets its own copies of the source and the identifier and does not
    // touch the widget, which belongs to the GUI thread.
    runInBackground(
        this,
        [history = sources_.history, uuid = model_.mountUUID()] {
            return history(uuid, static_cast<int>(ActivityFeedModel::kLimit));
        },
        [this, ticket](std::vector<AuditLog::AuditEvent> events) {
            if (!ticket.isCurrent()) return;
            model_.historyLoaded(std::move(events));
            render();
            emit historyLoaded();
        },
        [this, ticket](std::exception_ptr) {
            if (!ticket.isCurrent()) return;
            // A failure also ends the loading state and sends the same signal, so historyLoaded()
            // means the load has finished, not that it succeeded. Entries from an earlier load
            // stay in the list.
            model_.historyFailed();
            render();
            emit historyLoaded();
        });
}

// renderTimer_ is left alone, so events taken in just before the hide are still rendered. Deleting
// a null subscription does nothing.
void ActivityFeedView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    clock_->stop();
    delete subscription_.data();  // ends the stream; the broadcaster drops it
}

// A running timer is not restarted: doing so at each event would put off drawing for as long as
// events kept arriving less than 100 ms apart.
void ActivityFeedView::scheduleRender() {
    // Bursts are drawn at most ten times a second.
    if (!renderTimer_->isActive()) renderTimer_->start();
}

void ActivityFeedView::render() {
    rowsModel_->reload();
    switch (model_.content()) {
    case ActivityFeedModel::Content::loading: stack_->setCurrentIndex(0); break;
    case ActivityFeedModel::Content::empty: stack_->setCurrentIndex(1); break;
    case ActivityFeedModel::Content::list: stack_->setCurrentIndex(2); break;
    }
}

// Reads the same roles and shownTime() as the delegate but does not elide, so a text is whole here
// even where the painted row ends in an ellipsis.
std::vector<ActivityRow> ActivityFeedView::rows() const {
    std::vector<ActivityRow> out;
    const Date now = std::chrono::system_clock::now();
    for (int i = 0; i < rowsModel_->rowCount(); ++i) {
        const QModelIndex index = rowsModel_->index(i);
        const QVariant detail = index.data(ActivityRowsModel::DetailRole);
        out.push_back({index.data(ActivityRowsModel::SymbolRole).toString(), index.data(Qt::DisplayRole).toString(),
                       detail.isValid() ? std::optional<QString>(detail.toString()) : std::nullopt,
                       shownTime(index, now)});
    }
    return out;
}

}  // namespace qm::ui
