#include "QuillmereUI/shell/NotificationManager.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "profiles/BusStandIn.hpp"
#include "sync/SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qm {
namespace {

using ui::NotificationManager;
using Shown = test::NotificationsStandIn::Shown;

constexpr auto kWait = std::chrono::seconds(10);
const char* const kErrorTitle = "Quillmere \u2014 Sync Error";

// A private bus with a stand-in notification service, one stored mount, a manual clock and a
// manager listening on a broadcaster of its own.
class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mount.uuid = UUID::random();
        mount.displayName = "Finance";
        mount.protocolType = "sftp";
        mount.host = "files.example.com";
        store->upsert(mount);
    }

    void startService() {
        notifications.serveOn(service);
        service.start();
    }

    std::unique_ptr<NotificationManager> makeManager(std::shared_ptr<SyncEventBroadcaster> source) {
        auto* s = store.get();
        return std::make_unique<NotificationManager>(NotificationManager::Dependencies{
            clock.clock(),
            [source] { return source->subscribe(); },
            [s](const UUID& uuid) -> std::optional<std::string> {
                if (auto m = s->fetchByUUID(uuid)) return m->displayName;
                return std::nullopt;
            },
        });
    }

    // Yields the events one by one (moving the clock to each one's second) and waits until the
    // manager has handled them all.
    struct Event {
        std::string outcome;
        std::string mountUUID;
        std::string itemID = "docs/report.pdf";
        double at = 0;
    };
    void send(const std::vector<Event>& events) {
        for (const auto& e : events) {
            clock.advance(e.at - elapsed);
            elapsed = e.at;
            broadcaster->yield(SyncQueue::SyncEvent(e.mountUUID, e.itemID, "upload", e.outcome, 0, clock.now()));
            ASSERT_TRUE(manager->waitUntilHandled(++sent, kWait));
        }
    }

    std::string uuid() const { return mount.uuid.uuidString(); }

    test::PrivateBus bus;
    test::BusService service{bus.address()};
    test::NotificationsStandIn notifications;
    test::ManualClock clock;
    std::unique_ptr<MountStore> store = MountStore::makeForTesting();
    Mount mount;
    std::shared_ptr<SyncEventBroadcaster> broadcaster = SyncEventBroadcaster::make();
    std::unique_ptr<NotificationManager> manager = makeManager(broadcaster);
    std::size_t sent = 0;
    double elapsed = 0;
};

// Every outcome text the engine knows, and some it does not: what each one shows.
TEST_F(NotificationsTest, OutcomeTable) {
    startService();
    manager->startListening();
    struct Row {
        const char* outcome;
        bool posts;
        const char* title;
        const char* body;
        bool sound;
    };
    const Row rows[] = {
        {"error", true, kErrorTitle, "Finance: Couldn't sync report.pdf", true},
        {"conflict", true, "Conflict Created", "Finance: Conflict in report.pdf", true},
        {"success", true, "Quillmere", "Finance: Sync complete", false},
        {"retry_scheduled", true, kErrorTitle, "Finance: Couldn't sync report.pdf", true},
        {"queue_error", true, kErrorTitle, "Finance: Couldn't sync report.pdf", true},
        {"deferred", false, "", "", false},
        {"queued_for_retry", false, "", "", false},
        {"Success", false, "", "", false},
        {"ERROR", false, "", "", false},
        {"", false, "", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.outcome);
        // A fresh mount per row keeps the rate limits out of the way.
        mount.uuid = UUID::random();
        store->upsert(mount);
        auto before = notifications.shownSoFar().size();
        send({{row.outcome, uuid(), "docs/report.pdf", elapsed}});
        auto shown = notifications.shownSoFar();
        ASSERT_EQ(shown.size(), before + (row.posts ? 1 : 0));
        if (!row.posts) continue;
        const Shown& s = shown.back();
        EXPECT_EQ(s.appName, "Quillmere");
        EXPECT_EQ(s.summary, row.title);
        EXPECT_EQ(s.body, row.body);
        EXPECT_EQ(s.soundName, row.sound ? "message-new-instant" : "");
        EXPECT_EQ(s.suppressSound, !row.sound);
        EXPECT_TRUE(UUID::parse(s.identifier));
        EXPECT_EQ(UUID::parse(s.identifier)->uuidString(), s.identifier);
    }
}

// Completed syncs and failures are each posted at most once per mount per 300 s; a suppressed
// event does not move the window; "error" and "conflict" are never limited.
TEST_F(NotificationsTest, RateLimitTable) {
    startService();
    manager->startListening();
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, double>> events;  // outcome, second
        std::vector<double> postedAt;
    };
    const std::vector<Row> rows = {
        {"299 s apart", {{"success", 0}, {"success", 299}}, {0}},
        {"300 s apart", {{"success", 0}, {"success", 300}}, {0, 300}},
        {"window not moved", {{"success", 0}, {"success", 200}, {"success", 310}}, {0, 310}},
        {"errors unlimited", {{"error", 0}, {"error", 1}, {"conflict", 2}, {"conflict", 3}}, {0, 1, 2, 3}},
        {"error leaves success alone", {{"error", 0}, {"success", 1}, {"success", 2}}, {0, 1}},
        {"failures limited",
         {{"retry_scheduled", 0}, {"queue_error", 10}, {"retry_scheduled", 299}, {"retry_scheduled", 300}},
         {0, 300}},
        {"failure and success apart", {{"retry_scheduled", 0}, {"success", 1}, {"queue_error", 2}}, {0, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        mount.uuid = UUID::random();
        store->upsert(mount);
        double base = elapsed + 1000;
        std::vector<double> posted;
        for (const auto& [outcome, at] : row.events) {
            auto before = notifications.shownSoFar().size();
            send({{outcome, uuid(), "a.txt", base + at}});
            if (notifications.shownSoFar().size() > before) posted.push_back(at);
        }
        EXPECT_EQ(posted, row.postedAt);
    }

    // Two mounts within a second, and one mount's UUID written in both cases, are separate keys.
    auto other = UUID::random().uuidString();
    std::string lower = uuid();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto before = notifications.shownSoFar().size();
    send({{"success", other, "a", elapsed + 1000}, {"success", uuid(), "a", elapsed + 1000.5},
          {"success", lower, "a", elapsed + 1000.9}});
    EXPECT_EQ(notifications.shownSoFar().size(), before + 3);
}

// The file name is the last non-empty piece of the item identifier; names from servers reach a
// service that reads markup escaped, and one that does not as they are. An unknown mount, or a text
// that is no UUID, is named by that text.
TEST_F(NotificationsTest, FileNameAndMountNameTable) {
    startService();
    manager->startListening();
    struct Row {
        std::string itemID;
        std::string mountUUID;
        std::string body;
    };
    const std::string unknown = UUID::random().uuidString();
    const std::vector<Row> rows = {
        {"a/b/c.txt", uuid(), "Finance: Conflict in c.txt"},
        {"a/b/", uuid(), "Finance: Conflict in b"},
        {"plain", uuid(), "Finance: Conflict in plain"},
        {"", uuid(), "Finance: Conflict in file"},
        {"///", uuid(), "Finance: Conflict in file"},
        {"x/<i>Q&A.txt", uuid(), "Finance: Conflict in &lt;i&gt;Q&amp;A.txt"},
        {"f", unknown, unknown + ": Conflict in f"},
        {"f", "not-a-uuid", "not-a-uuid: Conflict in f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.itemID + " " + row.mountUUID);
        send({{"conflict", row.mountUUID, row.itemID, elapsed}});
        EXPECT_EQ(notifications.shownSoFar().back().body, row.body);
    }
    {
        std::lock_guard lock(notifications.mutex);
        notifications.capabilities = {"body"};
    }
    send({{"conflict", uuid(), "x/<i>Q&A.txt", elapsed}});
    EXPECT_EQ(notifications.shownSoFar().back().body, "Finance: Conflict in <i>Q&A.txt");
}

// Without a notification service nothing is posted and nothing is recorded: once the service is
// there, the next completed sync shows at once.
TEST_F(NotificationsTest, NoServiceNothing) {
    manager->requestPermission();
    manager->startListening();
    send({{"success", uuid(), "a", 0}, {"error", uuid(), "a", 1}, {"retry_scheduled", uuid(), "a", 2}});
    startService();
    send({{"success", uuid(), "a", 3}, {"retry_scheduled", uuid(), "a", 4}});
    auto shown = notifications.shownSoFar();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].body, "Finance: Sync complete");
    EXPECT_EQ(shown[1].summary, kErrorTitle);
}

// A second start leaves exactly one listener: one event, one notification.
TEST_F(NotificationsTest, OneListener) {
    startService();
    manager->startListening();
    manager->startListening();
    ASSERT_TRUE(test::eventually([&] { return broadcaster->subscriberCountForTesting() == 1; }));
    send({{"conflict", uuid(), "a", 0}, {"conflict", uuid(), "b", 1}});
    EXPECT_EQ(notifications.shownSoFar().size(), 2u);
}

// A queued operation whose execution fails in a real drain posts one error notification naming the
// mount and the file; being queued posts nothing, and the next failed attempt within 300 s is quiet.
TEST_F(NotificationsTest, RealDrainFailureNotifies) {
    startService();
    test::ScopedStorageRoot root;
    auto queue = SyncQueue::makeForTesting({clock.clock(), [](double, double) { return 1.0; }});
    queue->open();
    auto engine = SyncEngine::makeForTesting({clock.clock(), queue.get()});
    manager = makeManager(engine->broadcaster());
    manager->startListening();
    engine->registerOpExecutor([](const SyncQueue::PendingOp&) -> SyncEngine::OpOutcome {
        throw std::runtime_error("connection refused");
    });

    engine->enqueueForRetry("Reports/Q3 report.pdf", SyncQueue::SyncOpType::upload, uuid(), {},
                            std::make_exception_ptr(std::runtime_error("offline")));
    ASSERT_TRUE(manager->waitUntilHandled(1, kWait));
    EXPECT_TRUE(notifications.shownSoFar().empty());

    for (int attempt = 0; attempt < 2; ++attempt) {
        clock.advance(60);
        engine->drainOnce(platform::addingSeconds(clock.now(), 30), *queue);
        ASSERT_TRUE(manager->waitUntilHandled(2 + static_cast<std::size_t>(attempt), kWait));
    }
    auto shown = notifications.shownSoFar();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, kErrorTitle);
    EXPECT_EQ(shown[0].body, "Finance: Couldn't sync Q3 report.pdf");
}

}  // namespace
}  // namespace qm
