/*
 * Converts between text dates of the form "Sun, 06 Nov 1994 08:49:37 GMT" and Date time points.
 * Parsing is a single left-to-right pass: small readers each take one piece off the front of a
 * shared string_view, and the first mismatch makes the whole result empty. The zone comes last and
 * must use up the rest of the text; its offset is then subtracted to reach UTC. Formatting goes
 * the other way, always in GMT, with its own English names so the locale plays no part.
 */
#include "Platform/HttpDate.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace qm::httpdate {
namespace {

// Takes at most maxDigits digits and leaves further ones for the next reader. With fewer than
// minDigits, both `s` and `out` stay untouched, so the caller may try something else.
bool readNumber(std::string_view& s, std::size_t minDigits, std::size_t maxDigits, int& out) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) return false;
    s.remove_prefix(n);
    out = v;
    return true;
}

bool readChar(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// Index of a three-letter English name in `names` (any letter case), or -1.
template <std::size_t N>
int readName(std::string_view& s, const std::array<const char*, N>& names) {
    if (s.size() < 3) return -1;
    for (std::size_t i = 0; i < N; ++i) {
        bool same = true;
        for (std::size_t k = 0; k < 3; ++k) {
            // Only the input is lowered, so the entries of `names` must be in lower case.
            if (std::tolower(static_cast<unsigned char>(s[k])) != names[i][k]) same = false;
        }
        if (same) {
            s.remove_prefix(3);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A zone written as GMT, UTC or UT, optionally followed by an offset (GMT+1, GMT+01:00), or a bare
// offset such as +0100. Gives the offset east of UTC in seconds.
std::optional<int> readZone(std::string_view s) {
    bool named = false;
    // UTC has to be tried before UT, its own prefix; otherwise "UTC" would leave a stray "C" and
    // be refused.
    for (const char* z : {"GMT", "UTC", "UT"}) {
        std::string_view zv(z);
        if (s.substr(0, zv.size()) == zv) {
            s.remove_prefix(zv.size());
            named = true;
            break;
        }
    }
    if (s.empty()) return named ? std::optional<int>(0) : std::nullopt;
    int sign = s.front() == '+' ? 1 : s.front() == '-' ? -1 : 0;
    if (sign == 0) return std::nullopt;
    s.remove_prefix(1);
    int hours = 0, minutes = 0;
    // Kept for a second reading: in "+0530" the first read takes only "05", and the leftover "30"
    // shows that the digits form one run. Rereading gives 530, split into 5 hours and 30 minutes,
    // so 19800 seconds.
    std::string_view before = s;
    if (!readNumber(s, 1, 2, hours)) return std::nullopt;
    if (readChar(s, ':')) {
        if (!readNumber(s, 2, 2, minutes)) return std::nullopt;
    } else if (!s.empty()) {
        // +0100: four digits in one run.
        s = before;
        if (!readNumber(s, 4, 4, hours)) return std::nullopt;
        minutes = hours % 100;
        hours /= 100;
    }
    if (!s.empty() || hours > 23 || minutes > 59) return std::nullopt;
    return sign * (hours * 3600 + minutes * 60);
}

}  // namespace

// A Date counts nanoseconds since 1970 in 64 bits, which spans the years 1678 to 2262; a date of a
// year outside kFirstYear..kLastYear (whatever its zone) is unreadable rather than overflowing.
std::optional<Date> parse(std::string_view s) {
    static const std::array<const char*, 7> days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    static const std::array<const char*, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The weekday must be a known name but is not compared with the date.
    if (readName(s, days) < 0 || !readChar(s, ',') || !readChar(s, ' ')) return std::nullopt;
    if (!readNumber(s, 1, 2, day) || !readChar(s, ' ')) return std::nullopt;
    int month = readName(s, months);
    if (month < 0 || !readChar(s, ' ')) return std::nullopt;
    if (!readNumber(s, 4, 4, year) || !readChar(s, ' ')) return std::nullopt;
    if (!readNumber(s, 2, 2, hour) || !readChar(s, ':') || !readNumber(s, 2, 2, minute) || !readChar(s, ':') ||
        !readNumber(s, 2, 2, second) || !readChar(s, ' ')) {
        return std::nullopt;
    }
    auto offset = readZone(s);
    // Second 60 admits a leap second; the sum below carries 23:59:60 into 00:00:00 of the next
    // day.
    if (!offset || hour > 23 || minute > 59 || second > 60 || year < kFirstYear || year > kLastYear) {
        return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month + 1)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses days the month lacks, such as 0 or 31 Feb.
    if (!ymd.ok()) return std::nullopt;
    // An offset east of UTC is subtracted: 10:00:00 +0100 becomes 09:00:00 UTC.
    auto t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - seconds{*offset};
    return time_point_cast<Date::duration>(t);
}

std::string format(Date date) {
    using namespace std::chrono;
    // Starts at Sunday, unlike the table in parse, because c_encoding() numbers Sunday as 0.
    static const std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down rather than toward zero, so half a second before 1970 gives 23:59:59 on 31 Dec
    // 1969 and the time of day is never negative.
    const auto secs = floor<seconds>(date);
    const auto day = floor<std::chrono::days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> time(secs - day);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", days[weekday(day).c_encoding()],
                  static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace qm::httpdate
