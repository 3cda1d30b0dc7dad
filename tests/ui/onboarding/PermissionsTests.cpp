// The permissions page over the real checks: fprintd stood in on a private system bus, and the File
// Provider layer's domains, both in memory and in the real registry with a serving stand-in program.

#include "OnboardingTestSupport.hpp"

#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereUI/onboarding/PermissionsView.hpp"
#include "profiles/BusStandIn.hpp"
#include "support/TestPaths.hpp"

#include <QPushButton>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qm::ui::test {
namespace {

using Step = OnboardingCoordinator::OnboardingStep;

class PermissionsTest : public MountsUITest {
protected:
    void SetUp() override {
        MountsUITest::SetUp();
        fprintd.serveOn(service);
        service.start();
    }
    // A shown page whose checks have reported.
    std::unique_ptr<PermissionsView> checkedPage() {
        auto page = std::make_unique<PermissionsView>(*coordinator);
        // The spy is connected before the page is shown, so the signal cannot slip by. Both
        // statuses are read before the event loop runs again, which is why they must still be
        // "checking".
        QSignalSpy finished(page.get(), &PermissionsView::checksFinished);
        page->show();
        EXPECT_EQ(page->fileProviderStatus(), PermissionStatus::checking);
        EXPECT_EQ(page->touchIDStatus(), PermissionStatus::checking);
        EXPECT_TRUE(waitFor(finished));
        return page;
    }

    // Declaration order matters: the service's initializer needs the bus address, and destruction
    // runs backwards, so the coordinator goes first and the bus last.
    qm::test::PrivateBus bus;
    qm::test::BusService service{bus.address()};
    qm::test::FprintdStandIn fprintd;
    OwnCoordinator coordinator;
};

TEST_F(PermissionsTest, RowsShowWhatTheSystemReports) {
    struct Case {
        const char* name;
        bool domain;
        bool enrolled;
        PermissionStatus fileProvider, touchID;
        QString fileProviderSymbol, touchIDSymbol;
    };
    const Case cases[] = {
        // Nothing to grant on this system: no clock waiting for ever, the subtitle says so.
        {"nothing yet", false, false, PermissionStatus::pending, PermissionStatus::denied, "", "xmark.circle.fill"},
        {"a domain and a finger", true, true, PermissionStatus::granted, PermissionStatus::granted,
         "checkmark.circle.fill", "checkmark.circle.fill"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fprintd.configure([&](qm::test::FprintdStandIn& f) {
            f.enrolled = c.enrolled ? std::vector<std::string>{"right-index-finger"} : std::vector<std::string>{};
        });
        // Nothing in the loop takes the domain away again, so a case without a domain has to come
        // before this one.
        if (c.domain) system->addDomain(MountRegistrar::domain(makeMount("Docs")));
        auto page = checkedPage();
        EXPECT_EQ(page->fileProviderStatus(), c.fileProvider);
        EXPECT_EQ(page->touchIDStatus(), c.touchID);
        EXPECT_EQ(page->fileProviderRow()->statusSymbol(), c.fileProviderSymbol);
        EXPECT_EQ(page->touchIDRow()->statusSymbol(), c.touchIDSymbol);
        // Local network access is never tested; no row offers a settings button on this system.
        EXPECT_EQ(page->localNetStatus(), PermissionStatus::pending);
        EXPECT_EQ(page->localNetRow()->statusSymbol(), "");
        EXPECT_EQ(page->localNetRow()->descriptionText(),
                  "Discover servers on your network. Linux grants this without asking.");
        EXPECT_EQ(page->fileProviderRow()->descriptionText(),
                  c.domain ? "Required for mounting files"
                           : "Required for mounting files. Linux grants this without asking.");
        EXPECT_EQ(page->touchIDRow()->descriptionText(), "Unlock credentials without password");
        for (auto* row : {page->fileProviderRow(), page->touchIDRow(), page->localNetRow()}) {
            EXPECT_EQ(row->grantButton(), nullptr);
        }
    }
}

TEST_F(PermissionsTest, ADomainOfTheRealRegistryCountsAsGranted) {
    // Root goes ahead without the device test; another user needs read and write access to the
    // FUSE device, or the test is skipped.
    if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
    qm::test::TempDir remote;
    // Both variables are set before the registry is made. The cleanup object is declared after
    // them and so destroyed before them, which means domains are removed while the folder and the
    // variables still stand.
    qm::test::ScopedEnv fakeRemote{"QM_FAKE_REMOTE", remote.path().string()};
    qm::test::ScopedEnv binary{"QUILLMERE_FILEPROVIDER_PATH", std::string(qm::test::fakeFileProviderBinary())};
    auto registry = std::make_shared<fp::FuseDomainRegistry>();
    fp::FileProviderSystem::setCurrent(registry);
    // Whatever happens, no served folder outlives the test.
    struct Cleanup {
        std::shared_ptr<fp::FuseDomainRegistry> registry;
        ~Cleanup() {
            for (const auto& d : registry->domains()) {
                // An exception leaving a destructor would end the whole test program, and one
                // domain that fails to go must not keep the rest from being removed.
                try {
                    registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
                } catch (...) {
                }
            }
        }
    } cleanup{registry};
    // The baseline: with the registry in place but no mount registered the status is pending, so
    // the later "granted" can be put down to registerMount.
    EXPECT_EQ(checkedPage()->fileProviderStatus(), PermissionStatus::pending);

    auto m = store(makeMount("Served"));
    MountRegistrar::shared().registerMount(m);
    EXPECT_EQ(checkedPage()->fileProviderStatus(), PermissionStatus::granted);
}

// Both checks block until the test lets them go. "Continue" must still move on to the next step,
// and the page is destroyed while its checks are unanswered, so their results arrive with no page
// to take them.
TEST_F(PermissionsTest, ContinueDoesNotWaitAndALateResultReachesNobody) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> answered{0};
    // The closure refers to locals of this test and runs for both checks, so the test may not
    // return until two answers have been counted; the loop near the end waits for that.
    auto held = [&] {
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
        }
        ++answered;
        return true;
    };
    coordinator->setCurrentStep(Step::permissions);
    {
        PermissionsView page(*coordinator, nullptr, PermissionChecks{held, held});
        page.show();
        click(&page, "continue");
        EXPECT_EQ(coordinator->currentStep(), Step::tailscale);
        EXPECT_EQ(page.touchIDStatus(), PermissionStatus::checking);
    }
    {
        // The flag changes under the mutex, so a check that has just found it false cannot miss
        // the wake-up. Two checks may be waiting, hence notify_all.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    while (answered < 2) settle();
    settle();  // the answers land for a page that has gone
}

TEST_F(PermissionsTest, ARowWithAGrantActionOffersItsButton) {
    struct Case {
        PermissionStatus status;
        bool withAction;
        QString button;  // empty: none
    };
    // A button needs both an action and a status that can still be acted on: denied gives "Open
    // Settings", pending gives "Grant Access", while granted and checking give none even with an
    // action.
    const Case cases[] = {
        {PermissionStatus::denied, true, "Open Settings"},  {PermissionStatus::denied, false, ""},
        {PermissionStatus::pending, true, "Grant Access"},  {PermissionStatus::pending, false, ""},
        {PermissionStatus::granted, true, ""},              {PermissionStatus::checking, true, ""},
    };
    for (const auto& c : cases) {
        int runs = 0;
        // Left empty when the case has no action; the row takes that as having nothing to offer.
        std::function<void()> action;
        if (c.withAction) action = [&runs] { ++runs; };
        PermissionRow row("network", Qt::blue, "Title", "Description", c.status, action);
        auto* button = row.grantButton();
        ASSERT_EQ(button != nullptr, !c.button.isEmpty()) << static_cast<int>(c.status) << c.withAction;
        if (!button) continue;
        EXPECT_EQ(button->text(), c.button);
        button->click();
        EXPECT_EQ(runs, 1);
    }
}

}  // namespace
}  // namespace qm::ui::test
