// The network and power monitors: what they post for each update or message (through sources the
// tests drive), and the system sources on this machine: rtnetlink, and systemd-logind played by
// a fake on a private bus.

#include "Platform/NotificationCenter.hpp"
#include "QuillmereProtocols/NetworkMonitor.hpp"
#include "QuillmereProtocols/PowerMonitor.hpp"
#include "smb/FakeMonitorSources.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <thread>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;

namespace {

// Records every monitor notification posted on the default centre while it lives.
class Recorder {
public:
    Recorder() {
        for (const char* n : {qmNetworkUnsatisfied, qmNetworkSatisfied, qmNetworkExpensive, qmSystemWillSleep,
                              qmSystemDidWake})
            tokens_.push_back(center().addObserver(n, [this](const std::string& name) {
                std::lock_guard lock(mutex_);
                names_.push_back(name);
                cv_.notify_all();
            }));
    }
    ~Recorder() {
        for (auto t : tokens_) center().removeObserver(t);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(names_, {});
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return names_.size() >= count; });
    }

private:
    static platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> names_;
    std::vector<platform::NotificationCenter::Token> tokens_;
};

using Names = std::vector<std::string>;
const std::string U = qmNetworkUnsatisfied, S = qmNetworkSatisfied, X = qmNetworkExpensive;

TEST(NetworkMonitorTest, PostsForEachPathUpdate) {
    struct Case {
        const char* what;
        std::vector<NetworkPath> updates;
        Names posted;
    };
    const Case cases[] = {
        {"first satisfied", {{true, false}}, {S}},
        {"first satisfied and expensive", {{true, true}}, {S, X}},
        {"first unsatisfied", {{false, false}}, {U}},
        {"unsatisfied twice", {{false, false}, {false, false}}, {U, U}},
        {"satisfied twice", {{true, false}, {true, false}}, {S}},
        {"turns expensive, stays so", {{true, false}, {true, true}, {true, true}}, {S, X}},
        {"lost and back expensive", {{true, true}, {false, false}, {true, true}}, {S, X, U, S, X}},
    };
    for (const auto& c : cases) {
        auto* source = new FakePathSource;
        QMNetworkMonitor monitor{std::unique_ptr<NetworkPathSource>(source)};
        Recorder recorder;
        monitor.start();
        monitor.start();
        EXPECT_EQ(source->starts, 1) << c.what;
        for (const auto& u : c.updates) source->emit(u.satisfied, u.expensive);
        EXPECT_EQ(recorder.take(), c.posted) << c.what;
        monitor.stop();
        EXPECT_FALSE(monitor.isRunning());
        source->emit(true, true);
        EXPECT_TRUE(recorder.take().empty()) << c.what;
    }
}

TEST(PowerMonitorTest, PostsAndAcknowledgesPowerMessages) {
    struct Case {
        PowerMessage message;
        Names posted;
        int acknowledgements;
    };
    const Case cases[] = {
        {PowerMessage::canSystemSleep, {}, 1},
        {PowerMessage::systemWillSleep, {qmSystemWillSleep}, 1},
        {PowerMessage::systemHasPoweredOn, {qmSystemDidWake}, 0},
        {PowerMessage::other, {}, 0},
    };
    for (const auto& c : cases) {
        auto* source = new FakePowerSource;
        QMPowerMonitor monitor{std::unique_ptr<PowerEventSource>(source)};
        Recorder recorder;
        monitor.start();
        monitor.start();
        EXPECT_EQ(source->starts, 1);
        source->emit(c.message);
        EXPECT_EQ(recorder.take(), c.posted);
        EXPECT_EQ(source->acknowledgements, c.acknowledgements);
    }
}

TEST(PowerMonitorTest, AFailedRegistrationPostsNothingAndCanBeRetried) {
    auto* source = new FakePowerSource;
    source->registrationWorks = false;
    QMPowerMonitor monitor{std::unique_ptr<PowerEventSource>(source)};
    Recorder recorder;
    monitor.start();
    EXPECT_FALSE(monitor.isRunning());
    source->emit(PowerMessage::systemWillSleep);
    EXPECT_TRUE(recorder.take().empty());
    source->registrationWorks = true;
    monitor.start();
    EXPECT_TRUE(monitor.isRunning());
    source->emit(PowerMessage::systemWillSleep);
    EXPECT_EQ(recorder.take(), Names{qmSystemWillSleep});
}

TEST(SystemSourcesTest, WithoutASystemBusThePowerMonitorStaysQuiet) {
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qm-system-bus");
    QMPowerMonitor monitor;
    Recorder recorder;
    monitor.start();
    EXPECT_FALSE(monitor.isRunning());
    monitor.stop();
    EXPECT_TRUE(recorder.take().empty());
}

TEST(SystemSourcesTest, TheNetworkMonitorReportsTheCurrentPath) {
    QMNetworkMonitor monitor;
    Recorder recorder;
    monitor.start();
    ASSERT_TRUE(recorder.waitFor(1, 10s));
    auto first = recorder.take().front();
    EXPECT_TRUE(first == S || first == U) << first;
    monitor.stop();
    monitor.start();  // a stopped monitor watches again
    EXPECT_TRUE(monitor.isRunning());
    monitor.stop();
}

// A private message bus standing in for the system bus, with a fake systemd-logind on it that
// hands out sleep-delay locks and announces sleep and wake.
class FakeLogind {
public:
    FakeLogind() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        daemon_ = fork();
        if (daemon_ == 0) {
            dup2(out[1], 1);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
        address_ = address;
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            throw std::runtime_error("cannot reach the private bus");
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                 this);
        if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) throw std::runtime_error("name refused");
        thread_ = std::thread([this] {
            while (!stopping_) {
                if (int p = pending_.exchange(-1); p >= 0)
                    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "b", p);
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 50000);
            }
        });
    }
    ~FakeLogind() {
        stopping_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
        for (int fd : lockReadEnds_) ::close(fd);
        kill(daemon_, SIGTERM);
        waitpid(daemon_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

    // Announces sleep (true) or wake (false) from the bus thread, where the bus is used.
    void prepareForSleep(bool sleeping) { pending_ = sleeping ? 1 : 0; }

    int locksTaken() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(lockReadEnds_.size());
    }
    // Whether every lock handed out so far has been released by its holder.
    bool allLocksReleased(std::chrono::milliseconds timeout) {
        std::lock_guard lock(mutex_);
        for (int fd : lockReadEnds_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLHUP)) return false;
        }
        return true;
    }

private:
    static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard lock(self->mutex_);
            self->lockReadEnds_.push_back(fds[0]);
        }
        int r = sd_bus_reply_method_return(m, "h", fds[1]);
        ::close(fds[1]);
        return r;
    }

    sd_bus* bus_ = nullptr;
    pid_t daemon_ = -1;
    std::string address_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> pending_{-1};
    std::mutex mutex_;
    std::vector<int> lockReadEnds_;
};

TEST(SystemSourcesTest, ThePowerMonitorFollowsLogind) {
    FakeLogind logind;
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
    QMPowerMonitor monitor;
    Recorder recorder;
    monitor.start();
    ASSERT_TRUE(monitor.isRunning());

    logind.prepareForSleep(true);
    ASSERT_TRUE(recorder.waitFor(1, 10s));
    EXPECT_EQ(recorder.take(), Names{qmSystemWillSleep});
    EXPECT_TRUE(logind.allLocksReleased(5s));  // the sleep was acknowledged

    logind.prepareForSleep(false);
    ASSERT_TRUE(recorder.waitFor(1, 10s));
    EXPECT_EQ(recorder.take(), Names{qmSystemDidWake});
    monitor.stop();
    EXPECT_EQ(logind.locksTaken(), 2);  // one at start, one again after wake
    EXPECT_TRUE(logind.allLocksReleased(5s));
}

}  // namespace
