#pragma once
#include "Platform/ISO8601.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace qm::platform {

// A cancellation flag shared by all copies of a token. Sleeps made through it end early once it is
// cancelled; cancelling cannot be undone.
class CancellationToken {
public:
    CancellationToken();
    void cancel() const;
    bool isCancelled() const;
    // Waits `d`; false when the token was cancelled before the time ran out (at once when it already was).
    bool sleepFor(std::chrono::nanoseconds d) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Time source and sleeper of code whose behaviour depends on time (back-off, deadlines, schedules).
// Tests substitute their own so that minutes pass in microseconds.
struct Clock {
    std::function<Date()> now;
    // Waits `d`; false when `token` was cancelled before the time ran out.
    std::function<bool(std::chrono::nanoseconds d, const CancellationToken& token)> sleep;

    // The system's wall clock and real sleeps.
    static Clock system();
};

// `d` moved by a number of seconds (fractions kept to the clock's resolution); saturates at the ends
// of the clock's range instead of overflowing.
Date addingSeconds(Date d, double seconds);

}  // namespace qm::platform
