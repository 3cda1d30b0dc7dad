#include "Platform/BackgroundActivity.hpp"

#include <condition_variable>
#include <mutex>

namespace qm::platform {

// Shared with the completion handlers, which may outlive the scheduler.
struct BackgroundActivityScheduler::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool runInProgress = false;
    std::size_t currentRun = 0;
    bool stopped = false;
    std::size_t completedRuns = 0;
    std::optional<Result> lastResult;
};

BackgroundActivityScheduler::BackgroundActivityScheduler(std::string identifier, Clock clock)
    : identifier_(std::move(identifier)), clock_(std::move(clock)), state_(std::make_shared<State>()) {}

BackgroundActivityScheduler::~BackgroundActivityScheduler() {
    invalidate();
    if (thread_.joinable()) thread_.join();
}

void BackgroundActivityScheduler::schedule(Block block) {
    if (thread_.joinable() || cancellation_.isCancelled()) return;
    thread_ = std::thread([this, b = std::move(block), r = repeats_, i = interval_] { loop(b, r, i); });
}

void BackgroundActivityScheduler::invalidate() {
    cancellation_.cancel();
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->cv.notify_all();
}

std::size_t BackgroundActivityScheduler::completedRuns() const {
    std::lock_guard lock(state_->mutex);
    return state_->completedRuns;
}

std::optional<BackgroundActivityScheduler::Result> BackgroundActivityScheduler::lastResult() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastResult;
}

void BackgroundActivityScheduler::loop(const Block& block, bool repeats, std::chrono::nanoseconds interval) {
    auto state = state_;
    do {
        if (!clock_.sleep(interval, cancellation_) || cancellation_.isCancelled()) return;
        std::size_t run = 0;
        {
            std::lock_guard lock(state->mutex);
            state->runInProgress = true;
            run = ++state->currentRun;
        }
        block([state, run](Result result) {
            std::lock_guard lock(state->mutex);
            if (!state->runInProgress || state->currentRun != run) return;  // each run completes once
            state->runInProgress = false;
            state->completedRuns += 1;
            state->lastResult = result;
            state->cv.notify_all();
        });
        std::unique_lock lock(state->mutex);
        state->cv.wait(lock, [&] { return !state->runInProgress || state->stopped; });
        if (state->stopped) return;
    } while (repeats);
}

}  // namespace qm::platform
