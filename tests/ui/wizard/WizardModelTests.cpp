// The onboarding step machine, the step indicator's colours, and the mount wizard's rules without
// widgets: cards, name following, when "Next" is allowed, peers and presets, port reading, failure
// texts, the record a save stores and the adapter configuration the factory makes of it.
#include "Platform/Defaults.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereUI/wizard/MountWizardModel.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/wizard/StepIndicator.hpp"
#include "support/TestSupport.hpp"
#include "WizardTestSupport.hpp"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;
using Step = OnboardingCoordinator::OnboardingStep;
using Field = MountWizardModel::Field;
using Kind = MountWizardModel::TestState::Kind;

namespace {

class WizardTest : public ::testing::Test {
protected:
    qm::test::ScopedHome home;
    std::shared_ptr<platform::Defaults> defaults =
        platform::Defaults::atPath(home.root() / "standard.db", "com.quillmere.test.standard");
    OnboardingCoordinator coordinator{defaults};
};

// ---- Onboarding coordinator ----

TEST_F(WizardTest, CoordinatorAdvancesGoesBackAndRestarts) {
    QSignalSpy changed(&coordinator, &OnboardingCoordinator::currentStepChanged);
    EXPECT_FALSE(coordinator.isComplete());
    EXPECT_EQ(coordinator.currentStep(), Step::welcome);

    const Step expected[] = {Step::permissions, Step::tailscale, Step::mountWizard, Step::tryIt, Step::tryIt};
    for (int i = 0; i < 5; ++i) {
        coordinator.advance();
        EXPECT_EQ(coordinator.currentStep(), expected[i]) << i;
        EXPECT_EQ(coordinator.isComplete(), i == 4) << i;
    }
    EXPECT_EQ(changed.count(), 4);  // the fifth call only completes

    coordinator.goBack();
    EXPECT_EQ(coordinator.currentStep(), Step::mountWizard);
    EXPECT_TRUE(coordinator.isComplete());  // going back never clears the flag
    coordinator.setCurrentStep(Step::mountWizard);
    EXPECT_EQ(changed.count(), 5);  // setting the same step notifies nobody

    coordinator.restart();
    EXPECT_FALSE(coordinator.isComplete());
    EXPECT_EQ(coordinator.currentStep(), Step::welcome);
    const int before = changed.count();
    coordinator.goBack();
    coordinator.setComplete(true);
    coordinator.restart();  // already on welcome: the flag clears, nobody is told of a step
    EXPECT_EQ(changed.count(), before);
    EXPECT_FALSE(coordinator.isComplete());
}

TEST_F(WizardTest, CoordinatorFlagLivesInItsStore) {
    auto other = platform::Defaults::atPath(home.root() / "other.db", "com.quillmere.test.other");
    OnboardingCoordinator second(other);
    coordinator.setComplete(true);
    EXPECT_FALSE(second.isComplete());
    // Written by anyone into the same store: the next read sees it.
    other->setBool(OnboardingCoordinator::kCompleteKey, true);
    EXPECT_TRUE(second.isComplete());
    defaults->setBool(OnboardingCoordinator::kCompleteKey, false);
    EXPECT_FALSE(coordinator.isComplete());
}

// ---- Step indicator ----

TEST(StepIndicatorTest, ColoursFollowTheCurrentStep) {
    const QColor accent = QMDesign::accent();
    const QColor dotFaint = withOpacity(QMDesign::textSecondary(), 0.3);
    const QColor lineTint = withOpacity(accent, 0.4);
    const QColor lineGrey = withOpacity(QMDesign::textSecondary(), 0.2);
    const QColor labelGrey = QMDesign::textSecondary();
    struct Case {
        int n, current;
        QColor dot, line, label;
    };
    const Case cases[] = {
        {1, 0, dotFaint, lineGrey, labelGrey},  // nothing passed yet
        {1, 1, accent, lineGrey, accent},       // current
        {1, 2, accent, lineTint, labelGrey},    // passed
        {3, 2, dotFaint, lineGrey, labelGrey},  // upcoming
        {4, 4, accent, lineGrey, accent},       // the last, current
        {4, 5, accent, lineTint, labelGrey},    // beyond the last: all accent, no label
        {3, 5, accent, lineTint, labelGrey},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StepIndicator::dotColour(c.n, c.current), c.dot) << c.n << "/" << c.current;
        EXPECT_EQ(StepIndicator::lineColour(c.n, c.current), c.line) << c.n << "/" << c.current;
        EXPECT_EQ(StepIndicator::labelColour(c.n, c.current), c.label) << c.n << "/" << c.current;
    }
}

TEST(StepIndicatorTest, LabelsRecolourAtOnceAndDotsSettle) {
    StepIndicator empty({}, 1);
    EXPECT_TRUE(empty.labelWidgets().empty());
    StepIndicator one({"Only"}, 1);
    EXPECT_EQ(one.labelWidgets().size(), 1u);

    StepIndicator indicator({"Protocol", "Details", "Test", "Options"}, 1);
    indicator.resize(320, indicator.sizeHint().height());
    indicator.setCurrent(2);
    EXPECT_EQ(indicator.labelWidgets()[1]->palette().color(QPalette::WindowText), QMDesign::accent());
    EXPECT_EQ(indicator.labelWidgets()[0]->palette().color(QPalette::WindowText), QMDesign::textSecondary());
    EXPECT_TRUE(waitUntil([&] { return indicator.shownDotColour(1) == QMDesign::accent(); }, 5000));
    EXPECT_EQ(indicator.shownLineColour(0), StepIndicator::lineColour(1, 2));
}

// ---- Wizard model ----

class WizardModelTest : public WizardTest {
protected:
    MountWizardModel model{coordinator, 0};
    const MountWizardModel::State& s() const { return model.state(); }
    // A card tap, with its short delay passed.
    void tap(const QString& key) {
        model.chooseCard(key);
        EXPECT_TRUE(waitUntil([&] { return s().wizardStep == 1; }, 5000));
    }
};

TEST_F(WizardModelTest, StartsOnTheGridWithSmbAndClampsTheStep) {
    EXPECT_EQ(s().selectedProtocol, "smb");
    EXPECT_EQ(s().port, "445");
    EXPECT_EQ(s().sharePath, "/");
    EXPECT_EQ(s().s3Endpoint, "https://s3.amazonaws.com");
    EXPECT_EQ(s().testState, MountWizardModel::TestState::idle());
    EXPECT_TRUE(s().autoMountOnLogin);
    for (auto [given, clamped] : {std::pair{-5, 0}, {7, 3}, {2, 2}}) {
        MountWizardModel m(coordinator, given);
        EXPECT_EQ(m.state().wizardStep, clamped) << given;
    }
    EXPECT_EQ(MountWizardModel::protocolOptions().size(), 9u);
    EXPECT_EQ(MountWizardModel::s3Presets().size(), 7u);
}

TEST_F(WizardModelTest, CardsSetProtocolPortAndStep) {
    struct Case {
        const char* key;
        const char* effective;
        const char* port;
        const char* name;
    };
    const Case cases[] = {
        {"sftp", "sftp", "22", "SFTP Mount"},      {"webdav", "webdav", "443", "WebDAV Mount"},
        {"s3", "s3", "445", "S3 Mount"},           {"synology", "smb", "445", "SMB Mount"},
        {"qnap", "smb", "445", "SMB Mount"},       {"truenas", "smb", "445", "SMB Mount"},
        {"tailscale", "smb", "445", "SMB Mount"},  {"smb", "smb", "445", "SMB Mount"},
    };
    for (const auto& c : cases) {
        model.back();
        model.setField(Field::port, "1");
        tap(c.key);
        EXPECT_EQ(s().selectedProtocol, c.key);
        EXPECT_EQ(model.effectiveProtocol(), c.effective) << c.key;
        EXPECT_EQ(s().port, c.port) << c.key;
        EXPECT_EQ(model.derivedName(), c.name) << c.key;
    }
    // The Tailscale card follows the protocol chosen on its page.
    model.setTailscaleProtocol("sftp");
    model.back();
    tap("tailscale");
    EXPECT_EQ(s().port, "22");
    // Import opens the sheet and changes nothing else.
    model.back();
    QSignalSpy import(&model, &MountWizardModel::importRequested);
    model.chooseCard("import");
    EXPECT_EQ(import.count(), 1);
    EXPECT_EQ(s().selectedProtocol, "tailscale");
    QTest::qWait(MountWizardModel::kCardDelayMs * 2);
    EXPECT_EQ(s().wizardStep, 0);
}

TEST_F(WizardModelTest, NameFollowsInputUntilTypedAndAgainAfterBackToGrid) {
    tap("smb");
    model.typeHost("nas.local");
    EXPECT_EQ(s().displayName, "nas.local");
    model.typeDisplayName("Home");
    model.typeHost("other");
    EXPECT_EQ(s().displayName, "Home");
    model.back();  // to the grid: the name follows again
    EXPECT_FALSE(s().displayNameWasManuallyEdited);
    tap("webdav");
    model.typeWebdavURL("https://Cloud.Example.com:8443/dav");
    EXPECT_EQ(s().displayName, "Cloud.Example.com");  // the host as typed
    EXPECT_EQ(model.derivedName(), "Cloud.Example.com");
    model.typeWebdavURL("not a url");
    EXPECT_EQ(s().displayName, "not a url");
    EXPECT_EQ(model.derivedName(), "not a url");
    model.back();
    tap("s3");
    model.typeS3Bucket("photos");
    EXPECT_EQ(s().displayName, "photos");
    model.typeDisplayName(" ");
    EXPECT_EQ(model.currentDisplayName(), " ");  // spaces are a name
    model.typeDisplayName("");
    EXPECT_EQ(model.currentDisplayName(), "photos");
}

TEST_F(WizardModelTest, NextNeedsTheProtocolsFields) {
    struct Case {
        const char* card;
        std::function<void(MountWizardModel&)> fill;
        bool enabled;
    };
    auto none = [](MountWizardModel&) {};
    const Case cases[] = {
        {"smb", [](MountWizardModel& m) { m.typeHost(" "); }, true},
        {"smb",
         [](MountWizardModel& m) {
             m.typeHost("h");
             m.setField(Field::sharePath, "");
         },
         false},
        {"smb", none, false},
        {"webdav", [](MountWizardModel& m) { m.typeWebdavURL("not a url"); }, true},
        {"webdav", none, false},
        {"sftp", [](MountWizardModel& m) { m.typeHost("h"); }, false},
        {"sftp",
         [](MountWizardModel& m) {
             m.typeHost("h");
             m.setField(Field::username, "u");
             m.setSftpAuth(MountWizardModel::SFTPAuth::authKey);
         },
         true},
        {"s3",
         [](MountWizardModel& m) {
             m.typeS3Bucket("b");
             m.setField(Field::s3AccessKey, "a");
         },
         false},
        {"s3",
         [](MountWizardModel& m) {
             m.typeS3Bucket("b");
             m.setField(Field::s3AccessKey, "a");
             m.setField(Field::s3SecretVal, "s");
             m.setField(Field::s3Endpoint, "");
         },
         true},
    };
    for (const auto& c : cases) {
        MountWizardModel m(coordinator, 0);
        m.chooseCard(c.card);
        c.fill(m);
        EXPECT_EQ(m.canAdvanceFromDetails(), c.enabled) << c.card;
    }
}

TEST_F(WizardModelTest, PickedPeersAndPresets) {
    tap("smb");
    model.pickPeer("100.64.0.7");
    EXPECT_EQ(s().host, "100.64.0.7");
    EXPECT_EQ(s().displayName, "");  // a picked address does not name the mount
    model.typeHost("edited");
    model.pickPeer("100.64.0.7");  // the same address again changes nothing
    EXPECT_EQ(s().host, "edited");
    model.back();
    tap("webdav");
    model.pickPeer("fd7a:115c:a1e0::1");
    EXPECT_EQ(s().webdavURL, "https://[fd7a:115c:a1e0::1]");
    model.pickPeer("100.64.0.9");
    EXPECT_EQ(s().webdavURL, "https://100.64.0.9");
    model.pickPeer("");
    EXPECT_EQ(s().webdavURL, "https://100.64.0.9");

    model.setField(Field::s3Endpoint, "typed");
    model.chooseS3Preset("r2");
    EXPECT_EQ(s().s3Endpoint, "typed");
    model.chooseS3Preset("minio");
    EXPECT_EQ(s().s3Endpoint, "http://127.0.0.1:9000");

    model.setTailscaleProtocol("webdav");
    model.back();
    tap("tailscale");
    EXPECT_EQ(model.pickerPort(), 443);
}

TEST(WizardRules, PortTexts) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"139", 139}, {"+22", 22}, {"-5", -5}, {"", std::nullopt}, {"+", std::nullopt}, {" 22", std::nullopt},
        {"2a", std::nullopt}, {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"٣", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(MountWizardModel::parsePort(QString::fromUtf8(text)), value) << text;
}

TEST(WizardRules, FailureMessages) {
    auto msg = [](auto e) { return MountWizardModel::testFailureMessage(std::make_exception_ptr(e)).toStdString(); };
    EXPECT_EQ(msg(QMAdapterError::serverError(401, "x")), "Authentication failed (401) — check username and password.");
    EXPECT_EQ(msg(QMAdapterError::serverError(403, "x")), "Authentication failed (403) — check username and password.");
    EXPECT_EQ(msg(QMAdapterError::serverError(404, "x")), "Connected, but the share path was not found (404).");
    EXPECT_EQ(msg(QMAdapterError::serverError(500, "Internal")), "Server error 500: Internal");
    EXPECT_EQ(msg(QMAdapterError::serverError(0, "<b>refused</b>")), "<b>refused</b>");
    EXPECT_EQ(msg(QMAdapterError::serverError(-1, "odd")), "odd");
    EXPECT_EQ(msg(QMAdapterError::timeout(30.9)), "Timed out after 30s — check the host and port.");
    EXPECT_EQ(msg(QMAdapterError::timeout(INFINITY)), "Timed out — check the host and port.");
    EXPECT_EQ(msg(QMAdapterError::timeout(NAN)), "Timed out — check the host and port.");
    EXPECT_EQ(msg(QMAdapterError::timeout(1e300)), "Timed out — check the host and port.");
    EXPECT_EQ(msg(QMAdapterError::notImplemented("x")), "Not supported by this protocol: x");
    EXPECT_EQ(msg(QMAdapterError::localIOError("disk")), "Local error: disk");
    EXPECT_EQ(msg(QMAdapterError::conflict(QMPath(), QMVersion{})), "The server reported a version conflict.");
    EXPECT_EQ(msg(QMAdapterError::unsupportedProtocol("ftp")), "Unsupported protocol: ftp");
    EXPECT_EQ(msg(QMAdapterError::invalidConfiguration("bad")), "Invalid configuration: bad");
    EXPECT_EQ(msg(QMAdapterError::notConnected()), "Could not establish a connection — check the host and port.");
    EXPECT_EQ(msg(std::runtime_error("plain")), "plain");
}

// The record a save stores, per protocol.
TEST_F(WizardModelTest, BuildMountPerProtocol) {
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("synology");
        m.typeHost("nas");
        m.setField(Field::port, "139");
        m.setField(Field::sharePath, "");
        m.setUseTailscale(true);
        m.setAutoMountOnLogin(false);
        const Mount r = m.buildMount();
        EXPECT_EQ(r.protocolType, "smb");
        EXPECT_EQ(r.port, 139);
        EXPECT_EQ(r.sharePath, "/");
        EXPECT_FALSE(r.username);
        EXPECT_TRUE(r.useTailscale);
        EXPECT_FALSE(r.isEnabled);  // "Auto-mount on login" off
        EXPECT_EQ(r.displayName, "nas");
        m.setField(Field::port, "x");
        EXPECT_FALSE(m.buildMount().port);
    }
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("webdav");
        m.typeWebdavURL("http://dav.local/dav");
        m.setField(Field::port, "8080");
        m.setField(Field::username, "u");
        const Mount r = m.buildMount();
        EXPECT_EQ(r.host, "http://dav.local/dav");
        EXPECT_FALSE(r.port);
        EXPECT_EQ(r.sharePath, "/");
        EXPECT_FALSE(r.useTLS);
        EXPECT_EQ(r.username, "u");
    }
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("tailscale");
        m.setTailscaleProtocol("sftp");
        m.typeHost("pi");
        m.setField(Field::port, "nope");
        const Mount r = m.buildMount();
        EXPECT_EQ(r.protocolType, "sftp");
        EXPECT_EQ(r.port, 22);
        EXPECT_TRUE(r.useTailscale);
        EXPECT_TRUE(r.isEnabled);
    }
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("s3");
        m.setField(Field::s3Endpoint, "");
        m.typeS3Bucket("bucket");
        m.setField(Field::s3AccessKey, "AK");
        m.setField(Field::s3Region, "eu-west-3");
        m.setUseTailscale(true);
        const Mount r = m.buildMount();
        EXPECT_EQ(r.host, "s3.amazonaws.com");
        EXPECT_EQ(r.sharePath, "bucket");
        EXPECT_EQ(r.username, "AK");
        EXPECT_FALSE(r.useTailscale);
        EXPECT_EQ(m.buildExtras().s3Region, "eu-west-3");
    }
}

// What the test connects to is what the factory makes of the stored record (with the region and key
// path given beside it).
TEST_F(WizardModelTest, FactoryConfigurationOfTheRecord) {
    auto config = [](MountWizardModel& m) {
        return MountAdapterFactory::configuration(m.buildMount(), "pw", m.buildExtras());
    };
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("smb");
        m.typeHost("nas");
        m.setField(Field::sharePath, "/share");
        m.setField(Field::username, "u");
        for (auto [port, expected] : {std::pair{"139", 139}, {"", 445}, {"4 5", 445}}) {
            m.setField(Field::port, port);
            auto c = std::get<SMBAdapter::Config>(config(m));
            EXPECT_EQ(c.port, expected) << port;
            EXPECT_EQ(c.host, "nas");
            EXPECT_EQ(c.share, "/share");
            EXPECT_EQ(c.domain, "WORKGROUP");
            EXPECT_EQ(c.password, "pw");
            EXPECT_EQ(c.timeout, 30.0);
        }
        for (const char* bad : {"0", "70000", "-1"}) {
            m.setField(Field::port, bad);
            EXPECT_THROW(config(m), QMAdapterError) << bad;
        }
    }
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("sftp");
        m.typeHost("h");
        m.setField(Field::username, "u");
        for (auto [port, expected] : {std::pair{"822", 822}, {"+22", 22}, {"x", 22}}) {
            m.setField(Field::port, port);
            auto c = std::get<SFTPAdapter::Config>(config(m));
            EXPECT_EQ(c.port, expected) << port;
            EXPECT_EQ(std::get<SFTPAdapter::Config::Password>(c.authMethod).password, "pw");
        }
        m.setField(Field::port, "-3");
        EXPECT_THROW(config(m), QMAdapterError);
        m.setField(Field::port, "22");
        m.setSftpAuth(MountWizardModel::SFTPAuth::authKey);
        m.setField(Field::sshKeyPath, "~/.ssh/id_ed25519");
        auto c = std::get<SFTPAdapter::Config>(config(m));
        EXPECT_EQ(std::get<SFTPAdapter::Config::KeyFile>(c.authMethod).path,
                  (home.root() / ".ssh/id_ed25519").string());
    }
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("webdav");
        m.typeWebdavURL("https://dav.example.com/remote.php/dav");
        EXPECT_EQ(std::get<WebDAVAdapter::Config>(config(m)).baseURL, "https://dav.example.com/remote.php/dav/");
        // A password in the URL would be stored in clear with the record: refused.
        m.typeWebdavURL("https://user:secret@dav.example.com/dav");
        try {
            config(m);
            ADD_FAILURE() << "accepted user information";
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::invalidConfiguration);
            EXPECT_EQ(e.text().find("secret"), std::string::npos);
        }
    }
    {
        MountWizardModel m(coordinator, 0);
        m.chooseCard("s3");
        m.typeS3Bucket("b");
        m.setField(Field::s3AccessKey, "AK");
        struct Case {
            const char* endpoint;
            const char* region;
            std::optional<std::string> wantEndpoint;
            const char* wantRegion;
        };
        const Case cases[] = {
            {"", "", std::nullopt, "us-east-1"},
            {"https://s3.amazonaws.com", "eu-central-1", std::nullopt, "eu-central-1"},
            {"http://127.0.0.1:9000", "", "http://127.0.0.1:9000", "us-east-1"},
        };
        for (const auto& c : cases) {
            m.setField(Field::s3Endpoint, c.endpoint);
            m.setField(Field::s3Region, c.region);
            auto s3 = std::get<S3Adapter::Config>(config(m));
            EXPECT_EQ(s3.endpoint, c.wantEndpoint) << c.endpoint;
            EXPECT_EQ(s3.region, c.wantRegion) << c.endpoint;
            EXPECT_EQ(s3.bucket, "b");
            EXPECT_EQ(s3.accessKeyID, "AK");
            EXPECT_EQ(s3.secretAccessKey, "pw");
            EXPECT_FALSE(s3.forcePathStyle);
        }
    }
}

// The region and key path kept with a stored mount reach the factory.
TEST_F(WizardModelTest, StoredExtrasReachTheFactory) {
    Mount m;
    m.uuid = UUID::random();
    m.protocolType = "s3";
    m.sharePath = "b";
    MountAdapterFactory::MountExtras{"ap-south-1", ""}.store(m.uuid);
    EXPECT_EQ(std::get<S3Adapter::Config>(MountAdapterFactory::configuration(m, "")).region, "ap-south-1");
    MountAdapterFactory::MountExtras::remove(m.uuid);
    EXPECT_EQ(std::get<S3Adapter::Config>(MountAdapterFactory::configuration(m, "")).region, "us-east-1");
}

// A success belongs to the details it tested: changed details are tested again; unchanged ones keep
// the outcome and offer the way on.
TEST_F(WizardModelTest, ChangedDetailsForgetTheTestOutcome) {
    tap("smb");
    model.typeHost("127.0.0.1");
    model.setField(Field::port, "1");  // nothing listens there
    model.next();
    EXPECT_EQ(s().wizardStep, 2);
    QSignalSpy finished(&model, &MountWizardModel::testFinished);
    model.startTest();
    EXPECT_EQ(s().testState.kind, Kind::running);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(s().testState.kind, Kind::failure);
    model.back();
    model.next();
    EXPECT_EQ(s().testState.kind, Kind::failure);  // nothing changed
    model.back();
    model.setField(Field::username, "someone");
    model.next();
    EXPECT_EQ(s().testState, MountWizardModel::TestState::idle());
}

// An outcome that comes back after the user went back and changed the details is dropped: it shows
// nothing and never moves the wizard on with details it did not test.
TEST_F(WizardModelTest, ALateTestOutcomeForChangedDetailsIsDropped) {
    tap("smb");
    model.typeHost("127.0.0.1");
    model.setField(Field::port, "1");  // nothing listens there
    model.next();
    QSignalSpy finished(&model, &MountWizardModel::testFinished);
    model.startTest();
    // Both before the outcome can arrive: it is delivered on the GUI thread.
    model.back();
    model.setField(Field::username, "someone");
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(s().wizardStep, 1);
    EXPECT_EQ(s().testState, MountWizardModel::TestState::idle());
}

// A WebDAV URL that carries a password is refused with a message; a user name alone is accepted.
TEST_F(WizardModelTest, AWebDAVURLWithAPasswordIsRefused) {
    tap("webdav");
    const struct {
        const char* url;
        bool refused;
    } cases[] = {
        {"https://user:secret@dav.example.com/dav", true},
        {"https://user:@dav.example.com", true},
        {"http://a:b@[::1]:8080/x", true},
        {"https://user@dav.example.com/dav", false},
        {"https://dav.example.com/dav?x=a:b@c", false},
        {"https://dav.example.com:8443/dav", false},
    };
    for (const auto& c : cases) {
        model.typeWebdavURL(c.url);
        EXPECT_EQ(model.webdavURLProblem().has_value(), c.refused) << c.url;
        EXPECT_EQ(model.canAdvanceFromDetails(), !c.refused) << c.url;
        if (c.refused) EXPECT_EQ(*model.webdavURLProblem(), "Put the password in the Passphrase field.") << c.url;
    }
    model.typeWebdavURL("https://user:secret@dav.example.com/dav");
    model.next();
    EXPECT_EQ(s().wizardStep, 1);
}

// What counts as typed details, which Escape asks about before throwing them away.
TEST_F(WizardModelTest, TypedDetails) {
    EXPECT_FALSE(model.hasTypedDetails());
    tap("sftp");
    EXPECT_FALSE(model.hasTypedDetails());  // a card and its port are no typing
    model.typeHost("nas");
    EXPECT_TRUE(model.hasTypedDetails());
    model.typeHost("");
    EXPECT_FALSE(model.hasTypedDetails());
    model.setField(Field::credential, "x");
    EXPECT_TRUE(model.hasTypedDetails());
}

// Cancel and Back: Cancel advances the coordinator and nothing else; Back clears a save error.
TEST_F(WizardModelTest, CancelAndBack) {
    coordinator.setCurrentStep(Step::mountWizard);
    MountWizardModel m(coordinator, 3);
    m.cancel();
    EXPECT_EQ(coordinator.currentStep(), Step::tryIt);
    m.back();
    EXPECT_EQ(m.state().wizardStep, 2);
    m.editDetails();
    EXPECT_EQ(m.state().wizardStep, 1);
    m.continueToOptions();  // no success to continue from
    EXPECT_EQ(m.state().wizardStep, 1);
}

}  // namespace
