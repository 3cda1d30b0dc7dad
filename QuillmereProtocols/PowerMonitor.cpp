#include "QuillmereProtocols/PowerMonitor.hpp"

#include "Platform/NotificationCenter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace qm {

namespace {

constexpr const char* logindService = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";

// systemd-logind announces sleep with PrepareForSleep(true) and wake with PrepareForSleep(false).
// A "delay" inhibitor lock makes it wait (up to its InhibitDelayMaxSec) until the lock is
// released, which is how a sleep is acknowledged.
class LogindPowerSource : public PowerEventSource {
public:
    ~LogindPowerSource() override { stop(); }

    bool start(std::function<void(PowerMessage)> onMessage) override {
        stop();
        if (sd_bus_open_system(&bus_) < 0) {
            bus_ = nullptr;
            return false;
        }
        onMessage_ = std::move(onMessage);
        if (sd_bus_match_signal(bus_, &slot_, logindService, logindPath, logindManager, "PrepareForSleep",
                                &LogindPowerSource::onSignal, this) < 0) {
            release();
            return false;
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) {
            release();
            return false;
        }
        takeInhibitor();
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void acknowledge() override {
        if (inhibitor_ >= 0) ::close(inhibitor_);
        inhibitor_ = -1;
    }

    void stop() override {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
        release();
    }

private:
    void release() {
        slot_ = sd_bus_slot_unref(slot_);
        if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
        acknowledge();
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
    }

    // Best effort: without logind's lock, sleep simply does not wait for us.
    void takeInhibitor() {
        if (inhibitor_ >= 0) return;
        sd_bus_error error{};  // SD_BUS_ERROR_NULL
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus_, logindService, logindPath, logindManager, "Inhibit", &error, &reply, "ssss",
                               "sleep", "Quillmere", "Closing network sessions before sleep", "delay") >= 0) {
            int fd = -1;
            if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitor_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }

    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<LogindPowerSource*>(userdata);
        int starting = 0;
        if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
        if (starting) {
            self->onMessage_(PowerMessage::systemWillSleep);
        } else {
            self->onMessage_(PowerMessage::systemHasPoweredOn);
            self->takeInhibitor();
        }
        return 0;
    }

    void run() {
        for (;;) {
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return;
            if (r > 0) continue;
            std::uint64_t until = 0;
            int timeout = -1;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::uint64_t nowUs = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
                timeout = until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
            }
            int events = sd_bus_get_events(bus_);
            if (events < 0) return;
            pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events), 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::function<void(PowerMessage)> onMessage_;
    std::thread thread_;
    int wake_ = -1;
    int inhibitor_ = -1;
};

}  // namespace

std::unique_ptr<PowerEventSource> PowerEventSource::system() { return std::make_unique<LogindPowerSource>(); }

QMPowerMonitor::QMPowerMonitor(std::unique_ptr<PowerEventSource> source)
    : source_(source ? std::move(source) : PowerEventSource::system()) {}

QMPowerMonitor::~QMPowerMonitor() { stop(); }

QMPowerMonitor& QMPowerMonitor::shared() {
    static auto* monitor = new QMPowerMonitor();
    return *monitor;
}

void QMPowerMonitor::start() {
    std::lock_guard lock(mutex_);
    if (isRunning_) return;
    if (!source_->start([this](PowerMessage m) { handle(m); })) return;
    isRunning_ = true;
}

void QMPowerMonitor::stop() {
    std::lock_guard lock(mutex_);
    if (!isRunning_) return;
    isRunning_ = false;
    source_->stop();
}

bool QMPowerMonitor::isRunning() const {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

// Runs on the source's thread. The acknowledgement follows the post at once; it does not wait
// for work that observers start.
void QMPowerMonitor::handle(PowerMessage message) {
    auto& center = platform::NotificationCenter::defaultCenter();
    switch (message) {
        case PowerMessage::canSystemSleep: source_->acknowledge(); break;
        case PowerMessage::systemWillSleep:
            center.post(qmSystemWillSleep);
            source_->acknowledge();
            break;
        case PowerMessage::systemHasPoweredOn: center.post(qmSystemDidWake); break;
        case PowerMessage::other: break;
    }
}

}  // namespace qm
