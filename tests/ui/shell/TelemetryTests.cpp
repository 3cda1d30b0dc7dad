#include "Platform/Log.hpp"
#include "QuillmereTelemetry/TelemetryClient.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using qm::telemetry::TelemetryClient;
using Record = TelemetryClient::EventRecord;

namespace {

struct Case {
    const char* what;
    std::function<void(TelemetryClient&)> track;
    Record expected;
};

}  // namespace

// Each event becomes one flat record, is counted, kept as the last event and logged by name only;
// nothing is delivered anywhere.
TEST(TelemetryClientTest, EventsAreCountedKeptAndLogged) {
    static_assert(!TelemetryClient::isDeliveryConfigured);
    const std::vector<Case> cases = {
        {"launch", [](auto& c) { c.trackAppLaunched("1.2.0", "Debian 12", "x86_64"); },
         {{"event", "app_launched"}, {"app_version", "1.2.0"}, {"os_version", "Debian 12"}, {"arch", "x86_64"}}},
        {"mount", [](auto& c) { c.trackMountAdded("webdav"); }, {{"event", "mount_added"}, {"protocol", "webdav"}}},
        {"no conflicts", [](auto& c) { c.trackConflictDetected(0); }, {{"event", "conflict_detected"}, {"count", "0"}}},
        {"negative", [](auto& c) { c.trackConflictDetected(-3); }, {{"event", "conflict_detected"}, {"count", "-3"}}},
        {"crash", [](auto& c) { c.trackAppCrash("SIGSEGV@0x10"); },
         {{"event", "app_crash"}, {"crash_signature", "SIGSEGV@0x10"}}},
    };

    std::vector<qm::platform::LogRecord> logged;
    qm::platform::setMinimumLogLevel(qm::platform::LogLevel::Debug);
    qm::platform::setLogSinkForTesting([&](const qm::platform::LogRecord& r) { logged.push_back(r); });

    TelemetryClient client;
    EXPECT_EQ(client.deferredEventCount(), 0);
    EXPECT_FALSE(client.lastDeferredEvent());
    std::int64_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.track(client);
        EXPECT_EQ(client.deferredEventCount(), ++count);
        EXPECT_EQ(client.lastDeferredEvent(), c.expected);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().subsystem, "com.quillmere");
        EXPECT_EQ(logged.back().category, "telemetry");
        EXPECT_EQ(logged.back().level, qm::platform::LogLevel::Debug);
        EXPECT_EQ(logged.back().message, "telemetry event deferred (no endpoint): " + c.expected.at("event"));
    }
    qm::platform::setLogSinkForTesting({});

    EXPECT_EQ(TelemetryClient::eventJSON("x", {}), (Record{{"event", "x"}}));
    EXPECT_EQ(TelemetryClient::eventJSON("x", {{"event", "y"}, {"k", "v"}}), (Record{{"event", "y"}, {"k", "v"}}));
}
