// The Tailscale page against a stand-in command-line tool, and the try-it page over the real stores
// and an in-memory File Provider system.

#include "OnboardingTestSupport.hpp"

#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/onboarding/TailscaleDetectView.hpp"
#include "QuillmereUI/onboarding/TryItView.hpp"

#include <QLabel>
#include <QPushButton>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qm::ui::test {
namespace {

namespace fs = std::filesystem;
using Step = OnboardingCoordinator::OnboardingStep;

// A Tailscale installation made of a stand-in tool (and, when asked, a daemon socket that accepts).
struct Installation {
    // The folder is declared before env, whose paths point into it. Until tool() or daemonSocket()
    // is called neither path exists, so a bare Installation stands for a machine without
    // Tailscale.
    qm::test::TempDir dir;
    TailscaleDaemon::Environment env;
    int listener = -1;

    Installation() {
        env.socketPaths = {dir.path() / "tailscaled.sock"};
        env.cliPaths = {dir.path() / "tailscale"};
        // Answers no for every application, so one that really runs on the test machine cannot
        // change the result.
        env.isApplicationRunning = [](const std::string&) { return false; };
        env.socketProbeTimeout = std::chrono::milliseconds(500);
        env.commandTimeout = std::chrono::seconds(5);
    }
    // A listener of -1 means that no socket was opened. The descriptor is closed here, before the
    // members and with them the folder are destroyed.
    ~Installation() {
        if (listener >= 0) close(listener);
    }
    void tool(const std::string& body) {
        qm::test::writeFile(env.cliPaths[0], "#!/bin/sh\n" + body + "\n");
        // The script needs its execute permission, or it could not be started as a command.
        fs::permissions(env.cliPaths[0], fs::perms::owner_all);
    }
    void daemonSocket() {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the structure was zeroed, so the path
        // stays terminated.
        std::strncpy(a.sun_path, env.socketPaths[0].c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Nothing ever calls accept(). A client's connect still succeeds, because the kernel
        // queues up to the backlog for a listening socket.
        ASSERT_EQ(listen(listener, 4), 0);
    }
    std::shared_ptr<TailscaleDaemon> client() { return std::make_shared<TailscaleDaemon>(env); }
};

// A status with `count` peers named host-1 ... (the first one's name is markup).
std::string status(int count) {
    std::string peers;
    for (int i = 1; i <= count; ++i) {
        if (!peers.empty()) peers += ",";
        const std::string name = i == 1 ? "<img src=x>peer-1" : "peer-" + std::to_string(i);
        peers += "\"key" + std::to_string(i) + "\":{\"HostName\":\"" + name + "\",\"TailscaleIPs\":[\"100.64.0." +
                 std::to_string(i) + "\"],\"Online\":" + (i % 2 ? "true" : "false") + "}";
    }
    // The quoted 'JSON' delimiter keeps the shell from expanding anything inside the document.
    return "cat <<'JSON'\n{\"Peer\":{" + peers + "}}\nJSON";
}

class OnboardingPageTest : public MountsUITest {};

// An installation to set up and what the page must show for it. The number in countLine and
// peerLines are separate because the page may list fewer peers than it counts.
struct DetectCase {
    const char* name;
    std::function<void(Installation&)> setUp;
    bool detected;
    QString countLine;  // empty: none shown
    int peerLines;
};

TEST_F(OnboardingPageTest, TailscalePageShowsWhatTheInstallationReports) {
    // Seven peers are counted in full but only five get a line. An empty status still counts as
    // detected, just without a count. In the failing case the tool exits with 1, yet the accepting
    // socket is enough for detection.
    const DetectCase cases[] = {
        {"seven peers", [](Installation& i) { i.tool(status(7)); }, true, "7 peers available", 5},
        {"one peer", [](Installation& i) { i.tool(status(1)); }, true, "1 peer available", 1},
        {"empty status", [](Installation& i) { i.tool("echo '{}'"); }, true, "", 0},
        {"failing status", [](Installation& i) { i.daemonSocket(); i.tool("exit 1"); }, true, "", 0},
        {"nothing installed", [](Installation&) {}, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        c.setUp(installation);
        OwnCoordinator coordinator;
        coordinator->setCurrentStep(Step::tailscale);
        TailscaleDetectView page(*coordinator, nullptr, installation.client());
        // Showing the page starts the detection, so the spy is made first.
        QSignalSpy finished(&page, &TailscaleDetectView::detectionFinished);
        page.show();
        EXPECT_TRUE(page.isLoading());
        EXPECT_NE(page.findChild<QWidget*>("detecting"), nullptr);
        ASSERT_TRUE(waitFor(finished));
        EXPECT_EQ(page.isDetected(), c.detected);
        auto* detected = page.findChild<QWidget*>("detectedCard");
        auto* notRunning = page.findChild<QWidget*>("notRunningCard");
        // One card exists and the other is absent, not merely hidden, so findChild tells the
        // outcome.
        ASSERT_EQ(detected != nullptr, c.detected);
        ASSERT_EQ(notRunning != nullptr, !c.detected);
        if (c.detected) {
            auto* count = page.findChild<QLabel*>("peerCount");
            // A missing label is read as an empty string, which is how the table writes "no count
            // shown".
            EXPECT_EQ(count ? count->text() : QString(), c.countLine);
            auto lines = page.findChildren<QWidget*>("peerLine");
            ASSERT_EQ(static_cast<int>(lines.size()), c.peerLines);
            if (c.peerLines > 0) {
                // The first of the service's list comes first; a peer's name is shown as typed.
                auto* host = lines[0]->findChild<QLabel*>("hostname");
                // Compared with the page's own first peer and not with a fixed name, so the check
                // holds whatever order the service gives its list.
                EXPECT_EQ(host->text(), QString::fromStdString(page.peers()[0].hostname));
                EXPECT_EQ(host->textFormat(), Qt::PlainText);
            }
        } else {
            EXPECT_EQ(notRunning->findChild<QPushButton*>("openTailscale")->text(), "Open Tailscale");
        }
    }
}

TEST_F(OnboardingPageTest, TailscaleButtonsAdvanceAndOpenTheDownloadPage) {
    Installation nothing;
    // Takes the https links in place of a real browser. It lives outside the loop, so it collects
    // what both passes open.
    UrlCatcher browser({"https"});
    // The page has two buttons that lead on: one works even during detection, the other sits on
    // the card that appears when detection has finished.
    for (const char* button : {"continue", "cardContinue"}) {
        OwnCoordinator coordinator;
        coordinator->setCurrentStep(Step::tailscale);
        TailscaleDetectView page(*coordinator, nullptr, nothing.client());
        QSignalSpy finished(&page, &TailscaleDetectView::detectionFinished);
        page.show();
        if (std::string(button) == "continue") {
            // Detection still running: Continue does not wait for it.
            ASSERT_TRUE(page.isLoading());
        } else {
            ASSERT_TRUE(waitFor(finished));
            click(&page, "openTailscale");
            // Opening the download page leaves the user on the Tailscale step.
            EXPECT_EQ(coordinator->currentStep(), Step::tailscale);
        }
        click(&page, button);
        EXPECT_EQ(coordinator->currentStep(), Step::mountWizard) << button;
    }
    // Only the second pass presses the download button, so one link is expected from the two
    // passes.
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0], QUrl("https://tailscale.com/download/linux"));
}

// Presses "Open in File Manager" and gives the folder the page handed over.
QString openedBy(TryItView& page) {
    QSignalSpy opened(&page, &TryItView::folderOpened);
    click(&page, "openInFileManager");
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form. On
    // a timeout the empty string is returned without touching the empty spy.
    EXPECT_TRUE(waitFor(opened));
    return opened.isEmpty() ? QString() : opened[0][0].toString();
}

TEST_F(OnboardingPageTest, TryItOpensTheOldestMountsFolderElseTheHomeFolder) {
    UrlCatcher fileManager({"file"});
    const QString homeFolder = QString::fromStdString(home().root().string());
    OwnCoordinator coordinator;
    {
        TryItView page(*coordinator);
        EXPECT_EQ(openedBy(page), homeFolder) << "no mount";
    }
    auto later = makeMount("Later");
    auto older = makeMount("Older");
    // The older mount is stored second but dated an hour earlier, so a page that picked the first
    // stored record would open the wrong folder.
    older.createdAt = later.createdAt - std::chrono::hours(1);
    store(later);
    {
        TryItView page(*coordinator);
        // A record alone is not enough: until a domain is registered for it there is no mount
        // folder to show, and the page falls back to the home folder.
        EXPECT_EQ(openedBy(page), homeFolder) << "a mount without a domain";
    }
    store(older);
    system->addDomain(MountRegistrar::domain(later));
    system->addDomain(MountRegistrar::domain(older));
    {
        TryItView page(*coordinator);
        // The expected folder comes from the in-memory system itself, as the visible place of the
        // older mount's root item. The check on "/Older" below confirms that it really names that
        // mount.
        const QString expected = QString::fromStdString(system->userVisibleURL(
            MountRegistrar::domainIdentifier(older.uuid), fp::kRootContainerItemIdentifier).string());
        EXPECT_EQ(openedBy(page), expected) << "several mounts";
        EXPECT_TRUE(expected.endsWith("/Older"));
    }
    {
        // A store that cannot open lists nothing: the home folder again.
        qm::test::TempDir blocked;
        qm::test::writeFile(blocked.path() / "data", "a file where a folder should be");
        qm::test::ScopedEnv dataHome("XDG_DATA_HOME", (blocked.path() / "data").string());
        MountStore unopenable;
        // The store is passed in explicitly, so the mounts already stored in the shared one do not
        // count here.
        TryItView page(*coordinator, nullptr, &unopenable);
        EXPECT_EQ(openedBy(page), homeFolder) << "a store that cannot open";
        EXPECT_FALSE(unopenable.isOpen());
    }
    // Lets pending work finish before the handler's list is counted: one folder from each of the
    // four pages above.
    settle();
    // Without a session bus's file manager the desktop's handler got each folder.
    EXPECT_EQ(fileManager.opened.size(), 4);
}

TEST_F(OnboardingPageTest, DoneStoresTheFlagAndKeepsTheStep) {
    OwnCoordinator coordinator;
    coordinator->setCurrentStep(Step::tryIt);
    TryItView page(*coordinator);
    QSignalSpy stored(&page, &TryItView::completionStored);
    // Made after the step was set, so that change is not counted and any signal seen here would
    // come from Done.
    QSignalSpy steps(coordinator.coordinator.get(), &OnboardingCoordinator::currentStepChanged);
    click(&page, "done");
    click(&page, "done");
    // Two presses must give two reports: storing a flag that is already set still completes and is
    // announced.
    ASSERT_TRUE(waitFor(stored, 2));
    EXPECT_TRUE(coordinator->isComplete());
    EXPECT_EQ(coordinator->currentStep(), Step::tryIt);
    EXPECT_EQ(steps.count(), 0);
}

}  // namespace
}  // namespace qm::ui::test
