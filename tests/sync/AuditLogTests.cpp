#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/Mount.hpp"
#include "SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace qm;
using Type = AuditLog::AuditEventType;

namespace {

const std::string kMount = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class AuditLogTest : public ::testing::Test {
protected:
    test::ScopedStorageRoot root;
    test::ManualClock clock;
    std::unique_ptr<AuditLog> log = AuditLog::makeForTesting(clock.clock());

    void SetUp() override { log->open(); }
};

}  // namespace

TEST(AuditLogClosedTest, BeforeOpenWritesAreIgnoredAndReadsEmpty) {
    test::ScopedStorageRoot root;
    auto log = AuditLog::makeForTesting();
    log->log(Type::mountAdded, kMount, {{"k", "v"}});
    EXPECT_TRUE(log->recentEvents(10).empty());
    EXPECT_TRUE(log->recentEvents(kMount, 10).empty());
    EXPECT_NO_THROW(log->purgeOlderThan(0));
    EXPECT_FALSE(std::filesystem::exists(root.library()));
}

TEST_F(AuditLogTest, EventsKeepTheirFieldsAndDetails) {
    log->log(Type::conflictDetected, kMount, {{"path", "Reports/Q1 (conflict).xlsx"}});
    clock.advance(0.25);
    log->log(Type::mountRemoved, std::nullopt, {});
    auto events = log->recentEvents(10);
    ASSERT_EQ(events.size(), 2u);
    const auto& none = events[0];
    EXPECT_EQ(none.eventType, "mount_removed");
    EXPECT_EQ(none.mountUUID, std::nullopt);
    EXPECT_EQ(none.detailsJSON, std::nullopt);
    EXPECT_EQ(none.ts, "2025-03-05T14:00:00.250Z");
    const auto& conflict = events[1];
    EXPECT_TRUE(conflict.id);
    EXPECT_EQ(conflict.eventType, "conflict_detected");
    EXPECT_EQ(conflict.mountUUID, kMount);
    EXPECT_EQ(conflict.detailsJSON, R"({"path":"Reports\/Q1 (conflict).xlsx"})");
    EXPECT_EQ(decodeTextObject(*conflict.detailsJSON), (TextObject{{"path", "Reports/Q1 (conflict).xlsx"}}));

    auto mine = log->recentEvents(kMount, 200);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0], conflict);
    EXPECT_TRUE(log->recentEvents("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 200).empty());  // exact text
}

TEST_F(AuditLogTest, NewestFirstWithinLimit) {
    for (int i = 0; i < 6; ++i) {
        log->log(Type::authFailure, kMount, {{"n", std::to_string(i)}});
        clock.advance(1);
    }
    auto five = log->recentEvents(5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five[0].detailsJSON, R"({"n":"5"})");
    EXPECT_EQ(five[4].detailsJSON, R"({"n":"1"})");
    EXPECT_TRUE(log->recentEvents(0).empty());
    EXPECT_EQ(log->recentEvents(-1).size(), 6u);
    EXPECT_EQ(log->recentEvents(kMount, 2).size(), 2u);
}

TEST_F(AuditLogTest, PurgeDeletesWhatIsOlderThanTheCutOff) {
    const double day = 86400;
    const std::pair<double, const char*> ages[] = {
        {366 * day, "old"}, {365 * day + 0.001, "just over"}, {365 * day, "at the cut-off"}, {10, "recent"}};
    Date now = clock.now();
    for (auto [age, name] : ages) {
        clock.advance(-age);
        log->log(Type::mountAdded, kMount, {{"name", name}});
        clock.advance(age);
    }
    ASSERT_EQ(clock.now(), now);
    log->purgeOlderThan(365);
    std::set<std::string> left;
    for (const auto& e : log->recentEvents(-1)) left.insert(decodeTextObject(*e.detailsJSON)->at("name"));
    EXPECT_EQ(left, (std::set<std::string>{"at the cut-off", "recent"}));
    log->purgeOlderThan(0);
    EXPECT_TRUE(log->recentEvents(-1).empty());
    log->purgeOlderThan(std::numeric_limits<int>::max());  // far past: nothing to delete, no overflow
    log->purgeOlderThan(std::numeric_limits<int>::min());
}

TEST_F(AuditLogTest, ReopeningKeepsRowsAndSchemaIsExact) {
    log->log(Type::mountAdded, kMount, {});
    log->open();
    log->log(Type::mountAdded, kMount, {});
    EXPECT_EQ(log->recentEvents(-1).size(), 2u);

    auto file = root.library() / "audit.db";
    EXPECT_EQ(test::describeColumns(file, "audit"),
              (std::vector<std::string>{"id INTEGER PK", "ts TEXT NOT NULL", "event_type TEXT NOT NULL",
                                        "mount_uuid TEXT", "details_json TEXT"}));
    EXPECT_EQ(test::storedSQL(file, "idx_audit_ts"), "CREATE INDEX idx_audit_ts ON audit(ts)");
    auto db = sql::Database::open(file);
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.columnText(0), "wal");
}

TEST_F(AuditLogTest, ConcurrentWritersAndReadersLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) log->log(Type::mountAdded, kMount, {{"t", std::to_string(t)}});
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) log->recentEvents(5);
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(log->recentEvents(-1).size(), 100u);
}

TEST(AuditLogTypesTest, EventTypesAndRecordsCodeExactly) {
    const std::pair<const char*, std::optional<Type>> raws[] = {
        {"conflict_detected", Type::conflictDetected}, {"mount_added", Type::mountAdded},
        {"mount_removed", Type::mountRemoved},         {"auth_failure", Type::authFailure},
        {"conflictDetected", std::nullopt},            {"Mount_added", std::nullopt},
    };
    for (auto [raw, type] : raws) {
        EXPECT_EQ(auditEventTypeFromRaw(raw), type) << raw;
        if (type) {
            EXPECT_EQ(nlohmann::json(*type), raw);
        }
    }
    AuditLog::AuditEvent e{std::nullopt, "2025-01-01T00:00:00.000Z", "mount_added", std::nullopt, std::nullopt};
    nlohmann::json j = e;
    EXPECT_EQ(j, (nlohmann::json{{"ts", "2025-01-01T00:00:00.000Z"}, {"event_type", "mount_added"}}));
    EXPECT_EQ(j.get<AuditLog::AuditEvent>(), e);
    j.erase("ts");
    EXPECT_THROW(j.get<AuditLog::AuditEvent>(), DecodingError);
}
