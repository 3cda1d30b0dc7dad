#pragma once
// Watches the system's sleep cycle and announces it on the default notification centre. Only the
// application starts it; the File Provider extension never does.

#include <functional>
#include <memory>
#include <mutex>

namespace qm {

// Posted with no sender and no user information.
inline constexpr const char* qmSystemWillSleep = "com.quillmere.power.willsleep";
inline constexpr const char* qmSystemDidWake = "com.quillmere.power.didwake";

enum class PowerMessage {
    canSystemSleep,      // the system asks whether it may sleep
    systemWillSleep,     // the system is about to sleep and waits for an acknowledgement
    systemHasPoweredOn,  // the system has powered on after sleep
    other,               // anything else (will not sleep, will power on, ...)
};

// Where power messages come from. `start` registers for them and delivers each on one thread of
// the source's own; it gives false when the registration failed (nothing is delivered then, and
// a later start may try again). `acknowledge` lets a pending sleep go ahead.
class PowerEventSource {
public:
    virtual ~PowerEventSource() = default;
    virtual bool start(std::function<void(PowerMessage)> onMessage) = 0;
    virtual void acknowledge() = 0;
    virtual void stop() = 0;

    // The system's source: systemd-logind's PrepareForSleep signal on the system bus, with a
    // sleep-delay inhibitor lock that the acknowledgement releases.
    static std::unique_ptr<PowerEventSource> system();
};

class QMPowerMonitor {
public:
    // `source` defaults to the system's.
    explicit QMPowerMonitor(std::unique_ptr<PowerEventSource> source = nullptr);
    ~QMPowerMonitor();
    QMPowerMonitor(const QMPowerMonitor&) = delete;
    QMPowerMonitor& operator=(const QMPowerMonitor&) = delete;

    static QMPowerMonitor& shared();

    // Registers for power messages; a second call while running does nothing. When the
    // registration fails it returns quietly and stays not running. Never fails.
    void start();
    // Undoes start(); nothing when not running.
    void stop();
    bool isRunning() const;

private:
    void handle(PowerMessage message);

    mutable std::mutex mutex_;
    std::unique_ptr<PowerEventSource> source_;
    bool isRunning_ = false;
};

}  // namespace qm
