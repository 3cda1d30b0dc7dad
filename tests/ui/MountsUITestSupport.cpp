/*
 * Sets up the stores that the mount view tests run against, and fills and watches them. SetUp
 * opens the shared stores under one process-wide home, clears what an earlier test left in them
 * and installs an in-memory File Provider system, which TearDown takes out again. Rows therefore
 * stay on disk between tests until the next SetUp. The SQL helpers write through a database
 * connection of their own, opened for each call, and not through the store objects.
 */
#include "ui/MountsUITestSupport.hpp"

#include "Platform/SQLite.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/StorageRoot.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"

#include <QApplication>
#include <QWidget>

#include <chrono>

namespace qm::ui::test {

qm::test::ScopedHome& home() {
    static qm::test::ScopedHome h;
    return h;
}

Mount makeMount(const std::string& name, const std::string& protocol, const std::string& host,
                std::optional<std::int64_t> port, std::optional<std::string> username) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = name;
    m.protocolType = protocol;
    m.host = host;
    m.port = port;
    m.sharePath = "/share";
    m.username = std::move(username);
    m.createdAt = std::chrono::system_clock::now();
    return m;
}

namespace {
void execOn(const char* file, const std::string& sql) {
    auto db = sql::Database::open(quillmereApplicationSupportRoot() / "Library" / file);
    db->exec(sql);
}
}  // namespace

void execQueue(const std::string& sql) { execOn("sync-queue.db", sql); }
void execAudit(const std::string& sql) { execOn("audit.db", sql); }

void fillQueue(int due, int waiting, int dead) {
    std::string sql = "BEGIN;";
    auto pending = [&](int n, const char* at) {
        // Numbering restarts with each call: fillQueue(2, 1, 0) queues item-0, item-1 and a second
        // item-0, so item_id alone does not tell a due row from a waiting one.
        for (int i = 0; i < n; ++i) {
            sql +=
                "INSERT INTO pending_ops(item_id, op_type, payload_json, retry_count, next_attempt_at, created_at) "
                "VALUES('item-" +
                std::to_string(i) + "', 'upload', '{}', 0, '" + at + "', '2026-01-01T00:00:00.000Z');";
        }
    };
    pending(due, "2000-01-01T00:00:00.000Z");
    pending(waiting, "2999-01-01T00:00:00.000Z");
    for (int i = 0; i < dead; ++i) {
        char failedAt[32];
        // Gives each dead letter its own second: i = 75 becomes 00:01:15. The times repeat from i
        // = 3600.
        std::snprintf(failedAt, sizeof failedAt, "2026-01-01T00:%02d:%02d.000Z", i / 60 % 60, i % 60);
        sql += "INSERT INTO dead_letter(item_id, op_type, payload_json, failed_at, final_error) VALUES('dead-" +
               std::to_string(i) + "', 'move', '{}', '" + failedAt + "', 'gone');";
    }
    execQueue(sql + "COMMIT;");
}

bool waitFor(QSignalSpy& spy, int count) {
    // Counts signals since the spy was made, so one that has already arrived ends the wait at
    // once; otherwise it gives up after 100 waits of 100 ms.
    for (int i = 0; spy.count() < count && i < 100; ++i) spy.wait(100);
    return spy.count() >= count;
}

std::unique_ptr<MountsListView> openMountsWindow(OnboardingCoordinator* coordinator) {
    auto view = std::make_unique<MountsListView>(coordinator ? *coordinator : OnboardingCoordinator::shared());
    QSignalSpy loaded(view.get(), &MountsListView::loaded);
    view->resize(900, 600);
    view->show();
    EXPECT_TRUE(waitFor(loaded));
    return view;
}

void settle() {
    QApplication::processEvents();
    // processEvents() leaves deferred deletions alone, so they have to be sent by name.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void MountsUITest::SetUp() {
    home();
    MountStore::shared().open();
    SyncQueue::shared().open();
    AuditLog::shared().open();
    for (const auto& m : MountStore::shared().all()) MountStore::shared().deleteMount(m.uuid);
    execQueue("DELETE FROM pending_ops; DELETE FROM dead_letter;");
    execAudit("DELETE FROM audit;");
    system = std::make_shared<fp::InMemoryFileProviderSystem>();
    fp::FileProviderSystem::setCurrent(system);
}

void MountsUITest::TearDown() { fp::FileProviderSystem::setCurrent(nullptr); }

Mount MountsUITest::store(Mount m) {
    MountStore::shared().upsert(m);
    return m;
}

}  // namespace qm::ui::test
