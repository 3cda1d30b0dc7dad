#include "QuillmereCore/SyncEngine.hpp"
#include "SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace qm;

// The extension enqueues in one process while the application drains in another, both on the same
// "sync-queue.db": every operation is executed exactly once and nothing is left behind.
TEST(TwoProcessQueueTest, OneEnqueuesWhileTheOtherDrains) {
    test::ScopedStorageRoot root;
    constexpr std::size_t kOps = 200;
    {
        auto setup = SyncQueue::makeForTesting();
        setup->open();  // the schema exists before the two start
    }

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            auto queue = SyncQueue::makeForTesting();
            auto engine = SyncEngine::makeForTesting({platform::Clock::system(), queue.get()});
            auto events = engine->broadcaster()->subscribe();
            auto enqueue = [&](int from, int to) {
                for (int i = from; i < to; ++i)
                    engine->enqueueForRetry("ITEM-" + std::to_string(i), SyncQueue::SyncOpType::deleteItem, "MOUNT",
                                            {{"path", "/f" + std::to_string(i)}}, nullptr);
            };
            // Half, then wait until the drainer has taken some, then the rest: the two really overlap.
            enqueue(0, kOps / 2);
            for (int wait = 0; wait < 20000 && queue->dueOps(-1).size() == kOps / 2; ++wait) usleep(1000);
            enqueue(kOps / 2, kOps);
            for (std::size_t i = 0; i < kOps; ++i) {
                auto e = events.next(std::chrono::milliseconds(0));
                if (!e || e->outcome != "queued_for_retry") status = 2;
            }
        } catch (...) {
            status = 3;
        }
        _exit(status);
    }

    auto queue = SyncQueue::makeForTesting();
    queue->open();
    auto engine = SyncEngine::makeForTesting({platform::Clock::system(), queue.get()});
    auto events = engine->broadcaster()->subscribe();
    std::map<std::string, int> executed;
    engine->registerOpExecutor([&](const SyncQueue::PendingOp& op) {
        ++executed[op.itemID];
        return SyncEngine::OpOutcome::success(0);
    });
    int status = -1;
    bool childDone = false;
    for (int round = 0; round < 100000; ++round) {
        engine->drainOnce(std::chrono::system_clock::now() + std::chrono::seconds(30), *queue);
        if (!childDone && waitpid(child, &status, WNOHANG) == child) childDone = true;
        if (childDone && queue->dueOps(1).empty()) break;
    }
    ASSERT_TRUE(childDone);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(executed.size(), kOps);
    for (const auto& [item, times] : executed) EXPECT_EQ(times, 1) << item;
    EXPECT_TRUE(queue->dueOps(-1).empty());
    EXPECT_EQ(queue->deadLetterCount(), 0);
    int successes = 0;
    while (auto e = events.next(std::chrono::milliseconds(0))) successes += e->outcome == "success";
    EXPECT_EQ(successes, static_cast<int>(kOps));
}
