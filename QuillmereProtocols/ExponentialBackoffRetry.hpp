#pragma once
// The retry routine of adapter operations over a back-off policy.

#include "QuillmereCore/ExponentialBackoff.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

namespace qm {

// A retry's wait was cut short.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") {}
};

// Waits the duration; false when the wait was cancelled before the time ran out.
using RetrySleep = std::function<bool(std::chrono::nanoseconds)>;

inline bool realRetrySleep(std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
    return true;
}

// Calls `work` up to `backoff.maxAttempts` times and returns its first result. After a failed attempt
// that is not the last one it waits `backoff.delay(attempt)` seconds; a cancelled wait fails with
// CancellationError. Every failure counts as retryable; when the last attempt fails, its error is
// rethrown and earlier errors are dropped. With no attempts at all it fails at once with
// QMAdapterError::serverError(0, "withRetry exhausted with no error recorded") without calling `work`.
template <class Work>
auto withRetry(const ExponentialBackoff& backoff, Work&& work, const RetrySleep& sleep = realRetrySleep)
    -> decltype(work()) {
    if (backoff.maxAttempts <= 0) throw QMAdapterError::serverError(0, "withRetry exhausted with no error recorded");
    for (int attempt = 0;; ++attempt) {
        try {
            return work();
        } catch (...) {
            if (attempt + 1 >= backoff.maxAttempts) throw;
        }
        const double seconds = backoff.delay(attempt);
        const double ns = seconds > 0 ? std::round(seconds * 1e9) : 0.0;  // a negative or NaN delay waits 0
        const auto wait = ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                              ? std::chrono::nanoseconds::max()
                              : std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
        if (!sleep(wait)) throw CancellationError();
    }
}

}  // namespace qm
