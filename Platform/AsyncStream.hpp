#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qm {

// A stream of values with unbounded buffering: producers `yield` and `finish` (optionally with an
// error); a consumer calls `next()`, which blocks until a value arrives or the stream ends (nothing
// once ended; the error, if any, is rethrown after the buffered values). Safe across threads.
template <class T>
class AsyncStream {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> buffer;
        bool finished = false;
        bool cancelled = false;
        std::exception_ptr error;
        std::function<void()> onTermination;
        // The last copy of the stream is gone without the stream having ended: it terminates now.
        ~State() {
            if (!finished && onTermination) onTermination();
        }
    };

    // A producer's handle that does not keep the stream alive: once the consumer has dropped every
    // copy of the stream, the stream terminates (its termination handler runs) and `yield` gives false.
    class Continuation {
    public:
        Continuation() = default;
        bool yield(T value) const {
            if (auto s = state_.lock()) return AsyncStream(std::move(s)).yield(std::move(value));
            return false;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::weak_ptr<State> s) : state_(std::move(s)) {}
        std::weak_ptr<State> state_;
    };

    AsyncStream() : state_(std::make_shared<State>()) {}

    Continuation continuation() const { return Continuation(state_); }

    // A stream that has already ended without a value or an error.
    static AsyncStream finishedStream() {
        AsyncStream s;
        s.finish();
        return s;
    }

    // Producer side. Returns false when the consumer has cancelled the stream.
    bool yield(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->finished || state_->cancelled) return false;
        state_->buffer.push_back(std::move(value));
        state_->cv.notify_all();
        return true;
    }
    void finish(std::exception_ptr error = nullptr) const {
        std::function<void()> term;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            state_->error = error;
            term = std::move(state_->onTermination);
            state_->cv.notify_all();
        }
        if (term) term();
    }
    void setOnTermination(std::function<void()> f) const {
        std::lock_guard lock(state_->mutex);
        state_->onTermination = std::move(f);
    }

    // Consumer side.
    std::optional<T> next() const { return nextImpl(std::nullopt); }
    // Like next(), but gives nothing when no value came within the time-out (check isFinished()).
    std::optional<T> next(std::chrono::milliseconds timeout) const { return nextImpl(timeout); }
    // The consumer stops: further values are dropped and the termination handler runs.
    void cancel() const {
        std::function<void()> term;
        {
            std::lock_guard lock(state_->mutex);
            state_->cancelled = true;
            state_->buffer.clear();
            if (!state_->finished) {
                state_->finished = true;
                term = std::move(state_->onTermination);
            }
            state_->cv.notify_all();
        }
        if (term) term();
    }
    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished && state_->buffer.empty();
    }

private:
    explicit AsyncStream(std::shared_ptr<State> s) : state_(std::move(s)) {}

    std::optional<T> nextImpl(std::optional<std::chrono::milliseconds> timeout) const {
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return !state_->buffer.empty() || state_->finished; };
        if (timeout) {
            if (!state_->cv.wait_for(lock, *timeout, ready)) return std::nullopt;
        } else {
            state_->cv.wait(lock, ready);
        }
        if (!state_->buffer.empty()) {
            T v = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return v;
        }
        if (state_->error && !state_->cancelled) {
            auto e = state_->error;
            state_->error = nullptr;
            std::rethrow_exception(e);
        }
        return std::nullopt;
    }

    std::shared_ptr<State> state_;
};

}  // namespace qm
