#pragma once
// A private D-Bus daemon for one test, and services on it that stand in for the desktop's.
#include "support/TestSupport.hpp"

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// Starts dbus-daemon on a socket of its own and points both the session and the system bus of this
// process at it for the object's lifetime.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
    std::unique_ptr<ScopedEnv> session_;
    std::unique_ptr<ScopedEnv> system_;
};

// One connection to the private bus that owns names and serves objects on a thread of its own.
// Configure it (names, objects) before start(); handlers then run on that thread.
class BusService {
public:
    explicit BusService(const std::string& address);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    void requestName(const std::string& name);
    void addObject(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata);
    void start();

private:
    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_slot*> slots_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// org.freedesktop.Notifications: records what it is asked to show and to close.
struct NotificationsStandIn {
    struct Shown {
        std::string appName, summary, body, identifier;
        std::string soundName;       // the hint "sound-name"
        bool suppressSound = false;  // the hint "suppress-sound"
    };
    // What GetCapabilities answers.
    std::vector<std::string> capabilities{"body", "body-markup"};
    std::mutex mutex;
    std::vector<Shown> shown;
    std::vector<std::uint32_t> closed;
    std::uint32_t nextId = 1;

    std::vector<Shown> shownSoFar() {
        std::lock_guard lock(mutex);
        return shown;
    }
    void serveOn(BusService& service);
};

// fprintd (net.reactivated.Fprint) with one reader, scripted answers and a record of the calls.
struct FprintdStandIn {
    std::mutex mutex;
    bool hasDevice = true;
    std::vector<std::string> enrolled{"right-index-finger"};
    // VerifyStatus signals sent after VerifyStart, in order; none means the reader waits for ever.
    std::vector<std::pair<std::string, bool>> verifyScript{{"verify-match", true}};
    std::vector<std::string> calls;

    std::vector<std::string> callsSoFar() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Changes the set-up while the service runs.
    template <class Change>
    void configure(Change change) {
        std::lock_guard lock(mutex);
        change(*this);
    }
    void serveOn(BusService& service);
};

}  // namespace qm::test
