#pragma once
// Watches the machine's network reachability and announces changes on the default notification
// centre. Only the application starts it; the File Provider extension never does.

#include <functional>
#include <memory>
#include <mutex>

namespace qm {

// Posted with no sender and no user information.
inline constexpr const char* qmNetworkUnsatisfied = "com.quillmere.network.unsatisfied";
inline constexpr const char* qmNetworkSatisfied = "com.quillmere.network.satisfied";
inline constexpr const char* qmNetworkExpensive = "com.quillmere.network.expensive";

// One state of the network path: usable (a usable default route) and expensive (metered).
struct NetworkPath {
    bool satisfied = false;
    bool expensive = false;
};

// Where path updates come from. `start` delivers an update for the current path soon after it is
// called and then one for every change the system reports, all on one thread of the source's own;
// after `cancel` returns no more updates are delivered.
class NetworkPathSource {
public:
    virtual ~NetworkPathSource() = default;
    virtual void start(std::function<void(const NetworkPath&)> onUpdate) = 0;
    virtual void cancel() = 0;

    // The system's source: routes from rtnetlink (satisfied = a usable default route), the metered
    // flag from NetworkManager on the system bus when it runs (otherwise never expensive).
    static std::unique_ptr<NetworkPathSource> system();
};

class QMNetworkMonitor {
public:
    // `source` defaults to the system's.
    explicit QMNetworkMonitor(std::unique_ptr<NetworkPathSource> source = nullptr);
    ~QMNetworkMonitor();
    QMNetworkMonitor(const QMNetworkMonitor&) = delete;
    QMNetworkMonitor& operator=(const QMNetworkMonitor&) = delete;

    static QMNetworkMonitor& shared();

    // Starts watching; a second call while running does nothing. Never fails.
    void start();
    // Stops watching; nothing when not running.
    void stop();
    bool isRunning() const;

private:
    void handlePathUpdate(const NetworkPath& path);

    mutable std::mutex mutex_;
    std::unique_ptr<NetworkPathSource> source_;
    bool isRunning_ = false;
    bool currentSatisfied_ = false;
    bool currentExpensive_ = false;
};

}  // namespace qm
