#include "Platform/Defaults.hpp"
#include "QuillmereProtocols/ExponentialBackoffRetry.hpp"
#include "QuillmereProtocols/MountAdvancedSettings.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace std::chrono_literals;

namespace {

const std::string uuid = "6B1F0E52-9C3A-4D7E-8F21-0A5B3C4D5E6F";

TEST(MountAdvancedSettingsTest, ReadsValuesInRangeAndDefaultsTheRest) {
    test::ScopedHome home;
    auto suite = platform::Defaults::suite(MountAdvancedSettings::appGroupSuite);
    auto read = [&] {
        MountAdvancedSettings s(uuid);
        return std::tuple(s.connectionTimeout, s.maxRetries, s.initialBackoffSec);
    };
    EXPECT_EQ(read(), std::tuple(30, 3, 2));

    struct Case {
        const char* key;
        std::int64_t value;
        int expected;
    };
    const Case cases[] = {
        {"connectionTimeout_", 120, 120}, {"connectionTimeout_", 600, 600}, {"connectionTimeout_", 1, 1},
        {"connectionTimeout_", 900, 30},  {"connectionTimeout_", 0, 30},    {"maxRetries_", 0, 0},
        {"maxRetries_", 20, 20},          {"maxRetries_", -1, 3},           {"maxRetries_", 21, 3},
        {"initialBackoffSec_", 0, 0},     {"initialBackoffSec_", 300, 300}, {"initialBackoffSec_", 301, 2},
    };
    for (const auto& c : cases) {
        suite->setInteger(c.key + uuid, c.value);
        MountAdvancedSettings s(uuid);
        const std::string key = c.key;
        const int got = key == "connectionTimeout_" ? s.connectionTimeout
                        : key == "maxRetries_"      ? s.maxRetries
                                                    : s.initialBackoffSec;
        EXPECT_EQ(got, c.expected) << c.key << c.value;
        suite->remove(c.key + uuid);
    }

    // Values of another type read as the defaults.
    suite->setString("connectionTimeout_" + uuid, "120");
    suite->setDouble("maxRetries_" + uuid, 5.0);
    suite->setBool("initialBackoffSec_" + uuid, true);
    EXPECT_EQ(read(), std::tuple(30, 3, 2));

    suite->setInteger("connectionTimeout_" + uuid, 45);
    MountAdvancedSettings s(uuid);
    EXPECT_EQ(s.connectionTimeoutInterval(), 45.0);
    EXPECT_EQ(MountAdvancedSettings(std::nullopt).connectionTimeout, 30);
    EXPECT_EQ(MountAdvancedSettings(uuid, "").connectionTimeout, 30);
    EXPECT_EQ(MountAdvancedSettings(uuid, "another.suite").connectionTimeout, 30);
}

// A clock whose sleeps are recorded and end at once (or at once as cancelled, when the token is).
struct Recorder {
    std::vector<std::chrono::nanoseconds> waits;
    platform::CancellationToken token;
    platform::Clock clock{[] { return Date{}; },
                          [this](std::chrono::nanoseconds d, const platform::CancellationToken& t) {
                              waits.push_back(d);
                              return !t.isCancelled();
                          }};
};

TEST(WithRetryTest, RetriesWithTheBackOffAndKeepsTheLastError) {
    Recorder r;
    int calls = 0;
    const ExponentialBackoff three{1.0, 2.0, 60.0, 3};
    try {
        withRetry(three, [&]() -> int { throw QMAdapterError::serverError(500 + ++calls, "fail"); }, r.token, r.clock);
        ADD_FAILURE();
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::serverError(503, "fail"));  // the third attempt's error
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(r.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s}));

    // Success returns at once, after however many failures of any kind.
    calls = 0;
    r.waits.clear();
    auto v = withRetry(
        ExponentialBackoff::adapterDefault,
        [&] {
            if (++calls < 6) throw std::runtime_error("not yet");
            return std::string("done");
        },
        r.token, r.clock);
    EXPECT_EQ(v, "done");
    EXPECT_EQ(r.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s}));

    // The cap applies; a fractional delay is kept to the nanosecond.
    r.waits.clear();
    calls = 0;
    EXPECT_THROW(withRetry(ExponentialBackoff{0.25, 10.0, 2.0, 4}, [&] { ++calls; throw 1; }, r.token, r.clock), int);
    EXPECT_EQ(r.waits, (std::vector<std::chrono::nanoseconds>{250ms, 2s, 2s}));
}

TEST(WithRetryTest, NoAttemptsAndCancelledWaits) {
    int calls = 0;
    for (int attempts : {0, -1}) {
        try {
            withRetry(ExponentialBackoff{1, 2, 60, attempts}, [&] { return ++calls; });
            ADD_FAILURE();
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e, QMAdapterError::serverError(0, "withRetry exhausted with no error recorded"));
        }
    }
    EXPECT_EQ(calls, 0);

    Recorder r;
    r.token.cancel();
    EXPECT_THROW(withRetry(ExponentialBackoff::adapterDefault, [&]() -> int { ++calls; throw 1; }, r.token, r.clock),
                 CancellationError);
    EXPECT_EQ(calls, 1);

    // One attempt: no wait at all.
    Recorder once;
    EXPECT_THROW(withRetry(ExponentialBackoff{1, 2, 60, 1}, [&]() -> int { throw 7; }, once.token, once.clock), int);
    EXPECT_TRUE(once.waits.empty());
}

}  // namespace
