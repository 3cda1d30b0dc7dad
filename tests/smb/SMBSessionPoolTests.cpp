// The session pool's limits and pruning, with real sessions to the test smbd and a manual clock.

#include "Platform/TaskPool.hpp"
#include "QuillmereProtocols/SMB/SMBClientSession.hpp"
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"
#include "smb/SMBTestSupport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;

namespace {

std::string networkErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const SMBAdapterError& e) {
        EXPECT_EQ(e.kind(), SMBAdapterError::Case::networkError);
        return e.text();
    }
    ADD_FAILURE() << "no SMBAdapterError was thrown";
    return {};
}

// Holds builds of chosen keys in progress until released.
class BuildLatch {
public:
    void hold(const SMBSessionKey& key) {
        std::unique_lock lock(mutex_);
        held_ = key;
        released_ = false;
    }
    void willOpenShare(const SMBSessionKey& key) {
        std::unique_lock lock(mutex_);
        ++builds_;
        if (!held_ || !(*held_ == key)) return;
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        waiting_ = false;
    }
    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return waiting_; });
    }
    void release() {
        std::unique_lock lock(mutex_);
        released_ = true;
        held_.reset();
        cv_.notify_all();
    }
    int builds() {
        std::unique_lock lock(mutex_);
        return builds_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<SMBSessionKey> held_;
    bool released_ = false;
    bool waiting_ = false;
    int builds_ = 0;
};

class SMBSessionPoolTest : public ::testing::Test {
protected:
    SMBSessionPoolTest()
        : pool(SMBConnectionPool::Options{clock.function(),
                                          [this](const SMBSessionKey& k) { latch.willOpenShare(k); }}) {}

    // Configurations of distinct keys: the main share and the extra shares.
    SMBAdapterConfig config(std::size_t i) const {
        const auto& s = SMBServer::get();
        return i == 0 ? s.config() : s.config(s.extraShares.at(i - 1));
    }
    std::shared_ptr<SMBClientSession> session(std::size_t i) {
        auto c = config(i);
        return pool.session(SMBSessionKey::forConfig(c), c);
    }

    ManualClock clock;
    BuildLatch latch;
    SMBConnectionPool pool;
};

// Whether a session the pool let go of is closed (or already gone).
bool closedOrGone(const std::weak_ptr<SMBClientSession>& session) {
    platform::TaskPool::shared().waitIdle();
    const auto s = session.lock();
    return !s || s->isClosed();
}

TEST_F(SMBSessionPoolTest, HandsOutTheSameSessionAndPrunesIdleOnes) {
    // Not held between calls, as an adapter holds a session only while an operation runs.
    const std::weak_ptr<SMBClientSession> first = session(0);
    clock.advance(200s);
    EXPECT_EQ(session(0), first.lock());  // lastUsed moves to 200 s
    session(1);                            // pooled at 200 s
    clock.advance(299s);
    session(2);  // 499 s: nothing is idle for more than 300 s yet
    EXPECT_EQ(pool.size(), 3u);
    clock.advance(2s);  // 501 s: keys 0 and 1 were last used 301 s ago
    session(2);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(closedOrGone(first));
    auto again = session(0);
    EXPECT_FALSE(again->isClosed());
    EXPECT_EQ(pool.capacity().live(), 2);
}

TEST_F(SMBSessionPoolTest, ASessionAnOperationStillHoldsIsNeitherPrunedNorEvictedBeforeOthers) {
    const auto transferring = session(0);  // a long transfer holds it from 0 s on
    clock.advance(301s);
    const std::weak_ptr<SMBClientSession> one = session(1);
    EXPECT_EQ(pool.size(), 2u) << "a session in use is not idle";
    for (std::size_t i = 2; i < 8; ++i) {
        clock.advance(1s);
        session(i);
    }
    session(8);  // key 0 is the least recently asked for, but in use: key 1 goes
    EXPECT_EQ(pool.size(), 8u);
    EXPECT_TRUE(closedOrGone(one));
    EXPECT_FALSE(transferring->isClosed());
}

TEST_F(SMBSessionPoolTest, ANinthKeyEvictsTheLeastRecentlyUsed) {
    std::vector<std::shared_ptr<SMBClientSession>> sessions;
    for (std::size_t i = 0; i < 8; ++i) {
        sessions.push_back(session(i));
        clock.advance(1s);
    }
    session(0);  // key 0 is fresh again; key 1 is now the least recently used
    session(8);
    EXPECT_EQ(pool.size(), 8u);
    EXPECT_EQ(pool.capacity().live(), 8);
    platform::TaskPool::shared().waitIdle();
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sessions[i]->isClosed(), i == 1) << i;
}

TEST_F(SMBSessionPoolTest, RefusesANewKeyWhenPooledAndBuildingSessionsReachTheLimit) {
    for (std::size_t i = 0; i < 7; ++i) session(i);
    latch.hold(SMBSessionKey::forConfig(config(7)));
    auto building = std::async(std::launch::async, [&] { return session(7); });
    latch.waitUntilHeld();
    EXPECT_EQ(networkErrorText([&] { session(8); }), "SMB connection pool at capacity (8); try again shortly");
    latch.release();
    EXPECT_TRUE(building.get());
    EXPECT_EQ(pool.size(), 8u);
    EXPECT_EQ(pool.capacity().inFlight(), 0u);
}

TEST_F(SMBSessionPoolTest, ASecondRequestForAKeyBeingBuiltIsToldToRetry) {
    latch.hold(SMBSessionKey::forConfig(config(0)));
    auto building = std::async(std::launch::async, [&] { return session(0); });
    latch.waitUntilHeld();
    const auto& s = SMBServer::get();
    EXPECT_EQ(networkErrorText([&] { session(0); }),
              "SMB session for " + s.host + "/" + s.share + " is being established; retry");
    latch.release();
    auto built = building.get();
    EXPECT_EQ(session(0), built);
    EXPECT_EQ(latch.builds(), 1);
}

TEST_F(SMBSessionPoolTest, FailedBuildsLeaveNothingBehind) {
    auto badHost = config(0);
    badHost.host = "no such host";
    EXPECT_EQ(networkErrorText([&] { pool.session(SMBSessionKey::forConfig(badHost), badHost); }),
              "Invalid SMB host: no such host");

    auto missing = config(0);
    missing.share = "nosuch";
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(pool.session(SMBSessionKey::forConfig(missing), missing), SMBClientError);
    EXPECT_EQ(latch.builds(), 2);  // the retry built again
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.capacity().inFlight(), 0u);
}

TEST_F(SMBSessionPoolTest, InvalidateAndDrainCloseSessions) {
    auto a = session(0);
    auto b = session(1);
    pool.invalidate(SMBSessionKey::forConfig(config(2)));  // not pooled: nothing happens
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.capacity().live(), 2);

    pool.invalidate(SMBSessionKey::forConfig(config(0)));
    EXPECT_TRUE(a->isClosed());
    EXPECT_EQ(pool.capacity().live(), 1);
    EXPECT_THROW(a->readAttributes("/"), SMBClientError);

    pool.drainAll();
    EXPECT_TRUE(b->isClosed());
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.capacity().live(), 0);
}

TEST(SMBSessionKeyTest, OnlyTheTimeoutMayDifferForASharedSession) {
    const SMBAdapterConfig base{"host", 445, "share", "user", "secret", "WORKGROUP", 30};
    auto with = [&](auto change) {
        auto c = base;
        change(c);
        return SMBSessionKey::forConfig(c);
    };
    const auto key = SMBSessionKey::forConfig(base);
    EXPECT_EQ(with([](auto& c) { c.timeout = 5; }), key);
    EXPECT_NE(with([](auto& c) { c.host = "other"; }), key);
    EXPECT_NE(with([](auto& c) { c.port = 8445; }), key);
    EXPECT_NE(with([](auto& c) { c.share = "other"; }), key);
    EXPECT_NE(with([](auto& c) { c.username = "other"; }), key);
    EXPECT_NE(with([](auto& c) { c.domain = "OTHER"; }), key);
    EXPECT_NE(with([](auto& c) { c.password = "secret2"; }), key);
    // The password never appears in the key.
    EXPECT_EQ(key.text().find("secret"), std::string::npos);
    EXPECT_EQ(key.credentialDigest.size(), 64u);
}

TEST(SMBSessionURLTest, PortAndHostRules) {
    EXPECT_EQ(SMBClientSession::serverURL("fileserver", 445), "smb://fileserver");
    EXPECT_EQ(SMBClientSession::serverURL("10.0.0.2", 8445), "smb://10.0.0.2:8445");
    EXPECT_EQ(SMBClientSession::serverURL("[::1]", 445), "smb://[::1]");
    for (const char* bad : {"", "two words", "a/b", "user@host", "host:445", "[::1", "h?x", "h#x"})
        EXPECT_FALSE(SMBClientSession::serverURL(bad, 445)) << bad;
    EXPECT_FALSE(SMBClientSession::serverURL("host", 0));
    EXPECT_FALSE(SMBClientSession::serverURL("host", 70000));
}

}  // namespace
