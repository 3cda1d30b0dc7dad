#include "QuillmereCore/BandwidthSchedule.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace qm;
using Window = BandwidthSchedule::ScheduleWindow;

namespace {

// A moment in the local time zone. 2025-03-02 is a Sunday, 2025-03-03 a Monday.
Date local(int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
constexpr int sun = 2, mon = 3, tue = 4;

Window window(std::vector<std::string> days, std::optional<std::string> from, std::optional<std::string> to,
              std::int64_t up = 100, std::int64_t down = 200) {
    return Window{std::move(days), std::move(from), std::move(to), up, down};
}

TEST(BandwidthScheduleTest, TimeOfDayText) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"07:00", 420}, {"7:5", 425},         {"22:00", 1320},      {"7::30", 450},
        {":7:30:", 450}, {"+7:05", 425},      {"00:00", 0},         {"23:59", 1439},
        {"24:00", {}},  {"12:60", {}},        {"12", {}},           {"12:30:15", {}},
        {"12: 30", {}}, {" 12:30", {}},       {"-1:00", {}},        {"ab:cd", {}},
        {"", {}},       {"+:30", {}},         {"99999999999999999999:00", {}},
    };
    for (const auto& [text, minutes] : cases) EXPECT_EQ(BandwidthSchedule::minutesOfDay(text), minutes) << text;
}

TEST(BandwidthScheduleTest, ActiveWindowRule) {
    struct Case {
        const char* what;
        std::vector<Window> windows;
        Date at;
        std::optional<std::size_t> expected;  // index of the active window
    };
    const Case cases[] = {
        {"no windows", {}, local(mon, 12, 0), {}},
        {"day codes in any case", {window({"MON"}, "08:00", "18:00"), window({"Mon"}, {}, {})}, local(mon, 9, 0), 0},
        {"mixed case on another day", {window({"Tue"}, {}, {})}, local(mon, 9, 0), {}},
        {"full day names never match", {window({"monday"}, {}, {})}, local(mon, 9, 0), {}},
        {"empty days never match", {window({}, {}, {})}, local(mon, 9, 0), {}},
        {"from without to: all day", {window({"mon"}, "22:00", {})}, local(mon, 3, 0), 0},
        {"no times: all day", {window({"mon"}, {}, {})}, local(mon, 23, 59), 0},
        {"08-18 at 08:00", {window({"mon"}, "08:00", "18:00")}, local(mon, 8, 0), 0},
        {"08-18 at 17:59:59", {window({"mon"}, "08:00", "18:00")}, local(mon, 17, 59, 59), 0},
        {"08-18 at 18:00", {window({"mon"}, "08:00", "18:00")}, local(mon, 18, 0), {}},
        {"08-18 at 07:59", {window({"mon"}, "08:00", "18:00")}, local(mon, 7, 59), {}},
        {"22-07 at 23:30", {window({"mon"}, "22:00", "07:00")}, local(mon, 23, 30), 0},
        {"22-07 at 06:59", {window({"mon"}, "22:00", "07:00")}, local(mon, 6, 59), 0},
        {"22-07 at 07:00", {window({"mon"}, "22:00", "07:00")}, local(mon, 7, 0), {}},
        {"22-07 at 21:59", {window({"mon"}, "22:00", "07:00")}, local(mon, 21, 59), {}},
        {"22-07 of Monday on Tuesday morning", {window({"mon"}, "22:00", "07:00")}, local(tue, 3, 0), {}},
        {"22-07 of Sunday on Sunday morning", {window({"sun"}, "22:00", "07:00")}, local(sun, 3, 0), 0},
        {"from = to is never active", {window({"mon"}, "10:00", "10:00")}, local(mon, 10, 0), {}},
        {"unreadable time skips to the next window",
         {window({"mon"}, "25:00", "10:00"), window({"mon"}, "08:00", "12:00")},
         local(mon, 9, 0),
         1},
        {"first of two matches wins",
         {window({"mon"}, "08:00", "18:00", 1, 1), window({"mon"}, {}, {}, 2, 2)},
         local(mon, 9, 0),
         0},
        {"unknown codes beside a known one", {window({"xyz", "mon"}, {}, {})}, local(mon, 9, 0), 0},
    };
    for (const auto& c : cases) {
        BandwidthSchedule s{1, c.windows, false};
        auto active = s.activeWindow(c.at);
        if (c.expected) {
            ASSERT_TRUE(active) << c.what;
            EXPECT_EQ(*active, c.windows[*c.expected]) << c.what;
        } else {
            EXPECT_FALSE(active) << c.what;
        }
    }
}

TEST(BandwidthScheduleTest, LimitsInBytesPerSecond) {
    const auto at = local(mon, 12, 0);
    EXPECT_EQ(BandwidthSchedule::unlimited().uploadLimit(at), 0);
    EXPECT_EQ(BandwidthSchedule::unlimited().downloadLimit(at), 0);

    BandwidthSchedule s{1, {window({"mon"}, {}, {}, 2048, 16)}, false};
    EXPECT_EQ(s.uploadLimit(at), 262144);
    EXPECT_EQ(s.downloadLimit(at), 2048);
    EXPECT_EQ(s.uploadLimit(local(tue, 12, 0)), 0);

    for (std::int64_t up : {0, -5}) {
        BandwidthSchedule noUp{1, {window({"mon"}, {}, {}, up, 8)}, false};
        EXPECT_EQ(noUp.uploadLimit(at), 0);
        EXPECT_EQ(noUp.downloadLimit(at), 1024);
    }
    // Far beyond anything the editor writes: saturates instead of overflowing.
    BandwidthSchedule huge{1, {window({"mon"}, {}, {}, INT64_MAX, 1LL << 60)}, false};
    EXPECT_EQ(huge.uploadLimit(at), INT64_MAX / 128 * 128);
    EXPECT_GT(huge.downloadLimit(at), 0);
}

TEST(BandwidthScheduleTest, JsonDocument) {
    auto s = BandwidthSchedule::parse(R"({"schedule_version":3,"metered_pause":true,"extra":1,
        "windows":[{"days":["mon","fri"],"from":"22:00","to":"07:00","up_kbps":512,"down_kbps":-1},
                   {"days":["sun"],"from":null,"up_kbps":0,"down_kbps":8}]})");
    EXPECT_EQ(s.scheduleVersion, 3);
    EXPECT_TRUE(s.meteredPause);
    ASSERT_EQ(s.windows.size(), 2u);
    EXPECT_EQ(s.windows[0], window({"mon", "fri"}, "22:00", "07:00", 512, -1));
    EXPECT_EQ(s.windows[1], window({"sun"}, {}, {}, 0, 8));

    nlohmann::json encoded = s;
    EXPECT_FALSE(encoded["windows"][1].contains("from"));
    EXPECT_FALSE(encoded["windows"][1].contains("to"));
    EXPECT_FALSE(encoded.contains("extra"));
    EXPECT_EQ(BandwidthSchedule::parse(encoded.dump()), s);
    EXPECT_EQ(nlohmann::json(BandwidthSchedule::unlimited()).dump(),
              R"({"metered_pause":false,"schedule_version":1,"windows":[]})");

    const char* bad[] = {
        "",
        "not json",
        "[]",
        R"({"windows":[],"metered_pause":false})",
        R"({"schedule_version":1,"windows":[],"metered_pause":0})",
        R"({"schedule_version":1.5,"windows":[],"metered_pause":false})",
        R"({"schedule_version":"1","windows":[],"metered_pause":false})",
        R"({"schedule_version":1,"windows":{},"metered_pause":false})",
        R"({"schedule_version":1,"windows":[{"days":["mon"],"down_kbps":1}],"metered_pause":false})",
        R"({"schedule_version":1,"windows":[{"days":"mon","up_kbps":1,"down_kbps":1}],"metered_pause":false})",
        R"({"schedule_version":1,"windows":[{"days":[1],"up_kbps":1,"down_kbps":1}],"metered_pause":false})",
        R"({"schedule_version":1,"windows":[{"days":[],"from":7,"up_kbps":1,"down_kbps":1}],"metered_pause":false})",
        R"({"schedule_version":18446744073709551615,"windows":[],"metered_pause":false})",
    };
    for (const char* text : bad) EXPECT_THROW(BandwidthSchedule::parse(text), DecodingError) << text;
}

}  // namespace
