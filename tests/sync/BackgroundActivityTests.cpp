#include "Platform/BackgroundActivity.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qm;
using Scheduler = platform::BackgroundActivityScheduler;

// Each run may finish on another thread; the next interval begins only after it has finished.
TEST(BackgroundActivityTest, RepeatsEveryIntervalWithoutOverlap) {
    test::ManualClock clock;
    clock.blockAfter(3);
    Date start = clock.now();
    std::mutex mutex;
    std::vector<double> runStarts;
    std::atomic<int> running{0}, maxRunning{0};
    std::vector<std::thread> workers;
    {
        Scheduler s("com.quillmere.test.activity", clock.clock());
        s.setRepeats(true);
        s.setInterval(std::chrono::seconds(60));
        s.schedule([&](Scheduler::CompletionHandler done) {
            int now = ++running;
            maxRunning = std::max(maxRunning.load(), now);
            {
                std::lock_guard lock(mutex);
                runStarts.push_back(std::chrono::duration<double>(clock.now() - start).count());
                workers.emplace_back([&, done] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    --running;
                    done(Scheduler::Result::finished);
                    done(Scheduler::Result::deferred);  // a second call changes nothing
                });
            }
        });
        ASSERT_TRUE(test::eventually([&] { return s.completedRuns() == 3; }));
        EXPECT_EQ(s.lastResult(), Scheduler::Result::finished);
        EXPECT_EQ(s.identifier(), "com.quillmere.test.activity");
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(runStarts, (std::vector<double>{60, 120, 180}));
    EXPECT_EQ(maxRunning.load(), 1);
}

TEST(BackgroundActivityTest, OneShotRunsOnceAndInvalidateStopsTheTimer) {
    test::ManualClock clock;
    int runs = 0;
    {
        Scheduler once("once", clock.clock());
        once.setInterval(std::chrono::seconds(5));
        once.schedule([&](Scheduler::CompletionHandler done) {
            ++runs;
            done(Scheduler::Result::finished);
        });
        ASSERT_TRUE(test::eventually([&] { return once.completedRuns() == 1; }));
    }
    EXPECT_EQ(runs, 1);

    int never = 0;
    Scheduler stopped("stopped");  // real clock: the first run would come in ten minutes
    stopped.setRepeats(true);
    stopped.schedule([&](Scheduler::CompletionHandler) { ++never; });
    stopped.invalidate();
    EXPECT_EQ(stopped.completedRuns(), 0u);
    EXPECT_EQ(never, 0);
}

// The application's refresh activity: every 60 s a drain with a deadline 30 s after the run began,
// reported to the scheduler as deferred.
TEST(BackgroundRefreshTest, DrainsDueOperationsEveryMinuteWithAThirtySecondDeadline) {
    test::ScopedStorageRoot root;
    test::ManualClock clock;
    clock.blockAfter(1);
    auto queue = SyncQueue::makeForTesting({clock.clock(), [](double, double) { return 1.0; }});
    queue->open();
    for (int i = 0; i < 5; ++i) queue->enqueue("ITEM-" + std::to_string(i), SyncQueue::SyncOpType::deleteItem, {});
    auto engine = SyncEngine::makeForTesting({clock.clock(), queue.get()});
    std::vector<double> startedAt;
    Date start = clock.now();
    engine->registerOpExecutor([&](const SyncQueue::PendingOp&) {
        startedAt.push_back(std::chrono::duration<double>(clock.now() - start).count());
        clock.advance(10);
        return SyncEngine::OpOutcome::success(0);
    });
    auto activity = engine->scheduleBackgroundRefresh(*queue);
    EXPECT_EQ(activity->identifier(), "com.quillmere.refresh");
    EXPECT_TRUE(activity->repeats());
    EXPECT_EQ(activity->interval(), std::chrono::seconds(60));
    ASSERT_TRUE(test::eventually([&] { return activity->completedRuns() == 1; }));
    EXPECT_EQ(activity->lastResult(), Scheduler::Result::deferred);
    activity.reset();
    EXPECT_EQ(startedAt, (std::vector<double>{60, 70, 80}));
    EXPECT_EQ(queue->dueOps(10).size(), 2u);
}
