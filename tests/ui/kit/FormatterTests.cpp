/*
 * Pins the exact wording of byte counts, dates and relative dates with tables of inputs and
 * expected texts. Byte counts and dates are given their locale, dates also their time zone, and
 * relative dates a fixed present moment, so the expected texts do not hang on the clock.
 */
#include "QuillmereUI/kit/Formatters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

using namespace std::chrono;
using qm::ui::abbreviatedDateTime;
using qm::ui::abbreviatedRelativeDate;
using qm::ui::fileByteCount;

namespace {

const QLocale english(QLocale::English, QLocale::UnitedStates);

// Units step by 1000 and the unit is chosen after rounding: 999'499 is 999 KB, but 999'500 rounds
// to 1000 KB and so reads 1 MB. KB has no decimals, MB up to one and GB up to two, with trailing
// zeros dropped (2.3 GB). Halves round away from zero, as 1'250'000 gives 1.3 MB. The smallest
// int64 has no positive counterpart, so the sign cannot be handled by simply negating the value.
TEST(Formatters, ByteCountsReadLikeAFileManager) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {1'000'000, "1 MB"},
        {1'250'000, "1.3 MB"},
        {12'345'678, "12.3 MB"},
        {999'960'000, "1 GB"},
        {2'345'678'901, "2.35 GB"},
        {2'300'000'000, "2.3 GB"},
        {5'000'000'000'000, "5 TB"},
        {-1, "-1 byte"},
        {-2'500'000, "-2.5 MB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileByteCount(c.bytes, english).toStdString(), c.text) << c.bytes;
    }
}

TEST(Formatters, ByteCountsFollowTheLocaleSeparator) {
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(fileByteCount(1'250'000, german).toStdString(), "1,3 MB");
    EXPECT_EQ(fileByteCount(12'345, german).toStdString(), "12 KB");
}

TEST(Formatters, DatesAreAbbreviatedWithAShortTime) {
    const auto date = system_clock::time_point(seconds(1'797'460'560));  // 2026-12-16 22:36 UTC
    const QTimeZone utc(QByteArrayLiteral("UTC"));
    const auto text = abbreviatedDateTime(date, english, utc);
    // Date, time and day half are checked apart, which leaves open what joins them and which kind
    // of space stands before PM.
    EXPECT_EQ(text.left(12).toStdString(), "Dec 16, 2026");
    EXPECT_TRUE(text.contains(QStringLiteral("10:36"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("PM"))) << text.toStdString();
    const auto german = abbreviatedDateTime(date, QLocale(QLocale::German, QLocale::Germany), utc);
    EXPECT_TRUE(german.startsWith(QStringLiteral("16. Dez"))) << german.toStdString();
    EXPECT_TRUE(german.contains(QStringLiteral("22:36"))) << german.toStdString();
}

// The largest unit that fits is used and the rest is cut off: 29 days are 4 weeks, 800 days are 2
// years. A negative age lies in the future and reads "in 2 wk.".
TEST(Formatters, RelativeDatesUseAbbreviatedUnits) {
    const auto now = system_clock::time_point(seconds(1'797'460'560));
    const struct {
        seconds ago;
        const char* text;
    } cases[] = {
        {seconds(0), "now"},
        {seconds(12), "12 sec. ago"},
        {minutes(5), "5 min. ago"},
        {hours(3), "3 hr. ago"},
        {hours(24), "1 day ago"},
        {hours(24 * 6), "6 days ago"},
        {hours(24 * 7), "1 wk. ago"},
        {hours(24 * 29), "4 wk. ago"},
        {hours(24 * 120), "4 mo. ago"},
        {hours(24 * 800), "2 yr. ago"},
        {-hours(24 * 14), "in 2 wk."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(abbreviatedRelativeDate(now - c.ago, now).toStdString(), c.text) << c.ago.count();
    }
}

}  // namespace
