#include "Platform/ISO8601.hpp"

#include <cstdio>
#include <limits>

namespace qm {
namespace {

using namespace std::chrono;

struct Civil {
    long long y;
    unsigned m, d;
};

// Howard Hinnant's days-from-civil and civil-from-days.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

Civil civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

std::string formatImpl(Date d, bool millis) {
    auto ms = duration_cast<milliseconds>(d.time_since_epoch()).count();
    long long secs = ms / 1000;
    long long frac = ms % 1000;
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    Civil c = civilFromDays(days);
    char buf[40];
    if (millis) {
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", c.y, c.m, c.d, rem / 3600,
                      (rem / 60) % 60, rem % 60, frac);
    } else {
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", c.y, c.m, c.d, rem / 3600,
                      (rem / 60) % 60, rem % 60);
    }
    return buf;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

namespace iso8601 {

std::string format(Date d) { return formatImpl(d, false); }
std::string formatWithMilliseconds(Date d) { return formatImpl(d, true); }

std::optional<Date> parse(std::string_view s) {
    int y, mo, da, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, da) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || da < 1 || da > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    long long offsetSeconds = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        bool neg = s[pos] == '-';
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        std::size_t mpos = pos + 3;
        if (mpos < s.size() && s[mpos] == ':') ++mpos;
        if (!digits(s, mpos, 2, om)) return std::nullopt;
        offsetSeconds = (oh * 3600LL + om * 60LL) * (neg ? -1 : 1);
        pos = mpos + 2;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(da));
    long long secs = days * 86400 + h * 3600LL + mi * 60LL + se - offsetSeconds;
    // A time point counts nanoseconds in 64 bits: about the years 1678 to 2261.
    constexpr long long kLimit = std::numeric_limits<long long>::max() / 1000000000LL - 1;
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return Date(duration_cast<Date::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace iso8601

static constexpr long long kReferenceEpochOffset = 978307200;  // 2001-01-01T00:00:00Z in Unix seconds

double secondsSinceReferenceDate(Date d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
    return static_cast<double>(ns) / 1e9 - static_cast<double>(kReferenceEpochOffset);
}

Date dateFromReferenceSeconds(double s) {
    auto ns = static_cast<long long>((s + static_cast<double>(kReferenceEpochOffset)) * 1e9);
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace qm
