#pragma once
// The retry routine of adapter operations over a back-off policy.

#include "Platform/Clock.hpp"
#include "QuillmereCore/ExponentialBackoff.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace qm {

// A retry's wait was cut short.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") {}
};

// Calls `work` up to `backoff.maxAttempts` times and returns its first result. After a failed attempt
// that is not the last one it waits `backoff.delay(attempt)` seconds on `clock`; cancelling
// `cancellation` ends the wait and fails the routine with CancellationError. Every failure counts as retryable; when
// the last attempt fails, its error is rethrown and earlier errors are dropped. With no attempts at all it fails at
// once with QMAdapterError::serverError(0, "withRetry exhausted with no error recorded") without calling `work`.
template <class Work>
auto withRetry(const ExponentialBackoff& backoff, Work&& work, const platform::CancellationToken& cancellation = {},
               const platform::Clock& clock = platform::Clock::system())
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
        if (!clock.sleep(wait, cancellation)) throw CancellationError();
    }
}

}  // namespace qm
