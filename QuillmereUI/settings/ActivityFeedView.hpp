#pragma once
// A mount's activity: the sync events broadcast while the view is shown (newest first, at most 200),
// then the mount's latest 200 audit-log entries (newest first). Read-only.

#include "Platform/AsyncStream.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/UIThread.hpp"
#include "QuillmereUI/settings/ActivityFeedModel.hpp"

#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QListView;
class QStackedWidget;
class QTimer;

namespace qm::ui {

// Where the feed's data comes from; the shared audit log and broadcaster unless a test says otherwise.
struct ActivitySources {
    std::function<std::vector<AuditLog::AuditEvent>(const std::string& mountUUID, int limit)> history;
    std::function<AsyncStream<SyncQueue::SyncEvent>()> subscribe;
    static ActivitySources standard();
};

// The list's rows: the live events newest first, then the audit entries. Rows read the feed's model
// when drawn, so a burst of events costs one reset, not a widget per row.
class ActivityRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { SymbolRole = Qt::UserRole + 1, DetailRole, TimeRole, RawTimeRole, LiveRole };
    explicit ActivityRowsModel(const ActivityFeedModel& feed, QObject* parent = nullptr)
        : QAbstractListModel(parent), feed_(feed) {}
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The feed's lists changed.
    void reload();

private:
    const ActivityFeedModel& feed_;
};

// One row as it is drawn (tests and accessibility read the same texts).
struct ActivityRow {
    QString symbol;
    QString title;
    std::optional<QString> detail;  // the whole text, one line
    QString time;                   // as shown now
};

class ActivityFeedView : public QWidget {
    Q_OBJECT
public:
    explicit ActivityFeedView(std::string mountUUID, QWidget* parent = nullptr,
                              ActivitySources sources = ActivitySources::standard());

    const ActivityFeedModel& model() const { return model_; }
    QStackedWidget* content() const { return stack_; }
    QListView* list() const { return list_; }
    // The rows shown, top to bottom.
    std::vector<ActivityRow> rows() const;
    // Whether a subscription is running (only while shown).
    bool isSubscribed() const { return subscription_ != nullptr; }

signals:
    void historyLoaded();
    // Events were taken in (after the list was updated).
    void liveEventsArrived();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render();
    void scheduleRender();

    ActivitySources sources_;
    ActivityFeedModel model_;
    ActivityRowsModel* rowsModel_;
    LoadTickets loads_;
    QPointer<QObject> subscription_;
    QStackedWidget* stack_;
    QListView* list_;
    QTimer* renderTimer_;
    QTimer* clock_;
};

}  // namespace qm::ui
