#pragma once
#include "Platform/AsyncStream.hpp"
#include "Platform/Clock.hpp"
#include "Platform/UUID.hpp"
#include "QuillmereCore/SyncQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::ui {

// Turns the sync engine's outcome events of this process into desktop notifications: a failed
// sync, a created conflict, a completed sync. Completed syncs and failures are each posted at most
// once per mount per cooldown. Every failure (no notification service, a mount that cannot be read,
// a refused posting) is silent.
//
// All blocking work (the bus, the mount store) runs on the listener's own thread, never on the GUI
// thread.
class NotificationManager {
public:
    // The quiet interval between two rate-limited notifications of one mount.
    static constexpr double kCooldownSeconds = 300;

    // What a notification shows.
    struct Content {
        std::string title;
        std::string body;
        bool withSound = false;
        bool operator==(const Content&) const = default;
    };

    // The parts of the system the manager talks to; tests give their own.
    struct Dependencies {
        platform::Clock clock = platform::Clock::system();
        // The event stream (default: the process's sync-event broadcaster).
        std::function<AsyncStream<SyncQueue::SyncEvent>()> subscribe;
        // The display name of a stored mount (default: the mount store); nothing when not found.
        std::function<std::optional<std::string>(const UUID&)> mountName;
    };

    static NotificationManager& shared();
    NotificationManager();
    explicit NotificationManager(Dependencies dependencies);
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // Probes the desktop's notification service. Blocking; call from a worker.
    void requestPermission();
    // Starts (or restarts) the listener on the event stream; returns at once. A second call leaves
    // exactly one listener: the earlier one stops and its subscription ends.
    void startListening();

    // Events the listeners have finished with so far; waits up to `timeout` for at least `count`.
    bool waitUntilHandled(std::size_t count, std::chrono::milliseconds timeout);

    // The file name shown for an item identifier: its last non-empty "/" piece, else "file".
    static std::string fileName(const std::string& itemID);
    // The notification for an outcome, or nothing for an outcome that posts none.
    static std::optional<Content> contentFor(const std::string& outcome, const std::string& mountName,
                                             const std::string& fileName);

private:
    struct Listener;
    void handle(const SyncQueue::SyncEvent& event);
    // Whether the mount's quiet interval in `last` is over at `now`; with `record`, it starts again.
    bool passesRateLimit(std::map<std::string, Date>& last, const std::string& mountUUID, Date now, bool record);
    void stopListener();
    void stopListenerLocked();

    Dependencies deps_;
    std::mutex mutex_;
    std::condition_variable handledChanged_;
    std::size_t handled_ = 0;
    std::map<std::string, Date> lastSyncNotification_;
    std::map<std::string, Date> lastErrorNotification_;
    std::mutex listenerMutex_;
    std::unique_ptr<Listener> listener_;
    std::vector<std::thread> retired_;
};

}  // namespace qm::ui
