/*
 * Every track method follows one path: eventJSON builds a flat string record, then emit counts it,
 * keeps it as the newest and logs its name. The count and the newest record change together under
 * one mutex. The two readers lock the same mutex and return copies, so callers hold no reference
 * into guarded state.
 */
#include "QuillmereTelemetry/TelemetryClient.hpp"

#include "Platform/Log.hpp"

namespace qm::telemetry {

namespace {
const platform::Logger& logger() {
    return platform::Logger::named("com.quillmere", "telemetry");
}
}  // namespace

TelemetryClient& TelemetryClient::shared() {
    static TelemetryClient client;
    return client;
}

std::int64_t TelemetryClient::deferredEventCount() const {
    std::lock_guard lock(mutex_);
    return deferredEventCount_;
}

std::optional<TelemetryClient::EventRecord> TelemetryClient::lastDeferredEvent() const {
    std::lock_guard lock(mutex_);
    return lastDeferredEvent_;
}

TelemetryClient::EventRecord TelemetryClient::eventJSON(const std::string& name, const EventRecord& properties) {
    EventRecord record{{"event", name}};
    for (const auto& [key, value] : properties) record[key] = value;
    return record;
}

void TelemetryClient::trackAppLaunched(const std::string& version, const std::string& osVersion,
                                       const std::string& arch) {
    emit(eventJSON("app_launched", {{"app_version", version}, {"os_version", osVersion}, {"arch", arch}}));
}

void TelemetryClient::trackMountAdded(const std::string& protocolType) {
    emit(eventJSON("mount_added", {{"protocol", protocolType}}));
}

void TelemetryClient::trackConflictDetected(std::int64_t conflictCount) {
    // Records hold text only, so the number is written in decimal: a count of 3 is kept as "count"
    // = "3".
    emit(eventJSON("conflict_detected", {{"count", std::to_string(conflictCount)}}));
}

void TelemetryClient::trackAppCrash(const std::string& signature) {
    emit(eventJSON("app_crash", {{"crash_signature", signature}}));
}

void TelemetryClient::emit(EventRecord record) {
    // Copied out first, because the record is moved away below while the log line still needs the
    // name.
    std::string name = record["event"];
    {
        // The lock covers just the two fields and ends before logging, so a slow log write does
        // not hold up the readers.
        std::lock_guard lock(mutex_);
        ++deferredEventCount_;
        lastDeferredEvent_ = std::move(record);
    }
    logger().debug("telemetry event deferred (no endpoint): " + name);
}

}  // namespace qm::telemetry
