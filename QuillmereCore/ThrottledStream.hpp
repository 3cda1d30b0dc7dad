#pragma once
// Holds a transfer to a rate: either by waiting after a transfer until it has taken as long as the rate
// allows (enforceRateLimit), or by handing data out in 4096-byte chunks on a timer (throttle).

#include "Platform/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qm {

class ThrottledStream {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Delivery = std::function<void(Bytes)>;
    static constexpr std::int64_t chunkSize = 4096;

    // `limitKbps` is the rate in kibibytes per second (despite the name); 0 or less means no limit.
    // `clock` is the time source and sleeper of the waits and of the chunk timer.
    explicit ThrottledStream(std::int64_t limitKbps, platform::Clock clock = platform::Clock::system());
    ~ThrottledStream();
    ThrottledStream(const ThrottledStream&) = delete;
    ThrottledStream& operator=(const ThrottledStream&) = delete;

    std::int64_t limitKbps() const { return limitKbps_; }

    // Waits as long as the rate requires for that many bytes, less the seconds already spent (a negative
    // or not-a-number `elapsed` is ignored). Returns at once without a limit or without bytes, and
    // early, without an error, when `cancellation` is cancelled.
    void enforceRateLimit(std::int64_t byteCount, double elapsed, const platform::CancellationToken& cancellation = {});

    // Hands `data` to `delivery`: at once on the calling thread without a limit or without data;
    // otherwise in chunks of 4096 bytes on the stream's own serial queue, the first at once and each
    // further one 4096 / (rate × 1024) seconds after the previous one. Returns without waiting.
    // A second call while a delivery runs starts a second, independent delivery. Destroying the stream
    // does not stop a delivery in progress.
    void throttle(Bytes data, Delivery delivery);

    // Stops the latest chunked delivery: chunks already running or queued ahead of this request are
    // still delivered, none after it. Returns without waiting.
    void cancel();

    // Whole nanoseconds between two chunks at a rate (truncated): rate 1 gives 4 s, 256 gives 15.625 ms.
    static std::chrono::nanoseconds chunkInterval(std::int64_t limitKbps);

    class Queue;
    struct Timer;
    struct State;

private:
    std::int64_t limitKbps_;
    platform::Clock clock_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<State> state_;  // the current timer; cancel requests hold it weakly
};

}  // namespace qm
