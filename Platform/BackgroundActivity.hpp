#pragma once
#include "Platform/Clock.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qm::platform {

// A repeating activity of the application, the desktop stand-in for the system's background-activity
// scheduler: after each `interval` it calls the scheduled block with a completion handler, and the
// next interval starts only when that handler has been called, so two runs never overlap. The block
// may hand its work to another thread and call the handler from there. Destroying or invalidating the
// scheduler stops further runs; a run already handed off finishes on its own.
class BackgroundActivityScheduler {
public:
    enum class Result { finished, deferred };
    using CompletionHandler = std::function<void(Result)>;
    using Block = std::function<void(CompletionHandler)>;

    explicit BackgroundActivityScheduler(std::string identifier, Clock clock = Clock::system());
    ~BackgroundActivityScheduler();
    BackgroundActivityScheduler(const BackgroundActivityScheduler&) = delete;
    BackgroundActivityScheduler& operator=(const BackgroundActivityScheduler&) = delete;

    const std::string& identifier() const { return identifier_; }

    // Settings; they take effect at the next schedule().
    void setRepeats(bool repeats) { repeats_ = repeats; }
    void setInterval(std::chrono::nanoseconds interval) { interval_ = interval; }
    bool repeats() const { return repeats_; }
    std::chrono::nanoseconds interval() const { return interval_; }

    // Starts the timer. A second call while scheduled is ignored.
    void schedule(Block block);
    // No further runs; returns without waiting for a run in progress.
    void invalidate();

    // Runs whose completion handler has been called, and the result the latest one reported.
    std::size_t completedRuns() const;
    std::optional<Result> lastResult() const;

private:
    struct State;
    void loop(const Block& block, bool repeats, std::chrono::nanoseconds interval);

    std::string identifier_;
    Clock clock_;
    bool repeats_ = false;
    std::chrono::nanoseconds interval_ = std::chrono::seconds(600);
    CancellationToken cancellation_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace qm::platform
