#pragma once

namespace qm {

// A retry policy: how long to wait before each further try, and how many tries to make at most.
// A plain immutable value; the storage adapters' retry routine reads `maxAttempts` and `delay(for:)`.
struct ExponentialBackoff {
    double initialDelay;  // seconds, the wait before the second try
    double multiplier;    // factor applied per further try
    double maxDelay;      // seconds, upper bound of every wait
    int maxAttempts;      // the most tries a user of the policy makes

    constexpr ExponentialBackoff(double initialDelay_, double multiplier_, double maxDelay_, int maxAttempts_)
        : initialDelay(initialDelay_), multiplier(multiplier_), maxDelay(maxDelay_), maxAttempts(maxAttempts_) {}

    // The wait in seconds after the failed try numbered `attempt` (from 0): initialDelay ×
    // multiplier^attempt, at most maxDelay. `maxAttempts` plays no part.
    double delay(int attempt) const;

    // 1 s, doubling, at most 60 s, 6 tries.
    static const ExponentialBackoff adapterDefault;
};

inline constexpr ExponentialBackoff ExponentialBackoff::adapterDefault{1.0, 2.0, 60.0, 6};

}  // namespace qm
