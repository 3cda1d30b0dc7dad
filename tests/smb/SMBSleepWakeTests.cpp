// SMB adapters before sleep, after wake and across network changes, driven through the monitors
// with sources the tests control, against the real smbd.

#include "Platform/NotificationCenter.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereProtocols/SMB/SMBAdapter.hpp"
#include "smb/FakeMonitorSources.hpp"
#include "smb/SMBTestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;

namespace {

bool refusesAsDisconnected(SMBAdapter& a, const QMPath& p) {
    try {
        a.stat(p);
    } catch (const SMBAdapterError& e) {
        return e == SMBAdapterError::notConnected();
    }
    return false;
}

class SMBSleepWakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        SMBAdapter::drainConnectionPool();
        folder = SMBServer::get().shareDir / "sleepwake";
        makeServerFolder(folder);
        writeServerFile(folder / "a.txt", "a");
        power.start();
        network.start();
    }
    void TearDown() override {
        power.stop();
        network.stop();
        platform::TaskPool::shared().waitIdle();
        SMBAdapter::drainConnectionPool();
    }

    std::unique_ptr<SMBAdapter> makeAdapter() {
        return std::make_unique<SMBAdapter>(SMBServer::get().config(), SMBAdapter::Options{clock.function(), 5s});
    }
    // Lets the background work that the notifications started finish.
    static void settle() { platform::TaskPool::shared().waitIdle(); }

    std::filesystem::path folder;
    const QMPath file = QMPath({"sleepwake", "a.txt"});
    ManualClock clock;
    FakePowerSource* powerSource = new FakePowerSource;
    FakePathSource* pathSource = new FakePathSource;
    QMPowerMonitor power{std::unique_ptr<PowerEventSource>(powerSource)};
    QMNetworkMonitor network{std::unique_ptr<NetworkPathSource>(pathSource)};
};

TEST_F(SMBSleepWakeTest, SleepClosesTheSessionAndWakeReconnectsAfterTheDelay) {
    auto adapter = makeAdapter();
    adapter->connect();
    adapter->stat(file);
    ASSERT_EQ(SMBAdapter::pooledSessionCount(), 1u);

    powerSource->emit(PowerMessage::systemWillSleep);
    EXPECT_EQ(powerSource->acknowledgements, 1);
    EXPECT_TRUE(refusesAsDisconnected(*adapter, file));
    settle();
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 0u);

    powerSource->emit(PowerMessage::systemHasPoweredOn);
    clock.advance(4900ms);
    EXPECT_TRUE(refusesAsDisconnected(*adapter, file));
    clock.advance(100ms);
    EXPECT_EQ(adapter->stat(file).size, 1);
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);  // a new session
}

TEST_F(SMBSleepWakeTest, NetworkLossAndReturnBehaveLikeSleepAndWake) {
    auto adapter = makeAdapter();
    adapter->connect();
    pathSource->emit(true);  // the first path after start
    adapter->stat(file);

    pathSource->emit(false);
    pathSource->emit(false);  // repeated while the network stays away
    EXPECT_TRUE(refusesAsDisconnected(*adapter, file));
    settle();
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 0u);

    pathSource->emit(true, true);  // back, and expensive: the expensive name changes nothing
    EXPECT_TRUE(refusesAsDisconnected(*adapter, file));
    clock.advance(5s);
    EXPECT_EQ(adapter->stat(file).size, 1);

    platform::NotificationCenter::defaultCenter().post(qmNetworkExpensive);
    settle();
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);
    EXPECT_EQ(adapter->stat(file).size, 1);
}

TEST_F(SMBSleepWakeTest, AdaptersSharingASessionAllDisconnect) {
    auto a = makeAdapter();
    auto b = makeAdapter();
    a->connect();
    b->connect();
    a->stat(file);
    b->stat(file);
    ASSERT_EQ(SMBAdapter::pooledSessionCount(), 1u);
    powerSource->emit(PowerMessage::systemWillSleep);
    settle();
    EXPECT_TRUE(refusesAsDisconnected(*a, file));
    EXPECT_TRUE(refusesAsDisconnected(*b, file));
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 0u);
}

TEST_F(SMBSleepWakeTest, DisconnectCancelsAPendingReconnection) {
    auto adapter = makeAdapter();
    adapter->connect();
    powerSource->emit(PowerMessage::systemWillSleep);
    powerSource->emit(PowerMessage::systemHasPoweredOn);
    adapter->disconnect();
    pathSource->emit(true);  // notifications after disconnect are not heard either
    clock.advance(1h);
    EXPECT_TRUE(refusesAsDisconnected(*adapter, file));
    adapter->connect();
    EXPECT_EQ(adapter->stat(file).size, 1);
}

TEST_F(SMBSleepWakeTest, AReleasedAdapterHearsNothing) {
    {
        auto adapter = makeAdapter();
        adapter->connect();
        adapter->stat(file);
    }
    ASSERT_EQ(SMBAdapter::pooledSessionCount(), 1u);  // the session outlives its adapter
    powerSource->emit(PowerMessage::systemWillSleep);
    settle();
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);
}

}  // namespace
