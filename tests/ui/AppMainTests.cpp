// The application object over the real core: window title and content, menus, the executor of queued
// operations registered even when the audit log cannot open (a queued mkdir reaches sshd), domains
// served again at start-up, and the wake order through the in-memory File Provider system.

#include "Platform/Defaults.hpp"
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/Paths.hpp"
#include "Quillmere/AppMain.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereCore/TextObjectJSON.hpp"
#include "QuillmereProtocols/PowerMonitor.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/onboarding/OnboardingFlowView.hpp"
#include "QuillmereUI/mounts/ProfilePanelCoordinator.hpp"
#include "support/InMemoryFileProviderSystem.hpp"
#include "support/TestPaths.hpp"
#include "support/TestSupport.hpp"
#include "ui/QtSupport.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>

#include <fstream>

using namespace qm;
using namespace qm::app;
using qm::test::waitFor;
namespace fs = std::filesystem;

namespace {

qm::test::ScopedHome& home() { return qm::test::programHome(); }

class AppMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        qm::test::qtApp();
        home();
        defaults = platform::Defaults::atPath(home().root() / ("standard-" + UUID::random().uuidString() + ".sqlite"),
                                              "standard-" + UUID::random().uuidString());
        coordinator = std::make_unique<ui::OnboardingCoordinator>(defaults);
    }
    void TearDown() override { fp::FileProviderSystem::setCurrent(nullptr); }

    std::unique_ptr<AppMain> start(QStringList arguments = {}, BundleInfo bundle = {}) {
        AppMain::Options o;
        o.arguments = std::move(arguments);
        o.bundle = std::move(bundle);
        o.coordinator = coordinator.get();
        o.panelItem = o.notifications = o.monitors = o.backgroundRefresh = false;
        return std::make_unique<AppMain>(std::move(o));
    }
    static MainWindow::Content settled(AppMain& a, MainWindow::Content want) {
        waitFor([&] { return a.window()->content() == want; });
        return a.window()->content();
    }
    static Mount mount(const std::string& name, bool enabled) { return qm::test::sampleMount(name, enabled); }

    std::shared_ptr<platform::Defaults> defaults;
    std::unique_ptr<ui::OnboardingCoordinator> coordinator;
};

QStringList texts(QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("--") : a->text());
    return out;
}

}  // namespace

TEST_F(AppMainTest, WindowTitleFromTheBuildStamp) {
    struct Case {
        BundleInfo bundle;
        QString title;
    } cases[] = {
        {{}, "Quillmere [dev]"},
        {{{"QMBuildStamp", std::int64_t{7}}}, "Quillmere [dev]"},
        {{{"QMBuildStamp", std::string("2026.12-a1")}}, "Quillmere [2026.12-a1]"},
    };
    for (const auto& c : cases) {
        auto a = start({AppMain::kSkipOnboarding}, c.bundle);
        EXPECT_EQ(a->window()->windowTitle(), c.title);
        EXPECT_EQ(a->window()->size(), QSize(860, 540));
    }
}

TEST_F(AppMainTest, ContentFollowsTheArgumentAndTheCompletionFlag) {
    using C = MainWindow::Content;
    struct Case {
        bool skip;
        std::optional<bool> stored;
        C content;
    } cases[] = {
        {true, std::nullopt, C::mounts},
        {true, false, C::mounts},
        {false, std::nullopt, C::onboarding},
        {false, false, C::onboarding},
        {false, true, C::mounts},
    };
    for (const auto& c : cases) {
        defaults->remove(ui::OnboardingCoordinator::kCompleteKey);
        if (c.stored) defaults->setBool(ui::OnboardingCoordinator::kCompleteKey, *c.stored);
        auto a = start(c.skip ? QStringList{AppMain::kSkipOnboarding} : QStringList{});
        EXPECT_EQ(settled(*a, c.content), c.content) << c.skip << " " << c.stored.value_or(-1);
        // The argument neither reads nor changes the flag.
        EXPECT_EQ(defaults->boolValue(ui::OnboardingCoordinator::kCompleteKey), c.stored);
        EXPECT_EQ(a->window()->findChild<ui::MountsListView*>() != nullptr, c.content == C::mounts);
        EXPECT_EQ(a->window()->findChild<ui::OnboardingFlowView*>() != nullptr, c.content == C::onboarding);
    }
}

TEST_F(AppMainTest, FinishingAndRestartingOnboardingSwitchTheSameWindow) {
    auto a = start();
    ASSERT_EQ(settled(*a, MainWindow::Content::onboarding), MainWindow::Content::onboarding);
    coordinator->setComplete(true);
    EXPECT_EQ(settled(*a, MainWindow::Content::mounts), MainWindow::Content::mounts);
    coordinator->restart();
    EXPECT_EQ(settled(*a, MainWindow::Content::onboarding), MainWindow::Content::onboarding);
    EXPECT_EQ(coordinator->currentStep(), ui::OnboardingCoordinator::OnboardingStep::welcome);

    // Started with --skip-onboarding, a restart leaves the mounts window.
    auto skipping = start({AppMain::kSkipOnboarding});
    coordinator->restart();
    QApplication::processEvents();
    qm::platform::TaskPool::shared().waitIdle();
    QApplication::processEvents();
    EXPECT_EQ(skipping->window()->content(), MainWindow::Content::mounts);
}

TEST_F(AppMainTest, Menus) {
    auto a = start();
    ASSERT_EQ(settled(*a, MainWindow::Content::onboarding), MainWindow::Content::onboarding);
    auto menus = a->window()->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(texts(menus[0]->menu()),
              (QStringList{"Export Profiles…", "Import Profiles…", "--", "Settings…", "--", "Quit"}));
    EXPECT_EQ(texts(menus[1]->menu()), (QStringList{"About Quillmere", "Check for Updates…"}));
    EXPECT_EQ(menus[0]->menu()->actions()[3]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_TRUE(menus[0]->menu()->actions()[0]->shortcut().isEmpty());

    // The profile commands only raise their flags.
    auto& panels = ui::ProfilePanelCoordinator::shared();
    menus[0]->menu()->actions()[0]->trigger();
    EXPECT_TRUE(panels.showExportPanel());
    EXPECT_FALSE(panels.showImportPanel());
    menus[0]->menu()->actions()[1]->trigger();
    EXPECT_TRUE(panels.showImportPanel());
    panels.setShowExportPanel(false);
    panels.setShowImportPanel(false);

    int settings = 0, updates = 0;
    a->window()->openSettings = [&] { ++settings; };
    a->window()->checkForUpdates = [&] { ++updates; };
    menus[0]->menu()->actions()[3]->trigger();
    menus[1]->menu()->actions()[1]->trigger();
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(updates, 1);
}

TEST_F(AppMainTest, WakeSignalsEveryEnabledMountWithAManagerInOrder) {
    auto system = std::make_shared<fp::InMemoryFileProviderSystem>();
    fp::FileProviderSystem::setCurrent(system);
    MountStore::shared().open();
    for (const auto& m : MountStore::shared().all()) MountStore::shared().deleteMount(m.uuid);
    auto first = mount("First", true), second = mount("Second", true), off = mount("Off", false),
         third = mount("Third", true);
    for (const auto* m : {&first, &second, &off, &third}) MountStore::shared().upsert(*m);
    for (const auto* m : {&first, &off, &third}) system->addDomain(MountRegistrar::domain(*m));  // second: none
    system->failSignal = std::make_exception_ptr(std::runtime_error("ignored"));

    auto a = start({AppMain::kSkipOnboarding});
    QSignalSpy reconnected(a.get(), &AppMain::reconnected);
    std::thread([] { platform::NotificationCenter::defaultCenter().post(qmSystemDidWake); }).join();
    ASSERT_TRUE(waitFor([&] { return reconnected.count() == 1; }));
    const std::vector<std::pair<std::string, std::string>> want = {
        {MountRegistrar::domainIdentifier(first.uuid), fp::kWorkingSetContainerItemIdentifier},
        {MountRegistrar::domainIdentifier(third.uuid), fp::kWorkingSetContainerItemIdentifier}};
    EXPECT_EQ(system->signalled, want);
    for (const auto* m : {&first, &second, &off, &third}) MountStore::shared().deleteMount(m->uuid);

    // No enabled mount: nothing is signalled.
    system->signalled.clear();
    std::thread([] { platform::NotificationCenter::defaultCenter().post(qmSystemDidWake); }).join();
    ASSERT_TRUE(waitFor([&] { return reconnected.count() == 2; }));
    EXPECT_TRUE(system->signalled.empty());
}

TEST_F(AppMainTest, QueuedMkdirReachesTheServerThoughTheAuditLogCannotOpen) {
    auto env = qm::test::serverEnv("sshd");
    const auto dir = fs::path(env["ROOT"]) / ("app-" + UUID::random().uuidString());
    fs::create_directory(dir);
    const passwd* pw = ::getpwnam("qmtest");
    ASSERT_TRUE(pw);
    ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);

    // The storage root holds a folder where audit.db would be.
    qm::test::TempDir support;
    fs::create_directories(support.path() / "Library" / "audit.db");
    qm::test::ScopedEnv root("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", support.path().string());

    MountStore::shared().open();
    Mount m = mount("Server", true);
    m.host = env["HOST"];
    m.port = std::stoll(env["PORT"]);
    m.username = env["USER"];
    MountStore::shared().upsert(m);
    ASSERT_TRUE(CredentialStore::setPassword(env["PASSWORD"], m.uuid));

    auto a = start({AppMain::kSkipOnboarding});
    QSignalSpy ready(a.get(), &AppMain::storesReady);
    ASSERT_TRUE(waitFor([&] { return ready.count() == 1; }));
    EXPECT_FALSE(fs::exists(support.path() / "Library" / "audit.db" / "x"));  // untouched folder

    SyncQueue::shared().enqueue("item-1", SyncQueue::SyncOpType::mkdir,
                                {{"mountUUID", m.uuid.uuidString()}, {"path", (dir / "made-by-retry").string()}});
    SyncEngine::shared().drainOnce(std::chrono::system_clock::now() + std::chrono::seconds(30), SyncQueue::shared());
    EXPECT_TRUE(fs::is_directory(dir / "made-by-retry"));
    EXPECT_TRUE(SyncQueue::shared().dueOps(-1).empty());
    MountStore::shared().deleteMount(m.uuid);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST_F(AppMainTest, AKilledDomainProcessServesAgainAfterStartUp) {
    if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
    qm::test::TempDir remote;
    qm::test::writeFile(remote.path() / "hello.txt", "hi");
    qm::test::ScopedEnv fakeRemote("QM_FAKE_REMOTE", remote.path().string());
    qm::test::ScopedEnv binary("QUILLMERE_FILEPROVIDER_PATH", std::string(qm::test::fakeFileProviderBinary()));
    auto registry = std::make_shared<fp::FuseDomainRegistry>();
    fp::FileProviderSystem::setCurrent(registry);
    fp::Domain d{"com.quillmere.app.fileprovider.domain." + UUID::random().uuidString(), "Killed"};
    registry->addDomain(d);
    const auto mp = registry->find(d.identifier)->mountPoint;
    ASSERT_EQ(qm::test::readFile(mp / "hello.txt"), "hi");

    // The serving process dies (its folder is left dead).
    const pid_t pid = [&] {
        for (auto& e : fs::directory_iterator("/proc")) {
            std::ifstream cmd(e.path() / "cmdline");
            std::string s((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
            if (s.find("fake-fileprovider") != std::string::npos && s.find(d.identifier) != std::string::npos)
                return static_cast<pid_t>(std::stoi(e.path().filename().string()));
        }
        return pid_t{-1};
    }();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !fp::FuseDomainRegistry::sendControl(d.identifier, "ping", 200); }));

    auto a = start({AppMain::kSkipOnboarding});
    QSignalSpy started(a.get(), &AppMain::domainsStarted);
    ASSERT_TRUE(waitFor([&] { return started.count() == 1; }));
    EXPECT_EQ(qm::test::readFile(mp / "hello.txt"), "hi");
    registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
}

// Quit leaves the mounted folders served: their processes are not the application's to end.
TEST_F(AppMainTest, MountedFoldersStayServedAfterTheApplicationEnds) {
    if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
    qm::test::TempDir remote;
    qm::test::writeFile(remote.path() / "hello.txt", "still here");
    qm::test::ScopedEnv fakeRemote("QM_FAKE_REMOTE", remote.path().string());
    qm::test::ScopedEnv binary("QUILLMERE_FILEPROVIDER_PATH", std::string(qm::test::fakeFileProviderBinary()));
    auto registry = std::make_shared<fp::FuseDomainRegistry>();
    fp::FileProviderSystem::setCurrent(registry);
    fp::Domain d{"com.quillmere.app.fileprovider.domain." + UUID::random().uuidString(), "Stays"};
    registry->addDomain(d);
    const auto mp = registry->find(d.identifier)->mountPoint;
    {
        auto a = start({AppMain::kSkipOnboarding});
        QSignalSpy started(a.get(), &AppMain::domainsStarted);
        ASSERT_TRUE(waitFor([&] { return started.count() == 1; }));
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    EXPECT_TRUE(fp::FuseDomainRegistry::sendControl(d.identifier, "ping", 1000));
    EXPECT_EQ(qm::test::readFile(mp / "hello.txt"), "still here");
    registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
}

// A settings file that cannot be read: the application starts with the defaults and says so.
TEST_F(AppMainTest, ACorruptSettingsFileGivesTheDefaultsAndAMessage) {
    qm::test::ScopedHome own;
    fs::create_directories(platform::configHome() / "quillmere");
    qm::test::writeFile(platform::configHome() / "quillmere" / "standard-defaults.sqlite", std::string(4096, 'x'));
    auto a = start({AppMain::kSkipOnboarding});
    ASSERT_TRUE(a->window());
    // The file is read on a worker; the message follows.
    QMessageBox* box = nullptr;
    waitFor([&] { return (box = a->window()->findChild<QMessageBox*>("settingsUnreadable")) != nullptr; });
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith("Could not read the settings")) << box->text().toStdString();
    box->close();
}

// The program as it starts: the first launch of the session shows its window and runs the start-up
// sequence; a second launch hands over to it (its window comes back) and ends without starting
// anything of its own.
TEST_F(AppMainTest, ASecondLaunchRaisesTheFirstWindowAndEnds) {
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    qm::test::TempDir firstRoot;
    qm::test::ScopedEnv firstSupport("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", firstRoot.path().string());
    AppMain::Options o;
    o.arguments = {AppMain::kSkipOnboarding};
    o.coordinator = coordinator.get();
    o.panelItem = o.notifications = o.monitors = o.backgroundRefresh = false;
    auto first = std::make_unique<Launch>(std::move(o));
    QSignalSpy decided(first.get(), &Launch::decided);
    ASSERT_TRUE(waitFor([&] { return decided.count() == 1; }));
    EXPECT_TRUE(decided.at(0).at(0).toBool());
    EXPECT_TRUE(first->app()->window()->isVisible());
    QSignalSpy ready(first->app(), &AppMain::storesReady);
    ASSERT_TRUE(waitFor([&] { return ready.count() == 1; }));
    first->app()->window()->hide();

    qm::test::ScopedHome own;
    qm::test::TempDir secondRoot;
    QProcess second;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", QString::fromStdString(secondRoot.path().string()));
    env.insert("QUILLMERE_FILEPROVIDER_PATH", "/bin/false");
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QString::fromUtf8(qm::test::appBinary()), {AppMain::kSkipOnboarding});
    ASSERT_TRUE(second.waitForStarted(30000));
    // The first instance answers the second one's call while it waits here.
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return first->app()->window()->isVisible(); }));
    // The second launch opened none of the stores the start-up sequence opens.
    EXPECT_FALSE(fs::exists(secondRoot.path() / "Library" / "audit.db"));
    EXPECT_FALSE(fs::exists(secondRoot.path() / "Library" / "sync-queue.db"));
    EXPECT_TRUE(fs::exists(firstRoot.path() / "Library" / "audit.db"));

    first.reset();
    bus.unregisterService(QString::fromLatin1(SingleInstance::kServiceName));
    bus.unregisterObject(QStringLiteral("/"));
}
