#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/FileProviderIdentityStore.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace qm;
using Op = SyncQueue::SyncOpType;

namespace {

class SyncQueueTest : public ::testing::Test {
protected:
    test::ScopedStorageRoot root;
    test::ManualClock clock;
    double factor = 1.0;  // what the random source draws
    std::unique_ptr<SyncQueue> queue = SyncQueue::makeForTesting({clock.clock(), [this](double low, double high) {
                                                                       EXPECT_EQ(low, 0.8);
                                                                       EXPECT_EQ(high, 1.2);
                                                                       return factor;
                                                                   }});

    void SetUp() override { queue->open(); }

    std::int64_t enqueueOne(const std::string& item, Op type = Op::upload) {
        queue->enqueue(item, type, {{"path", "/" + item}, {"mountUUID", "M"}});
        auto due = queue->dueOps(-1);
        return *due.back().id;
    }

    std::optional<SyncQueue::PendingOp> pending(std::int64_t id) {
        for (auto& op : queue->dueOps(-1))
            if (op.id == id) return op;
        clock.advance(100000);  // look past every back-off, then come back
        std::optional<SyncQueue::PendingOp> found;
        for (auto& op : queue->dueOps(-1))
            if (op.id == id) found = op;
        clock.advance(-100000);
        return found;
    }
};

}  // namespace

TEST_F(SyncQueueTest, FreshOperationIsDueAtOnce) {
    queue->enqueue("ITEM-1", Op::deleteItem, {{"path", "/Docs/a b.txt"}, {"mountUUID", "M-1"}});
    auto due = queue->dueOps(10);
    ASSERT_EQ(due.size(), 1u);
    const auto& op = due[0];
    EXPECT_TRUE(op.id);
    EXPECT_EQ(op.itemID, "ITEM-1");
    EXPECT_EQ(op.opType, "delete");
    EXPECT_EQ(op.retryCount, 0);
    EXPECT_EQ(op.lastError, std::nullopt);
    EXPECT_EQ(op.nextAttemptAt, op.createdAt);
    EXPECT_EQ(op.createdAt, clock.stamp());
    EXPECT_EQ(op.createdAt, "2025-03-05T14:00:00.000Z");
    EXPECT_EQ(op.payloadJSON, R"({"mountUUID":"M-1","path":"\/Docs\/a b.txt"})");
    EXPECT_EQ(decodeTextObject(op.payloadJSON)->at("path"), "/Docs/a b.txt");
}

// After its n-th failure an operation waits min(2^n, 60) s times the drawn factor; the 10th failure
// moves it to the dead letters.
TEST_F(SyncQueueTest, FailuresBackOffThenDeadLetterAtTheTenth) {
    for (double drawn : {0.8, 1.2}) {
        factor = drawn;
        std::int64_t id = enqueueOne("ITEM-" + std::to_string(drawn));
        for (int n = 1; n <= 9; ++n) {
            queue->markFailed(id, "error " + std::to_string(n));
            double delay = std::min(std::pow(2.0, n), 60.0) * drawn;
            auto op = pending(id);
            ASSERT_TRUE(op) << n;
            EXPECT_EQ(op->retryCount, n);
            EXPECT_EQ(op->lastError, "error " + std::to_string(n));
            EXPECT_EQ(op->nextAttemptAt, clock.stamp(delay)) << n;
            clock.advance(delay - 0.001);
            EXPECT_TRUE(queue->dueOps(10).empty()) << n;
            clock.advance(0.002);
            EXPECT_EQ(queue->dueOps(10).size(), 1u) << n;
        }
        int before = queue->deadLetterCount();
        queue->markFailed(id, "final straw");
        EXPECT_FALSE(pending(id));
        EXPECT_EQ(queue->deadLetterCount(), before + 1);
        auto letter = queue->deadLetterItems(1).at(0);
        EXPECT_EQ(letter.finalError, "final straw");
        EXPECT_EQ(letter.itemID, "ITEM-" + std::to_string(drawn));
        EXPECT_EQ(letter.opType, "upload");
        EXPECT_EQ(letter.failedAt, clock.stamp());
        EXPECT_EQ(decodeTextObject(letter.payloadJSON)->at("mountUUID"), "M");
    }
}

TEST_F(SyncQueueTest, DeferralPostponesWithoutCounting) {
    std::int64_t id = enqueueOne("ITEM");
    queue->markFailed(id, "boom");
    clock.advance(10);
    for (int i = 0; i < 15; ++i) {
        queue->deferOp(id);
        auto op = pending(id);
        ASSERT_TRUE(op);
        EXPECT_EQ(op->retryCount, 1);
        EXPECT_EQ(op->lastError, "boom");
        EXPECT_EQ(op->nextAttemptAt, clock.stamp(60));
        clock.advance(60);
    }
    EXPECT_EQ(queue->deadLetterCount(), 0);
}

// The pending count takes every queued row, those waiting for a later attempt too, and no dead letter.
TEST_F(SyncQueueTest, PendingCountTakesDueAndWaitingOperations) {
    EXPECT_EQ(queue->pendingCount(), 0);
    std::int64_t waiting = enqueueOne("WAITING");
    enqueueOne("DUE");
    queue->markFailed(waiting, "later");
    EXPECT_EQ(queue->dueOps(-1).size(), 1u);
    EXPECT_EQ(queue->pendingCount(), 2);
    std::int64_t dead = enqueueOne("DEAD");
    for (int i = 0; i < SyncQueue::kMaxFailures; ++i) queue->markFailed(dead, "gone");
    EXPECT_EQ(queue->deadLetterCount(), 1);
    EXPECT_EQ(queue->pendingCount(), 2);
}

TEST_F(SyncQueueTest, DueOpsEarliestFirstWithinLimit) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(enqueueOne("ITEM-" + std::to_string(i)));
        clock.advance(1);
    }
    std::int64_t future = enqueueOne("LATER");
    queue->deferOp(future);
    queue->deferOp(ids[0]);  // now due after all the others
    auto two = queue->dueOps(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].id, ids[1]);
    EXPECT_EQ(two[1].id, ids[2]);
    EXPECT_EQ(queue->dueOps(100).size(), 4u);
    EXPECT_TRUE(queue->dueOps(0).empty());
}

TEST_F(SyncQueueTest, DeadLettersNewestFirstAndDismissedOneByOne) {
    for (const char* item : {"FIRST", "SECOND", "THIRD"}) {
        std::int64_t id = enqueueOne(item);
        for (int n = 0; n < SyncQueue::kMaxFailures; ++n) queue->markFailed(id, "e");
        clock.advance(1);
    }
    auto letters = queue->deadLetterItems(200);
    ASSERT_EQ(letters.size(), 3u);
    EXPECT_EQ(letters[0].itemID, "THIRD");
    EXPECT_EQ(letters[2].itemID, "FIRST");
    queue->dismissDeadLetter(*letters[1].id);
    queue->dismissDeadLetter(987654);  // unknown id: nothing happens
    queue->markSucceeded(987654);
    queue->markFailed(987654, "x");
    queue->deferOp(987654);
    EXPECT_EQ(queue->deadLetterCount(), 2);
    EXPECT_EQ(queue->deadLetterItems(1)[0].itemID, "THIRD");
}

TEST_F(SyncQueueTest, ReopeningKeepsRowsAndSchemaIsExact) {
    std::int64_t id = enqueueOne("KEEP");
    queue->open();
    queue->open();
    EXPECT_TRUE(pending(id));
    queue->markSucceeded(id);
    EXPECT_FALSE(pending(id));

    auto file = root.library() / "sync-queue.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(test::describeColumns(file, "pending_ops"),
              (std::vector<std::string>{"id INTEGER PK", "item_id TEXT NOT NULL", "op_type TEXT NOT NULL",
                                        "payload_json TEXT NOT NULL", "retry_count INTEGER NOT NULL DEFAULT 0",
                                        "next_attempt_at TEXT NOT NULL", "last_error TEXT",
                                        "created_at TEXT NOT NULL"}));
    EXPECT_EQ(test::describeColumns(file, "dead_letter"),
              (std::vector<std::string>{"id INTEGER PK", "item_id TEXT NOT NULL", "op_type TEXT NOT NULL",
                                        "payload_json TEXT NOT NULL", "failed_at TEXT NOT NULL",
                                        "final_error TEXT NOT NULL"}));
    EXPECT_NE(test::storedSQL(file, "pending_ops").find("AUTOINCREMENT"), std::string::npos);
    EXPECT_EQ(test::storedSQL(file, "idx_pending_next"),
              "CREATE INDEX idx_pending_next ON pending_ops(next_attempt_at) WHERE retry_count < 10");
}

TEST(SyncQueueUnopenedTest, EveryOperationThrowsNotOpen) {
    test::ScopedStorageRoot root;
    auto queue = SyncQueue::makeForTesting();
    const std::function<void()> ops[] = {
        [&] { queue->enqueue("I", Op::mkdir, {}); }, [&] { queue->dueOps(1); },
        [&] { queue->markSucceeded(1); },            [&] { queue->markFailed(1, "e"); },
        [&] { queue->deferOp(1); },                  [&] { queue->deadLetterCount(); }, [&] { queue->pendingCount(); },
        [&] { queue->deadLetterItems(1); },          [&] { queue->dismissDeadLetter(1); },
    };
    for (const auto& op : ops) EXPECT_THROW(op(), SyncQueueError);
    EXPECT_FALSE(std::filesystem::exists(root.library()));
}

TEST(SyncQueueTypesTest, OperationTypesAndRecordsCodeExactly) {
    const std::pair<const char*, std::optional<Op>> raws[] = {
        {"upload", Op::upload}, {"delete", Op::deleteItem}, {"move", Op::move}, {"mkdir", Op::mkdir},
        {"Mkdir", std::nullopt}, {"DELETE", std::nullopt},  {"", std::nullopt}, {"mkdir ", std::nullopt},
    };
    for (auto [raw, type] : raws) {
        EXPECT_EQ(syncOpTypeFromRaw(raw), type) << raw;
        if (type) {
            EXPECT_EQ(rawValue(*type), raw);
        }
    }
    EXPECT_EQ(nlohmann::json(Op::deleteItem), "delete");
    EXPECT_THROW(nlohmann::json("Upload").get<Op>(), DecodingError);

    SyncQueue::PendingOp op{std::nullopt, "I", "move", "{}", 2, "t1", std::nullopt, "t0"};
    nlohmann::json j = op;
    EXPECT_EQ(j.size(), 6u);
    EXPECT_FALSE(j.contains("id") || j.contains("last_error"));
    EXPECT_EQ(j["retry_count"], 2);
    EXPECT_EQ(j.get<SyncQueue::PendingOp>(), op);
    j["last_error"] = nullptr;
    EXPECT_EQ(j.get<SyncQueue::PendingOp>().lastError, std::nullopt);
    for (const char* key : {"item_id", "op_type", "payload_json", "retry_count", "next_attempt_at", "created_at"}) {
        nlohmann::json broken = op;
        broken.erase(key);
        EXPECT_THROW(broken.get<SyncQueue::PendingOp>(), DecodingError) << key;
    }
    SyncQueue::DeadLetterOp letter{7, "I", "upload", "{}", "t", "e"};
    EXPECT_EQ(nlohmann::json(letter).get<SyncQueue::DeadLetterOp>(), letter);
    EXPECT_EQ(nlohmann::json(letter)["final_error"], "e");
}

TEST(SyncQueueRandomTest, SystemSourceDrawsWithinTheClosedInterval) {
    auto env = SyncQueue::Environment::system();
    double lo = 2, hi = 0;
    for (int i = 0; i < 2000; ++i) {
        double v = env.uniform(0.8, 1.2);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, 0.8);
    EXPECT_LE(hi, 1.2);
    EXPECT_LT(lo, 0.85);
    EXPECT_GT(hi, 1.15);
}

// Another program holding the file's write lock makes a store wait for it rather than fail.
TEST(StoreBusyTimeoutTest, WritesWaitForAnotherConnectionsLock) {
    test::ScopedStorageRoot root;
    auto queue = SyncQueue::makeForTesting();
    queue->open();
    auto audit = AuditLog::makeForTesting();
    audit->open();
    auto identities = FileProviderIdentityStore::makeUnopenedForTesting();
    identities->open();
    struct Case {
        std::filesystem::path file;
        std::function<void()> write;
    };
    const Case cases[] = {
        {root.library() / "sync-queue.db", [&] { queue->enqueue("I", Op::upload, {}); }},
        {root.library() / "audit.db", [&] { audit->purgeOlderThan(1); }},
        {root.home().groupContainer() / "Library" / "quillmere.db", [&] { identities->identifier("/x", "D"); }},
    };
    for (const auto& c : cases) {
        auto other = sql::Database::open(c.file);
        other->exec("BEGIN IMMEDIATE");
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other->exec("COMMIT");
        });
        EXPECT_NO_THROW(c.write()) << c.file;
        release.join();
    }
    EXPECT_EQ(queue->dueOps(10).size(), 1u);
}
