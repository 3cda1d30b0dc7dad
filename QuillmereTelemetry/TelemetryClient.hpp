#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qm::telemetry {

// Usage events as flat records. There is no delivery endpoint: every event is counted, kept as the
// last deferred event and written to the log; nothing is sent, stored or queued. Thread-safe.
class TelemetryClient {
public:
    using EventRecord = std::map<std::string, std::string>;

    static constexpr bool isDeliveryConfigured = false;

    static TelemetryClient& shared();
    TelemetryClient() = default;

    std::int64_t deferredEventCount() const;
    std::optional<EventRecord> lastDeferredEvent() const;

    // A record holding "event" = name with every property merged over it (a property named "event"
    // replaces the name).
    static EventRecord eventJSON(const std::string& name, const EventRecord& properties);

    void trackAppLaunched(const std::string& version, const std::string& osVersion, const std::string& arch);
    void trackMountAdded(const std::string& protocolType);
    void trackConflictDetected(std::int64_t conflictCount);
    void trackAppCrash(const std::string& signature);

private:
    void emit(EventRecord record);

    mutable std::mutex mutex_;
    std::int64_t deferredEventCount_ = 0;
    std::optional<EventRecord> lastDeferredEvent_;
};

}  // namespace qm::telemetry
