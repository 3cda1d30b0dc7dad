#include "QuillmereCore/ExponentialBackoff.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace qm;
using Op = SyncQueue::SyncOpType;
using Outcome = SyncEngine::OpOutcome;

namespace {

const std::string kMountA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kMountB = "BBBBBBBB-0000-4000-8000-000000000002";

// Collects the events an engine publishes.
struct EventLog {
    AsyncStream<SyncQueue::SyncEvent> stream;
    std::vector<SyncQueue::SyncEvent> take() {
        std::vector<SyncQueue::SyncEvent> out;
        while (auto e = stream.next(std::chrono::milliseconds(0))) out.push_back(*e);
        return out;
    }
    std::vector<std::string> outcomes() {
        std::vector<std::string> out;
        for (const auto& e : take()) out.push_back(e.outcome);
        return out;
    }
};

class SyncEngineTest : public ::testing::Test {
protected:
    test::ScopedStorageRoot root;
    test::ManualClock clock;
    std::unique_ptr<SyncQueue> queue = SyncQueue::makeForTesting({clock.clock(), [](double, double) { return 1.0; }});
    std::unique_ptr<SyncEngine> engine = SyncEngine::makeForTesting({clock.clock(), queue.get()});
    EventLog events{engine->broadcaster()->subscribe()};
    std::vector<std::string> executed;

    void SetUp() override { queue->open(); }

    void enqueue(const std::string& item, const std::string& mount = kMountA, Op type = Op::deleteItem) {
        queue->enqueue(item, type, {{"path", "/" + item}, {"mountUUID", mount}});
    }
    void enqueueMany(int n, const std::string& prefix, const std::string& mount = kMountA) {
        for (int i = 0; i < n; ++i) {
            enqueue(prefix + std::to_string(100 + i), mount);
            clock.advance(0.001);  // distinct due times
        }
    }
    // An executor that records each item and answers with `outcome`.
    void execute(std::function<Outcome(const SyncQueue::PendingOp&)> outcome) {
        engine->registerOpExecutor([this, outcome](const SyncQueue::PendingOp& op) {
            executed.push_back(op.itemID);
            return outcome(op);
        });
    }
    void drain() { engine->drainOnce(platform::addingSeconds(clock.now(), 30), *queue); }
};

}  // namespace

TEST_F(SyncEngineTest, DrainWithoutExecutorDoesNothing) {
    enqueue("ITEM");
    drain();
    auto unopened = SyncQueue::makeForTesting();
    engine->drainOnce(platform::addingSeconds(clock.now(), 30), *unopened);
    EXPECT_EQ(queue->dueOps(10).size(), 1u);
    EXPECT_TRUE(events.take().empty());
}

TEST_F(SyncEngineTest, DrainPastDeadlineOrOnUnopenedQueueDoesNothing) {
    enqueue("ITEM");
    execute([](const auto&) { return Outcome::success(1); });
    engine->drainOnce(clock.now(), *queue);
    auto unopened = SyncQueue::makeForTesting();
    engine->drainOnce(platform::addingSeconds(clock.now(), 30), *unopened);
    EXPECT_TRUE(executed.empty());
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(queue->dueOps(10).size(), 1u);
}

TEST_F(SyncEngineTest, OutcomesAreFiledInTheQueueAndPublished) {
    struct Case {
        Outcome outcome;
        const char* event;
        std::int64_t bytes;
        bool stillPending;
        int retryCount;
    };
    const Case cases[] = {
        {Outcome::success(1234), "success", 1234, false, 0},
        {Outcome::failure(std::make_exception_ptr(std::runtime_error("server said no"))), "retry_scheduled", 0, true,
         1},
        {Outcome::deferred(), "deferred", 0, true, 0},
    };
    for (const auto& c : cases) {
        std::string item = std::string("ITEM-") + c.event;
        enqueue(item);
        execute([&](const auto&) { return c.outcome; });
        drain();
        auto published = events.take();
        ASSERT_EQ(published.size(), 1u) << c.event;
        EXPECT_EQ(published[0].outcome, c.event);
        EXPECT_EQ(published[0].bytesTransferred, c.bytes);
        EXPECT_EQ(published[0].mountUUID, kMountA);
        EXPECT_EQ(published[0].itemID, item);
        EXPECT_EQ(published[0].opType, "delete");
        EXPECT_EQ(published[0].timestamp, clock.now());
        clock.advance(3600);
        auto left = queue->dueOps(10);
        ASSERT_EQ(left.size(), c.stillPending ? 1u : 0u) << c.event;
        if (c.stillPending) {
            EXPECT_EQ(left[0].retryCount, c.retryCount);
            if (c.retryCount) {
                EXPECT_EQ(left[0].lastError, "server said no");
            }
            queue->markSucceeded(*left[0].id);
        }
    }
}

TEST_F(SyncEngineTest, TenthFailureDeadLettersAndStillReportsRetryScheduled) {
    enqueue("DOOMED");
    int calls = 0;
    execute([&](const auto&) {
        ++calls;
        return Outcome::failure(std::make_exception_ptr(std::runtime_error("failure " + std::to_string(calls))));
    });
    for (int i = 0; i < 12; ++i) {
        drain();
        clock.advance(120);
    }
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(events.outcomes(), std::vector<std::string>(10, "retry_scheduled"));
    EXPECT_EQ(queue->deadLetterItems(1).at(0).finalError, "failure 10");
}

TEST_F(SyncEngineTest, OneRunExecutesAtMostFiftyEarliestDue) {
    enqueueMany(60, "ITEM-");
    execute([](const auto&) { return Outcome::success(0); });
    drain();
    ASSERT_EQ(executed.size(), 50u);
    EXPECT_EQ(executed.front(), "ITEM-100");
    EXPECT_EQ(executed.back(), "ITEM-149");
    auto left = queue->dueOps(100);
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front().itemID, "ITEM-150");
}

TEST_F(SyncEngineTest, DeadlineIsTestedBeforeEachOperation) {
    enqueueMany(5, "ITEM-");
    execute([&](const auto&) {
        clock.advance(10);  // each operation takes ten seconds
        return Outcome::success(0);
    });
    drain();  // deadline 30 s ahead: starts at +0, +10, +20
    EXPECT_EQ(executed.size(), 3u);
    EXPECT_EQ(queue->dueOps(10).size(), 2u);
}

TEST_F(SyncEngineTest, ThrowingExecutorCountsAsFailure) {
    enqueue("ITEM");
    execute([](const auto&) -> Outcome { throw std::runtime_error("escaped"); });
    drain();
    EXPECT_EQ(events.outcomes(), std::vector<std::string>{"retry_scheduled"});
    clock.advance(10);
    EXPECT_EQ(queue->dueOps(1).at(0).lastError, "escaped");
}

TEST_F(SyncEngineTest, QueueFailureWhileFilingGivesQueueErrorAndTheRunGoesOn) {
    enqueueMany(2, "ITEM-");
    execute([&](const auto&) {
        if (executed.size() == 1) sql::Database::open(root.library() / "sync-queue.db")->exec("DROP TABLE pending_ops");
        return Outcome::success(5);
    });
    drain();
    EXPECT_EQ(executed.size(), 2u);
    EXPECT_EQ(events.outcomes(), (std::vector<std::string>{"queue_error", "queue_error"}));
}

TEST_F(SyncEngineTest, EnqueueForRetryStoresTheEnginesPayloadValues) {
    engine->enqueueForRetry(
        "ITEM-9", Op::upload, kMountB,
        {{"path", "/Docs/new.txt"}, {"mountUUID", "caller's"}, {"lastError", "caller's"}, {"x", "y"}},
        std::make_exception_ptr(std::runtime_error("connection reset")));
    auto ops = queue->dueOps(10);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].opType, "upload");
    EXPECT_EQ(ops[0].lastError, std::nullopt);
    EXPECT_EQ(
        decodeTextObject(ops[0].payloadJSON),
        (TextObject{{"path", "/Docs/new.txt"}, {"mountUUID", kMountB}, {"lastError", "connection reset"}, {"x", "y"}}));
    auto published = events.take();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].outcome, "queued_for_retry");
    EXPECT_EQ(published[0].mountUUID, kMountB);
    EXPECT_EQ(published[0].itemID, "ITEM-9");
    EXPECT_EQ(published[0].opType, "upload");
    EXPECT_EQ(published[0].bytesTransferred, 0);
}

TEST(SyncEngineRetryQueueTest, EnqueueOpensANeverOpenedQueueOrReportsQueueError) {
    test::ScopedStorageRoot root;
    auto queue = SyncQueue::makeForTesting();
    auto engine = SyncEngine::makeForTesting({platform::Clock::system(), queue.get()});
    EventLog events{engine->broadcaster()->subscribe()};
    engine->enqueueForRetry("ITEM", Op::mkdir, kMountA, {{"path", "/New Folder"}}, nullptr);
    EXPECT_EQ(events.outcomes(), std::vector<std::string>{"queued_for_retry"});
    EXPECT_EQ(decodeTextObject(queue->dueOps(1).at(0).payloadJSON)->at("lastError"), "unknown error");

    // A storage root that cannot hold a directory: the open fails and the operation is reported lost.
    test::writeFile(root.home().root() / "blocked", "a file, not a folder");
    test::ScopedEnv blocked("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", (root.home().root() / "blocked").string());
    auto unopenable = SyncQueue::makeForTesting();
    auto engine2 = SyncEngine::makeForTesting({platform::Clock::system(), unopenable.get()});
    EventLog events2{engine2->broadcaster()->subscribe()};
    engine2->enqueueForRetry("ITEM", Op::mkdir, kMountA, {}, nullptr);
    EXPECT_EQ(events2.outcomes(), std::vector<std::string>{"queue_error"});
}

TEST_F(SyncEngineTest, RecordOutcomeTakesTheMountFromThePayload) {
    const std::pair<std::string, std::string> payloads[] = {
        {R"({"mountUUID":"M-1","path":"\/a"})", "M-1"},
        {R"({"path":"/a"})", ""},
        {R"({"mountUUID":7})", ""},
        {"not json", ""},
        {R"(["mountUUID"])", ""},
    };
    for (const auto& [json, mount] : payloads) {
        engine->recordOutcome(SyncQueue::PendingOp{1, "I", "move", json, 0, "", std::nullopt, ""}, "deferred", 0);
        auto e = events.take();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].mountUUID, mount) << json;
        EXPECT_EQ(e[0].opType, "move");
    }
}

TEST_F(SyncEngineTest, PauseAndResumeSetTheMountsThreeQueues) {
    EXPECT_EQ(engine->mountQueuesForTesting(kMountA), std::nullopt);
    EXPECT_FALSE(engine->isPaused(kMountA));
    engine->pauseMount(kMountA);
    EXPECT_TRUE(engine->isPaused(kMountA));
    auto q = engine->mountQueuesForTesting(kMountA);
    ASSERT_TRUE(q);
    const std::tuple<const SyncEngine::OperationQueueState*, const char*, int> expected[] = {
        {&q->upload, "com.quillmere.sync.upload.", 4},
        {&q->download, "com.quillmere.sync.download.", 4},
        {&q->enumeration, "com.quillmere.sync.enumeration.", 2},
    };
    for (auto [queueState, prefix, width] : expected) {
        EXPECT_EQ(queueState->name, prefix + kMountA);
        EXPECT_EQ(queueState->maxConcurrentOperationCount, width);
        EXPECT_TRUE(queueState->isSuspended);
    }
    engine->pauseMount(kMountA);  // idempotent
    engine->resumeMount(kMountA);
    EXPECT_FALSE(engine->isPaused(kMountA));
    q = engine->mountQueuesForTesting(kMountA);
    EXPECT_FALSE(q->upload.isSuspended || q->download.isSuspended || q->enumeration.isSuspended);

    std::string lower = "aaaaaaaa-0000-4000-8000-000000000001";
    engine->pauseMount(lower);
    EXPECT_TRUE(engine->mountQueuesForTesting(lower)->upload.isSuspended);
    EXPECT_FALSE(engine->mountQueuesForTesting(kMountA)->upload.isSuspended);
    engine->resumeMount(kMountB);  // only creates them
    EXPECT_FALSE(engine->isPaused(kMountB));
    EXPECT_FALSE(engine->mountQueuesForTesting(kMountB)->enumeration.isSuspended);
}

// A paused mount's operations wait in the queue, untouched and unannounced, until it is resumed; they
// do not hold up the other mounts even when they are the earliest due.
TEST_F(SyncEngineTest, DrainSkipsPausedMountsUntilResumed) {
    enqueueMany(60, "A-", kMountA);
    enqueueMany(5, "B-", kMountB);
    execute([](const auto&) { return Outcome::success(0); });
    engine->pauseMount(kMountA);
    drain();
    EXPECT_EQ(executed, (std::vector<std::string>{"B-100", "B-101", "B-102", "B-103", "B-104"}));
    EXPECT_EQ(events.take().size(), 5u);
    auto left = queue->dueOps(100);
    ASSERT_EQ(left.size(), 60u);
    EXPECT_EQ(left[0].retryCount, 0);
    EXPECT_EQ(left[0].nextAttemptAt, left[0].createdAt);

    executed.clear();
    engine->resumeMount(kMountA);
    drain();
    EXPECT_EQ(executed.size(), 50u);
    EXPECT_EQ(executed.front(), "A-100");
}

TEST(SyncEngineReconnectTest, DelaysDoubleUpToSixtySeconds) {
    auto engine = SyncEngine::makeForTesting();
    const std::pair<int, double> cases[] = {{0, 1.0}, {1, 2.0}, {5, 32.0}, {6, 60.0}, {100, 60.0}, {-1, 0.5}};
    for (auto [attempt, seconds] : cases) EXPECT_EQ(engine->reconnectDelay(attempt), seconds) << attempt;
}

TEST(SyncEngineReconnectTest, RetriesWithBackOffUntilSuccessOrTenFailures) {
    struct Case {
        int failuresBeforeSuccess;
        int expectedTries;
        std::vector<double> expectedSleeps;
        bool permanent;
    };
    const Case cases[] = {
        {0, 1, {}, false},
        {2, 3, {1, 2}, false},
        {1000, 10, {1, 2, 4, 8, 16, 32, 60, 60, 60}, true},
    };
    for (const auto& c : cases) {
        test::ManualClock clock;
        auto engine = SyncEngine::makeForTesting({clock.clock(), nullptr});
        int tries = 0;
        std::vector<std::string> permanentErrors;
        engine->reconnect(
            kMountA,
            [&] {
                ++tries;
                if (tries <= c.failuresBeforeSuccess) throw std::runtime_error("try " + std::to_string(tries));
            },
            [&](std::exception_ptr e) { permanentErrors.push_back(SyncEngine::errorDescription(e)); });
        EXPECT_EQ(tries, c.expectedTries);
        EXPECT_EQ(clock.sleeps(), c.expectedSleeps);
        EXPECT_EQ(permanentErrors, c.permanent ? std::vector<std::string>{"try 10"} : std::vector<std::string>{});
    }
}

TEST(SyncEngineReconnectTest, CancellingDuringAWaitEndsQuietly) {
    test::ManualClock clock;
    auto engine = SyncEngine::makeForTesting({clock.clock(), nullptr});
    platform::CancellationToken token;
    clock.onSleep([&] {
        if (clock.sleeps().size() == 3) token.cancel();
    });
    int tries = 0;
    bool permanent = false;
    engine->reconnect(
        kMountA, [&] { ++tries, throw std::runtime_error("down"); }, [&](std::exception_ptr) { permanent = true; },
        token);
    EXPECT_EQ(tries, 3);
    EXPECT_FALSE(permanent);

    // With the real clock a cancelled token ends the wait at once.
    auto real = SyncEngine::makeForTesting();
    tries = 0;
    real->reconnect(kMountA, [&] { ++tries, throw std::runtime_error("down"); }, {}, token);
    EXPECT_EQ(tries, 1);
}

TEST(ExponentialBackoffTest, DelaysGrowAndStopAtTheCap) {
    const auto& d = ExponentialBackoff::adapterDefault;
    EXPECT_EQ(d.initialDelay, 1.0);
    EXPECT_EQ(d.multiplier, 2.0);
    EXPECT_EQ(d.maxDelay, 60.0);
    EXPECT_EQ(d.maxAttempts, 6);
    const std::pair<int, double> cases[] = {{0, 1}, {1, 2}, {5, 32}, {6, 60}, {1000, 60}, {100000, 60}, {-1, 0.5}};
    for (auto [attempt, seconds] : cases) EXPECT_EQ(d.delay(attempt), seconds) << attempt;

    ExponentialBackoff shrinking(8, 0.5, 5, 3);
    EXPECT_EQ(shrinking.delay(0), 5.0);  // capped
    EXPECT_EQ(shrinking.delay(1), 4.0);
    EXPECT_EQ(shrinking.delay(3), 1.0);
    static_assert(ExponentialBackoff::adapterDefault.maxAttempts == 6);
}
