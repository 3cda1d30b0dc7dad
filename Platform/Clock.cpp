#include "Platform/Clock.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace qm::platform {

struct CancellationToken::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->cv.notify_all();
}

bool CancellationToken::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancellationToken::sleepFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(state_->mutex);
    if (d.count() > 0) state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
    return !state_->cancelled;
}

Date addingSeconds(Date d, double seconds) {
    using Rep = Date::duration;
    auto toDate = [](double s) { return Date(std::chrono::duration_cast<Rep>(std::chrono::duration<double>(s))); };
    double base = std::chrono::duration<double>(d.time_since_epoch()).count();
    double target = base + seconds;
    double hi = std::chrono::duration<double>(Rep::max()).count() * 0.999;
    if (!(target < hi)) return toDate(hi);
    if (!(target > -hi)) return toDate(-hi);
    // Well inside the range: add to the exact base so that the clock's resolution is kept.
    if (std::abs(seconds) < 1e9) return d + std::chrono::duration_cast<Rep>(std::chrono::duration<double>(seconds));
    return toDate(target);
}

Clock Clock::system() {
    return Clock{
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::nanoseconds d, const CancellationToken& token) { return token.sleepFor(d); },
    };
}

}  // namespace qm::platform
