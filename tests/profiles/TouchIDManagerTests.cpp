#include "BusStandIn.hpp"
#include "Platform/Biometrics.hpp"
#include "QuillmereCore/TouchIDManager.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace std::chrono_literals;

namespace {

// A context whose answers the test sets, recording the prompts it was asked to show.
struct ScriptedContext : platform::BiometricContext {
    bool available = true;
    Reply reply{true, std::nullopt};
    std::vector<std::string>* prompts;
    explicit ScriptedContext(std::vector<std::string>* p) : prompts(p) {}
    bool canEvaluatePolicy() override { return available; }
    Reply evaluatePolicy(const std::string& reason) override {
        prompts->push_back(reason);
        return reply;
    }
};

struct ManagerWithScript {
    std::vector<std::string> prompts;
    int contexts = 0;
    bool available = true;
    platform::BiometricContext::Reply reply{true, std::nullopt};
    TouchIDManager& manager = TouchIDManager::shared();

    ManagerWithScript() {
        manager.setContextFactory([this] {
            ++contexts;
            auto c = std::make_unique<ScriptedContext>(&prompts);
            c->available = available;
            c->reply = reply;
            return c;
        });
    }
    ~ManagerWithScript() { manager.setContextFactory([] { return platform::makeFprintdContext(); }); }
};

}  // namespace

TEST(TouchIDManagerTest, ReasonTextsAndAnswers) {
    ManagerWithScript s;
    EXPECT_TRUE(s.manager.authorizeMount("Team \"Drive\"", true));
    EXPECT_TRUE(s.manager.authorizeCredentialReveal("nas.local"));
    EXPECT_EQ(s.prompts, (std::vector<std::string>{"Unlock Team \"Drive\" in Quillmere",
                                                   "Reveal credentials for nas.local in Quillmere"}));
    EXPECT_EQ(s.contexts, 2);  // a fresh context per operation

    // No authorisation needed: yes at once, nothing asked, whatever the hardware.
    s.available = false;
    s.prompts.clear();
    s.contexts = 0;
    EXPECT_TRUE(s.manager.authorizeMount("Archive", false));
    EXPECT_EQ(s.contexts, 0);

    // Unavailable biometrics: no without a prompt.
    EXPECT_FALSE(s.manager.isBiometricAvailable());
    EXPECT_FALSE(s.manager.authenticate("Unlock Archive in Quillmere"));
    EXPECT_TRUE(s.prompts.empty());

    // Any error of the check is a no, even with a success flag.
    s.available = true;
    const platform::BiometricContext::Reply replies[] = {
        {false, "cancelled"}, {true, "fallback chosen"}, {false, std::nullopt}};
    for (const auto& r : replies) {
        s.reply = r;
        EXPECT_FALSE(s.manager.authenticate("x"));
    }
    s.reply = {true, std::nullopt};
    EXPECT_TRUE(s.manager.isBiometricAvailable());
    EXPECT_TRUE(s.manager.authenticate("x"));
}

TEST(FprintdContextTest, NoBusMeansNoBiometrics) {
    test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qm-system-bus");
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-session-bus");
    EXPECT_FALSE(TouchIDManager::shared().isBiometricAvailable());
    EXPECT_FALSE(TouchIDManager::shared().authenticate("Unlock X in Quillmere"));
    EXPECT_FALSE(TouchIDManager::shared().authorizeCredentialReveal("h"));
}

class FprintdStandInTest : public ::testing::Test {
protected:
    test::PrivateBus bus;
    test::BusService service{bus.address()};
    test::FprintdStandIn fprintd;
    test::NotificationsStandIn notifications;

    void SetUp() override {
        fprintd.serveOn(service);
        notifications.serveOn(service);
        service.start();
    }

    bool check(std::chrono::milliseconds verifyTimeout = 5s) {
        auto context = platform::makeFprintdContext({verifyTimeout});
        return context->canEvaluatePolicy() && context->evaluatePolicy("Unlock Docs in Quillmere").success;
    }
};

TEST_F(FprintdStandInTest, AMatchingFingerPasses) {
    TouchIDManager::shared().setContextFactory([] { return platform::makeFprintdContext(); });
    EXPECT_TRUE(TouchIDManager::shared().isBiometricAvailable());
    EXPECT_TRUE(TouchIDManager::shared().authorizeMount("Docs", true));
    auto calls = fprintd.callsSoFar();
    // The reader is claimed for the calling user, checked against any finger, then let go.
    std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Claim()", "VerifyStart(any)", "VerifyStop", "Release"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "ListEnrolledFingers()"), calls.end());

    // The reason was shown while the reader waited, and withdrawn afterwards.
    auto shown = notifications.shownSoFar();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].body.find("Unlock Docs in Quillmere"), std::string::npos);
    std::lock_guard lock(notifications.mutex);
    EXPECT_EQ(notifications.closed.size(), 1u);
}

TEST_F(FprintdStandInTest, RetriesUntilTheReaderIsDone) {
    using Script = std::vector<std::pair<std::string, bool>>;
    auto script = [&](Script s) { fprintd.configure([&](test::FprintdStandIn& f) { f.verifyScript = s; }); };
    script({{"verify-retry-scan", false}, {"verify-swipe-too-short", false}, {"verify-match", true}});
    EXPECT_TRUE(check());
    script({{"verify-retry-scan", false}, {"verify-no-match", true}, {"verify-match", true}});
    EXPECT_FALSE(check());
    script({{"verify-disconnected", true}});
    EXPECT_FALSE(check());
}

TEST_F(FprintdStandInTest, NoReaderNoFingerOrNoAnswerIsANo) {
    // The reader never answers: the check ends like a cancelled prompt, and the reader is let go.
    fprintd.configure([](test::FprintdStandIn& f) { f.verifyScript.clear(); });
    EXPECT_FALSE(check(100ms));
    auto calls = fprintd.callsSoFar();
    EXPECT_EQ(calls.back(), "Release");

    fprintd.configure([](test::FprintdStandIn& f) { f.enrolled.clear(); });
    EXPECT_FALSE(check());
    fprintd.configure([](test::FprintdStandIn& f) {
        f.enrolled = {"left-thumb"};
        f.hasDevice = false;
    });
    EXPECT_FALSE(check());
    auto context = platform::makeFprintdContext();
    EXPECT_FALSE(context->evaluatePolicy("x").success);
}
