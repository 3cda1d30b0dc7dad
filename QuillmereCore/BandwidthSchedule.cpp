#include "QuillmereCore/BandwidthSchedule.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>

namespace qm {
namespace {

const nlohmann::json& member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) throw DecodingError(std::string("bandwidth schedule lacks \"") + key + "\"");
    return *it;
}

std::int64_t integerMember(const nlohmann::json& j, const char* key) {
    const auto& v = member(j, key);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throw DecodingError(std::string("\"") + key + "\" is out of range");
    if (!v.is_number_integer()) throw DecodingError(std::string("\"") + key + "\" must be an integer");
    return v.get<std::int64_t>();
}

std::optional<std::string> optionalText(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodingError(std::string("\"") + key + "\" must be a text");
    return it->get<std::string>();
}

// Weekday numbers of the system calendar: 1 is Sunday.
int weekdayNumber(std::string day) {
    static const char* const codes[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    std::transform(day.begin(), day.end(), day.begin(), [](unsigned char c) { return std::tolower(c); });
    for (int i = 0; i < 7; ++i)
        if (day == codes[i]) return i + 1;
    return 0;
}

// Base 10 with an optional leading sign, nothing else.
std::optional<long long> decimal(const std::string& s) {
    std::size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    for (std::size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return s[0] == '-' ? -v : v;
}

// Bytes per second of a limit in kbit/s (1 kbit = 1024 bits), saturating instead of overflowing.
std::int64_t bytesPerSecond(std::int64_t kbps) {
    if (kbps <= 0) return 0;
    constexpr std::int64_t maxKbps = std::numeric_limits<std::int64_t>::max() / 128;
    return std::min(kbps, maxKbps) * 128;
}

}  // namespace

const BandwidthSchedule& BandwidthSchedule::unlimited() {
    static const BandwidthSchedule s{1, {}, false};
    return s;
}

BandwidthSchedule BandwidthSchedule::parse(const std::string& json) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(std::string("bandwidth schedule is not JSON: ") + e.what());
    }
    return j.get<BandwidthSchedule>();
}

std::optional<int> BandwidthSchedule::minutesOfDay(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string::npos) colon = text.size();
        if (colon > start) pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    auto hour = decimal(pieces[0]);
    auto minute = decimal(pieces[1]);
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
    return static_cast<int>(*hour * 60 + *minute);
}

std::optional<BandwidthSchedule::ScheduleWindow> BandwidthSchedule::activeWindow(Date at) const {
    if (windows.empty()) return std::nullopt;
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&t, &local);
    const int today = local.tm_wday + 1;
    const int now = local.tm_hour * 60 + local.tm_min;

    for (const auto& w : windows) {
        if (std::none_of(w.days.begin(), w.days.end(), [&](const std::string& d) { return weekdayNumber(d) == today; }))
            continue;
        if (!w.from || !w.to) return w;
        auto from = minutesOfDay(*w.from);
        auto to = minutesOfDay(*w.to);
        if (!from || !to) continue;
        const bool active = *to < *from ? (now >= *from || now < *to) : (*from <= now && now < *to);
        if (active) return w;
    }
    return std::nullopt;
}

std::int64_t BandwidthSchedule::uploadLimit(Date at) const {
    auto w = activeWindow(at);
    return w ? bytesPerSecond(w->upKbps) : 0;
}

std::int64_t BandwidthSchedule::downloadLimit(Date at) const {
    auto w = activeWindow(at);
    return w ? bytesPerSecond(w->downKbps) : 0;
}

void to_json(nlohmann::json& j, const BandwidthSchedule::ScheduleWindow& w) {
    j = nlohmann::json{{"days", w.days}, {"up_kbps", w.upKbps}, {"down_kbps", w.downKbps}};
    if (w.from) j["from"] = *w.from;
    if (w.to) j["to"] = *w.to;
}

void from_json(const nlohmann::json& j, BandwidthSchedule::ScheduleWindow& w) {
    if (!j.is_object()) throw DecodingError("bandwidth window must be an object");
    const auto& days = member(j, "days");
    if (!days.is_array()) throw DecodingError("\"days\" must be an array");
    w.days.clear();
    for (const auto& d : days) {
        if (!d.is_string()) throw DecodingError("\"days\" must hold texts");
        w.days.push_back(d.get<std::string>());
    }
    w.from = optionalText(j, "from");
    w.to = optionalText(j, "to");
    w.upKbps = integerMember(j, "up_kbps");
    w.downKbps = integerMember(j, "down_kbps");
}

void to_json(nlohmann::json& j, const BandwidthSchedule& s) {
    j = nlohmann::json{
        {"schedule_version", s.scheduleVersion}, {"windows", s.windows}, {"metered_pause", s.meteredPause}};
}

void from_json(const nlohmann::json& j, BandwidthSchedule& s) {
    if (!j.is_object()) throw DecodingError("bandwidth schedule must be an object");
    s.scheduleVersion = integerMember(j, "schedule_version");
    const auto& windows = member(j, "windows");
    if (!windows.is_array()) throw DecodingError("\"windows\" must be an array");
    s.windows.clear();
    for (const auto& w : windows) s.windows.push_back(w.get<BandwidthSchedule::ScheduleWindow>());
    const auto& metered = member(j, "metered_pause");
    if (!metered.is_boolean()) throw DecodingError("\"metered_pause\" must be a Boolean");
    s.meteredPause = metered.get<bool>();
}

}  // namespace qm
