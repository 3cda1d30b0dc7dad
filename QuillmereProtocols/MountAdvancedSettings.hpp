#pragma once
// Per-mount tuning values that the mount settings sheet stores in the application group's defaults
// suite under "connectionTimeout_", "maxRetries_" and "initialBackoffSec_" followed by the mount's UUID
// text. A value that is missing, not an integer or out of range reads as its default. Nothing is
// cached: every construction reads the suite afresh.

#include <optional>
#include <string>

namespace qm {

struct MountAdvancedSettings {
    static constexpr int defaultConnectionTimeout = 30;  // seconds, accepted 1…600
    static constexpr int defaultMaxRetries = 3;          // accepted 0…20
    static constexpr int defaultInitialBackoffSec = 2;   // seconds, accepted 0…300
    static constexpr const char* appGroupSuite = "group.com.quillmere.shared";

    int connectionTimeout = defaultConnectionTimeout;
    int maxRetries = defaultMaxRetries;
    int initialBackoffSec = defaultInitialBackoffSec;

    // Without a UUID, or when the suite cannot be opened or read, all three are the defaults.
    explicit MountAdvancedSettings(const std::optional<std::string>& mountUUID,
                                   const std::string& suiteName = appGroupSuite);

    double connectionTimeoutInterval() const { return static_cast<double>(connectionTimeout); }
};

}  // namespace qm
