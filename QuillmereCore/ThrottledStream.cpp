#include "QuillmereCore/ThrottledStream.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace qm {

// A serial queue of jobs ordered by deadline (jobs with the same deadline in submission order). Its
// thread runs while jobs remain, so a delivery outlives the stream that started it.
class ThrottledStream::Queue : public std::enable_shared_from_this<Queue> {
public:
    using Job = std::function<void(Queue&)>;

    explicit Queue(platform::Clock clock) : clock_(std::move(clock)) {}

    void submitAt(Date deadline, const void* tag, Job job) {
        std::lock_guard lock(mutex_);
        jobs_.emplace(deadline, Entry{tag, std::move(job)});
        if (!running_) {
            running_ = true;
            std::thread([self = shared_from_this()] { self->run(); }).detach();
        } else {
            wake_.cancel();  // ends the wait for a later deadline
        }
    }

    // Drops the pending jobs carrying `tag`.
    void removeTagged(const void* tag) {
        std::lock_guard lock(mutex_);
        std::erase_if(jobs_, [&](const auto& kv) { return kv.second.tag == tag; });
    }

private:
    struct Entry {
        const void* tag;
        Job job;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!jobs_.empty()) {
            auto first = jobs_.begin();
            const Date now = clock_.now();
            if (now < first->first) {
                auto wake = wake_;
                const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(first->first - now);
                lock.unlock();
                clock_.sleep(wait, wake);
                lock.lock();
                if (wake_.isCancelled()) wake_ = platform::CancellationToken();
                continue;
            }
            Job job = std::move(first->second.job);
            jobs_.erase(first);
            lock.unlock();
            job(*this);
            job = nullptr;
            lock.lock();
        }
        running_ = false;
    }

    platform::Clock clock_;
    std::mutex mutex_;
    platform::CancellationToken wake_;
    std::multimap<Date, Entry> jobs_;
    bool running_ = false;
};

// One chunked delivery.
struct ThrottledStream::Timer {
    std::atomic<bool> cancelled{false};
};

struct ThrottledStream::State {
    std::mutex mutex;
    std::shared_ptr<Timer> timer;  // the latest delivery's timer
};

namespace {

struct Delivering {
    std::shared_ptr<ThrottledStream::Timer> timer;
    std::shared_ptr<const ThrottledStream::Bytes> data;
    ThrottledStream::Delivery delivery;
    Date start;
    std::chrono::nanoseconds interval;
};

// The timer's k-th tick: one chunk, or, when none remains, the timer stops itself.
void tick(ThrottledStream::Queue& queue, const std::shared_ptr<Delivering>& d, std::int64_t k);

}  // namespace

ThrottledStream::ThrottledStream(std::int64_t limitKbps, platform::Clock clock)
    : limitKbps_(limitKbps),
      clock_(std::move(clock)),
      queue_(std::make_shared<Queue>(clock_)),
      state_(std::make_shared<State>()) {}

ThrottledStream::~ThrottledStream() = default;

std::chrono::nanoseconds ThrottledStream::chunkInterval(std::int64_t limitKbps) {
    // 4096 / (rate × 1024) seconds = 4 / rate seconds.
    return std::chrono::nanoseconds(limitKbps <= 0 ? 0 : std::int64_t{4'000'000'000} / limitKbps);
}

void ThrottledStream::enforceRateLimit(std::int64_t byteCount, double elapsed,
                                       const platform::CancellationToken& cancellation) {
    if (limitKbps_ <= 0 || byteCount <= 0) return;
    double needed = static_cast<double>(byteCount) / (static_cast<double>(limitKbps_) * 1024.0);
    if (elapsed >= 0) needed -= elapsed;
    if (!(needed > 0)) return;
    const double ns = std::round(needed * 1e9);
    constexpr auto maxNs = std::numeric_limits<std::int64_t>::max();
    clock_.sleep(std::chrono::nanoseconds(ns >= static_cast<double>(maxNs) ? maxNs : static_cast<std::int64_t>(ns)),
                 cancellation);
}

void ThrottledStream::throttle(Bytes data, Delivery delivery) {
    if (limitKbps_ <= 0 || data.empty()) {
        delivery(std::move(data));
        return;
    }
    auto d = std::make_shared<Delivering>();
    d->timer = std::make_shared<Timer>();
    d->data = std::make_shared<const Bytes>(std::move(data));
    d->delivery = std::move(delivery);
    d->start = clock_.now();
    d->interval = chunkInterval(limitKbps_);
    {
        std::lock_guard lock(state_->mutex);
        state_->timer = d->timer;  // an earlier delivery keeps running
    }
    queue_->submitAt(d->start, d->timer.get(), [d](Queue& q) { tick(q, d, 0); });
}

void ThrottledStream::cancel() {
    std::weak_ptr<State> weak = state_;
    queue_->submitAt(clock_.now(), nullptr, [weak](Queue& q) {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (state->timer) {
            state->timer->cancelled = true;
            q.removeTagged(state->timer.get());
            state->timer.reset();
        }
    });
}

namespace {

void tick(ThrottledStream::Queue& queue, const std::shared_ptr<Delivering>& d, std::int64_t k) {
    if (d->timer->cancelled) return;
    const auto size = static_cast<std::int64_t>(d->data->size());
    const std::int64_t pos = k * ThrottledStream::chunkSize;
    if (pos >= size) {
        d->timer->cancelled = true;
        return;
    }
    const std::int64_t end = std::min(size, pos + ThrottledStream::chunkSize);
    d->delivery(ThrottledStream::Bytes(d->data->begin() + pos, d->data->begin() + end));
    const auto next = d->start + std::chrono::duration_cast<Date::duration>(d->interval * (k + 1));
    queue.submitAt(next, d->timer.get(), [d, k](ThrottledStream::Queue& q) { tick(q, d, k + 1); });
}

}  // namespace

}  // namespace qm
