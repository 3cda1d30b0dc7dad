#include "Platform/TaskPool.hpp"
#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace qm;

namespace {

SyncQueue::SyncEvent event(const std::string& item) {
    return SyncQueue::SyncEvent("M", item, "upload", "success", 1, std::chrono::system_clock::now());
}

std::vector<std::string> drainItems(const AsyncStream<SyncQueue::SyncEvent>& s) {
    std::vector<std::string> out;
    while (auto e = s.next(std::chrono::milliseconds(0))) out.push_back(e->itemID);
    return out;
}

}  // namespace

TEST(BroadcasterTest, SubscribersReceiveLaterEventsInOrder) {
    auto b = SyncEventBroadcaster::make();
    b->yield(event("nobody listens"));
    auto first = b->subscribe();
    b->yield(event("1"));
    auto second = b->subscribe();
    for (const char* item : {"2", "3"}) b->yield(event(item));
    EXPECT_EQ(drainItems(first), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(drainItems(second), (std::vector<std::string>{"2", "3"}));
}

TEST(BroadcasterTest, ConsumerOnAnotherThreadSeesEveryEventOfConcurrentProducersOnce) {
    auto b = SyncEventBroadcaster::make();
    auto s = b->subscribe();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 100; ++i) b->yield(event(std::to_string(p) + "-" + std::to_string(i)));
        });
    std::set<std::string> seen;
    std::thread consumer([&] {
        while (seen.size() < 400)
            if (auto e = s.next()) seen.insert(e->itemID);
    });
    for (auto& t : producers) t.join();
    consumer.join();
    EXPECT_EQ(seen.size(), 400u);
}

// A subscriber that cancels its stream, or drops it, is removed by a task and gets nothing more.
TEST(BroadcasterTest, CancelledOrDroppedSubscribersAreRemoved) {
    auto b = SyncEventBroadcaster::make();
    auto kept = b->subscribe();
    auto cancelled = b->subscribe();
    { auto dropped = b->subscribe(); }
    cancelled.cancel();
    ASSERT_TRUE(test::eventually([&] { return b->subscriberCountForTesting() == 1; }));
    b->yield(event("after"));
    EXPECT_TRUE(cancelled.isFinished());
    EXPECT_FALSE(cancelled.next(std::chrono::milliseconds(0)));
    EXPECT_EQ(drainItems(kept), std::vector<std::string>{"after"});
}

TEST(BroadcasterTest, StreamThatOutlivesItsBroadcasterEndsQuietly) {
    AsyncStream<SyncQueue::SyncEvent> s;
    {
        auto b = SyncEventBroadcaster::make();
        s = b->subscribe();
    }
    s.cancel();  // the removal task finds no broadcaster
    platform::TaskPool::shared().waitIdle();
    EXPECT_TRUE(s.isFinished());
}

TEST(BroadcasterTest, EveryEventHasItsOwnIdentifier) {
    Date t = std::chrono::system_clock::now();
    std::set<UUID> ids;
    for (int i = 0; i < 100; ++i) ids.insert(SyncQueue::SyncEvent("M", "I", "upload", "success", 0, t).id);
    EXPECT_EQ(ids.size(), 100u);
}

TEST(AsyncStreamContinuationTest, WeakHandleStopsWhenTheStreamIsGone) {
    int terminations = 0;
    AsyncStream<int>::Continuation c;
    EXPECT_FALSE(c.yield(1));
    {
        AsyncStream<int> s;
        s.setOnTermination([&] { ++terminations; });
        c = s.continuation();
        EXPECT_TRUE(c.yield(1));
        EXPECT_EQ(s.next(), 1);
    }
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(c.yield(2));
    {
        AsyncStream<int> finished;
        finished.setOnTermination([&] { ++terminations; });
        finished.finish();
    }
    EXPECT_EQ(terminations, 2);  // a finished stream terminates once, not again when dropped
}
