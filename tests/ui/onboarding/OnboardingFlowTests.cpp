// The onboarding flow over its real pages: which page and header each step shows, the slide
// direction of every kind of step change, and the welcome page's two ways on, with the main window
// following the completion flag.

#include "OnboardingTestSupport.hpp"

#include "Platform/Defaults.hpp"
#include "Quillmere/MainWindow.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "QuillmereUI/onboarding/OnboardingFlowView.hpp"
#include "QuillmereUI/onboarding/PermissionsView.hpp"
#include "QuillmereUI/wizard/StepIndicator.hpp"
#include "QuillmereUI/onboarding/TailscaleDetectView.hpp"
#include "QuillmereUI/onboarding/TryItView.hpp"
#include "QuillmereUI/onboarding/WelcomeView.hpp"

#include <QPushButton>
#include <QTest>

namespace qm::ui::test {
namespace {

using Step = OnboardingCoordinator::OnboardingStep;
using Slide = OnboardingFlowView::Slide;

class OnboardingFlowTest : public MountsUITest {};

// Gives the name that the page's meta-object reports, namespace included. There is no default
// case, so a compiler can warn when a new step is not handled; a value outside the enum gives an
// empty string that matches no page.
const char* pageClass(Step step) {
    switch (step) {
        case Step::welcome: return "qm::ui::WelcomeView";
        case Step::permissions: return "qm::ui::PermissionsView";
        case Step::tailscale: return "qm::ui::TailscaleDetectView";
        case Step::mountWizard: return "qm::ui::MountWizardView";
        case Step::tryIt: return "qm::ui::TryItView";
    }
    return "";
}

// One row of the walk below: an action, and the step and slide it must lead to. The text in what
// labels failures and also marks the row whose slide is left running.
struct Move {
    const char* what;
    std::function<void(OnboardingFlowView&, OnboardingCoordinator&)> act;
    Step step;
    Slide slide;
};

// Has the signature of Move::act, so the table can name it directly wherever Back is pressed.
void pressBack(OnboardingFlowView& flow, OnboardingCoordinator&) { flow.backButton()->click(); }

// The rows form one continuous walk: each starts on the page where the one before ended, so
// adding, removing or moving a row changes what the later ones start from.
TEST_F(OnboardingFlowTest, EveryStepChangeShowsItsPageAndSlidesItsWay) {
    OwnCoordinator coordinator;
    OnboardingFlowView flow(*coordinator);
    // A fixed size gives the stage a real width, so that a page waiting beside it has a clearly
    // positive or negative x.
    flow.resize(860, 540);
    flow.show();
    EXPECT_FALSE(flow.headerShown());
    EXPECT_STREQ(flow.currentPage()->metaObject()->className(), pageClass(Step::welcome));
    auto* stage = flow.findChild<QWidget*>("onboardingStage");
    ASSERT_NE(stage, nullptr);

    // Only Back slides in from the leading side. The restart goes from the Tailscale step to the
    // earlier welcome step and still comes from the trailing side, so the direction follows the
    // kind of change and not the order of the steps.
    const Move moves[] = {
        {"Get Started", [](auto& f, auto&) { click(f.currentPage(), "getStarted"); }, Step::permissions,
         Slide::fromTrailing},
        {"Back to welcome", pressBack, Step::welcome, Slide::fromLeading},
        {"Get Started again", [](auto& f, auto&) { click(f.currentPage(), "getStarted"); }, Step::permissions,
         Slide::fromTrailing},
        {"permissions Continue", [](auto& f, auto&) { click(f.currentPage(), "continue"); }, Step::tailscale,
         Slide::fromTrailing},
        {"the step set from outside", [](auto&, auto& c) { c.setCurrentStep(Step::tryIt); }, Step::tryIt,
         Slide::fromTrailing},
        {"Back from try-it", pressBack, Step::mountWizard, Slide::fromLeading},
        {"the wizard's advance", [](auto&, auto& c) { c.advance(); }, Step::tryIt, Slide::fromTrailing},
        {"first of two quick Backs", pressBack, Step::mountWizard, Slide::fromLeading},
        {"second of two quick Backs", pressBack, Step::tailscale, Slide::fromLeading},
        {"restart from outside", [](auto&, auto& c) { c.restart(); }, Step::welcome, Slide::fromTrailing},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.what);
        // A new spy for each row starts at zero. The count is checked right after the action
        // without waiting, so the page must change within the call and exactly once.
        QSignalSpy changed(&flow, &OnboardingFlowView::pageChanged);
        m.act(flow, *coordinator);
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(coordinator->currentStep(), m.step);
        EXPECT_EQ(flow.lastSlide(), m.slide);
        QWidget* page = flow.currentPage();
        EXPECT_STREQ(page->metaObject()->className(), pageClass(m.step));
        // The new page starts outside the stage, on the side it comes from, and moves in.
        ASSERT_TRUE(flow.isSliding());
        // Each pair of conditions is compared as a whole, so a page that already stands at x = 0
        // fails whichever side was expected.
        EXPECT_EQ(page->x() > 0, m.slide == Slide::fromTrailing) << page->x();
        EXPECT_EQ(page->x() < 0, m.slide == Slide::fromLeading) << page->x();
        EXPECT_EQ(flow.headerShown(), m.step != Step::welcome);
        // The indicator takes the step's own enum value, although the labels checked at the end
        // leave the welcome page out.
        EXPECT_EQ(flow.indicator()->current(), static_cast<int>(m.step));
        // The walk comes to the wizard twice by Back, and both times it must stand at its first
        // step.
        if (m.step == Step::mountWizard) {
            EXPECT_EQ(static_cast<MountWizardView*>(page)->model().state().wizardStep, 0);
        }
        // The first of two quick Backs is still sliding when the second comes, which ends it first.
        if (std::string(m.what).find("first of two") != std::string::npos) continue;
        // Ends the animation at once instead of waiting for it. The page must then lie exactly on
        // the stage, and settle() runs before the leftover pages are counted.
        flow.finishSlide();
        EXPECT_EQ(page->pos(), QPoint(0, 0));
        settle();
        // Only the current page is left once the slide ended.
        EXPECT_EQ(stage->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly), QList<QWidget*>{page});
    }
    EXPECT_EQ(flow.indicator()->labels(), (QStringList{"Permissions", "Tailscale", "Add Mount", "Try It"}));
}

TEST_F(OnboardingFlowTest, SkipStoresBothKeysKeepsThePageAndTheWindowShowsTheMounts) {
    OwnCoordinator coordinator;
    // A value left in the standard suite by earlier code would satisfy the check at the end
    // without Skip having written anything.
    platform::Defaults::standard()->remove(WelcomeView::kSkippedKey);
    app::MainWindow window(QStringLiteral("test"), false, *coordinator);
    QSignalSpy content(&window, &app::MainWindow::contentChanged);
    // The window does not show its content on construction; the first signal tells that it has
    // chosen between onboarding and the mounts.
    ASSERT_TRUE(waitFor(content));
    ASSERT_EQ(window.content(), app::MainWindow::Content::onboarding);
    auto* flow = qobject_cast<OnboardingFlowView*>(window.centralWidget());
    ASSERT_NE(flow, nullptr);
    // A QPointer turns null if the page is deleted, which matters because Skip makes the window
    // replace its content.
    QPointer<WelcomeView> welcome = qobject_cast<WelcomeView*>(flow->currentPage());
    ASSERT_NE(welcome, nullptr);

    click(welcome, "skipOnboarding");
    // The spy still holds the first signal, so a count of 2 means one further switch, from
    // onboarding to the mounts.
    ASSERT_TRUE(waitFor(content, 2));
    EXPECT_EQ(window.content(), app::MainWindow::Content::mounts);
    // Skip completes onboarding without moving through the steps.
    EXPECT_EQ(coordinator->currentStep(), Step::welcome);
    // Read back through fresh suites: the flag in the coordinator's, the note in the standard one.
    EXPECT_EQ(platform::Defaults::suite(coordinator.suite->name())->boolValue(OnboardingCoordinator::kCompleteKey),
              std::optional<bool>(true));
    // The note follows the flag in the same write job; the window may have switched just before it.
    for (int i = 0; i < 100 && !platform::Defaults::standard()->contains(WelcomeView::kSkippedKey); ++i)
        QTest::qWait(20);
    EXPECT_EQ(platform::Defaults::standard()->boolValue(WelcomeView::kSkippedKey), std::optional<bool>(true));
    // The completion flag must go to the coordinator's own suite only, not to the standard one as
    // well.
    EXPECT_FALSE(platform::Defaults::standard()->contains(OnboardingCoordinator::kCompleteKey));
}

// The flow stands alone here, without a main window to replace it when the flag is stored, so the
// welcome page remains usable after Skip.
TEST_F(OnboardingFlowTest, SkipLeavesTheWelcomePageAndGetStartedStillAdvances) {
    OwnCoordinator coordinator;
    OnboardingFlowView flow(*coordinator);
    flow.show();
    auto* welcome = qobject_cast<WelcomeView*>(flow.currentPage());
    QSignalSpy stored(welcome, &WelcomeView::skipStored);
    click(welcome, "skipOnboarding");
    ASSERT_TRUE(waitFor(stored));
    EXPECT_EQ(flow.currentPage(), welcome);
    click(welcome, "getStarted");
    EXPECT_EQ(coordinator->currentStep(), Step::permissions);
    // Moving on after a skip does not take the completion flag back.
    EXPECT_TRUE(coordinator->isComplete());
}

// In the first-start window a stray Escape does nothing to the wizard, typed or not.
TEST_F(OnboardingFlowTest, EscapeInTheFirstStartWizardDoesNothing) {
    OwnCoordinator coordinator;
    OnboardingFlowView flow(*coordinator);
    flow.resize(860, 540);
    flow.show();
    coordinator->setCurrentStep(Step::mountWizard);
    // Escape is sent to a wizard that is at rest, not to one still sliding in.
    flow.finishSlide();
    auto* wizard = qobject_cast<MountWizardView*>(flow.currentPage());
    ASSERT_NE(wizard, nullptr);
    // The first pass leaves the form untouched and the second types a host, since typed input is
    // what could bring up a discard question. Both passes must end the same way.
    for (bool typed : {false, true}) {
        if (typed) wizard->model().typeHost("nas.local");
        QTest::keyClick(wizard, Qt::Key_Escape);
        settle();
        EXPECT_EQ(coordinator->currentStep(), Step::mountWizard) << typed;
        EXPECT_EQ(wizard->discardConfirmation(), nullptr) << typed;
        EXPECT_EQ(flow.currentPage(), wizard) << typed;
    }
    // The typed host survives the key press, so Escape does not clear the form either.
    EXPECT_EQ(wizard->model().state().host, "nas.local");
}

}  // namespace
}  // namespace qm::ui::test
