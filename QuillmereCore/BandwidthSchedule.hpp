#pragma once
// A mount's weekly bandwidth windows: at which times of the week uploads and downloads are slowed and
// to what rate. Stored per mount as the UTF-8 bytes of its JSON document (a data value) in the
// application group's defaults suite under "bandwidthSchedule_" + the mount's UUID text. A mount
// without a stored schedule is unlimited.
//
// Limits are kilobits per second with a kilobit of 1024 bits: one unit is 128 bytes per second;
// 0 or less means no limit.

#include "Platform/ISO8601.hpp"
#include "QuillmereCore/Mount.hpp"  // DecodingError

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct BandwidthSchedule {
    struct ScheduleWindow {
        std::vector<std::string> days;    // "sun" … "sat", any case; other texts are ignored
        std::optional<std::string> from;  // "HH:MM"; absent together with or without `to`: all day
        std::optional<std::string> to;    // exclusive end
        std::int64_t upKbps = 0;
        std::int64_t downKbps = 0;
        friend bool operator==(const ScheduleWindow&, const ScheduleWindow&) = default;
    };

    std::int64_t scheduleVersion = 1;
    std::vector<ScheduleWindow> windows;  // priority order: the first active window wins
    bool meteredPause = false;            // carried with the schedule; no limit depends on it

    static constexpr const char* defaultsKeyPrefix = "bandwidthSchedule_";

    // Version 1, no windows, no metered pause.
    static const BandwidthSchedule& unlimited();
    // Decodes a schedule document; throws DecodingError for text that is not one.
    static BandwidthSchedule parse(const std::string& json);

    // The window in force at that moment (weekday, hour and minute in the local time zone), or none.
    std::optional<ScheduleWindow> activeWindow(Date at) const;
    // The limit in force, in bytes per second; 0 means no limit.
    std::int64_t uploadLimit(Date at) const;
    std::int64_t downloadLimit(Date at) const;

    // Minutes after midnight of an "H:M" time of day, or nothing when it cannot be read.
    static std::optional<int> minutesOfDay(const std::string& text);

    friend bool operator==(const BandwidthSchedule&, const BandwidthSchedule&) = default;
};

void to_json(nlohmann::json& j, const BandwidthSchedule::ScheduleWindow& w);
void from_json(const nlohmann::json& j, BandwidthSchedule::ScheduleWindow& w);  // throws DecodingError
void to_json(nlohmann::json& j, const BandwidthSchedule& s);
void from_json(const nlohmann::json& j, BandwidthSchedule& s);  // throws DecodingError

}  // namespace qm
