// The panel item's manager with a faked tray host: icon, menu model, Pause All on the real sync
// engine, the Activity panel, the popover and Quit.

#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereUI/shell/MenuBarManager.hpp"
#include "QuillmereUI/mounts/MountsPopoverView.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"
#include "support/TestSupport.hpp"
#include "ui/shell/FakeStatusItem.hpp"
#include "ui/QtSupport.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QSignalSpy>

using namespace qm;
using namespace qm::ui;
using qm::test::waitFor;

namespace {

Mount mount(const std::string& name, bool enabled) { return qm::test::sampleMount(name, enabled); }

class MenuBarTest : public ::testing::Test {
protected:
    // The application object has to exist before the menu and icons are used. The manager takes
    // ownership of the fake item; the raw pointer is kept so that tests can see what the manager
    // gave it and click it.
    void SetUp() override {
        qm::test::qtApp();
        auto owned = std::make_unique<qm::test::FakeStatusItem>();
        item = owned.get();
        bar.setup(std::move(owned));
    }
    void TearDown() override { bar.teardown(); }

    // Separators are written as "--", so one comparison covers the order of the entries and their
    // grouping.
    QStringList texts() {
        QStringList out;
        for (auto* a : item->menu()->actions()) out << (a->isSeparator() ? QStringLiteral("--") : a->text());
        return out;
    }
    // Finds an entry by its exact text and returns null if there is none. The text has to be the
    // current one: the pause entry is called "Resume All" while the mounts are paused.
    QAction* action(const QString& text) {
        for (auto* a : item->menu()->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
    // Sends the signal Qt sends before a menu opens, so the manager reacts as to a real opening
    // while no menu appears on screen.
    void open() { emit item->menu()->aboutToShow(); }

    // Declared before the manager and so destroyed after it: the temporary home outlasts whatever
    // the manager still does while closing.
    qm::test::ScopedHome home;
    MenuBarManager bar;
    qm::test::FakeStatusItem* item = nullptr;
};

}  // namespace

TEST_F(MenuBarTest, IconFollowsWhetherAnyMountIsEnabled) {
    struct Case {
        std::vector<Mount> mounts;
        const char* symbol;
    } cases[] = {
        {{}, MenuBarManager::kWarningSymbol},
        {{mount("a", false), mount("b", false)}, MenuBarManager::kWarningSymbol},
        {{mount("a", false), mount("b", true)}, MenuBarManager::kConnectedSymbol},
    };
    for (const auto& c : cases) {
        bar.updateMountsForPopover(c.mounts);
        EXPECT_EQ(bar.currentSymbol(), c.symbol);
        EXPECT_EQ(item->accessibleName, "Quillmere");
        EXPECT_FALSE(item->icon.isNull());
    }
    // Without an installed item the lists are only stored.
    MenuBarManager bare;
    bare.updateMountsForPopover({mount("a", true)});
    EXPECT_EQ(bare.currentMounts().size(), 1u);
    EXPECT_EQ(bare.currentSymbol(), "");
    EXPECT_EQ(bare.mountMenuItemCount(), 0);
}

TEST_F(MenuBarTest, MenuModel) {
    open();
    EXPECT_EQ(texts(), (QStringList{"Mounts", "--", "Pause All", "Activity…", "Open Quillmere", "--", "Quit"}));
    EXPECT_EQ(action("Quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // The menu is not opened again before the check, so the update itself has to change it. A
    // single "&" in a menu text marks a shortcut letter in Qt, so the name's "&" must be doubled
    // to be shown.
    bar.updateMountsForPopover({mount("One", true), mount("Tom & Jerry", false), mount("Three", true)});
    EXPECT_EQ(texts(), (QStringList{"Mounts", "● One", "● Tom && Jerry", "● Three", "--", "Pause All", "Activity…",
                                    "Open Quillmere", "--", "Quit"}));
    // Entry 0 is the heading and entries 1 to 3 are the mounts; they inform and cannot be chosen.
    for (int i = 0; i <= 3; ++i) EXPECT_FALSE(item->menu()->actions()[i]->isEnabled());
    // The dot's colour is the item's icon.
    auto colourOf = [&](int i) {
        // Samples the middle of a 12 × 12 picture, which lies inside the dot. The two enabled
        // mounts must match and the disabled one must differ.
        return item->menu()->actions()[i]->icon().pixmap(12, 12).toImage().pixelColor(6, 6);
    };
    EXPECT_EQ(colourOf(1), colourOf(3));
    EXPECT_NE(colourOf(1), colourOf(2));
    EXPECT_EQ(bar.mountMenuItemCount(), 3);

    // A shorter list replaces the mount items in the attached menu; opening rebuilds it alike.
    bar.updateMountsForPopover({mount("Only", true)});
    EXPECT_EQ(texts().mid(0, 3), (QStringList{"Mounts", "● Only", "--"}));
    open();
    EXPECT_EQ(texts().mid(0, 3), (QStringList{"Mounts", "● Only", "--"}));
}

TEST_F(MenuBarTest, PauseAllPausesAndResumesEveryListedMountOnTheEngine) {
    const std::vector<std::string> uuids = {UUID::random().uuidString(), UUID::random().uuidString(),
                                            UUID::random().uuidString()};
    bar.setActiveMountUUIDs(uuids);
    std::vector<std::pair<std::string, bool>> order;
    auto engine = SyncEngine::makeForTesting();
    // Stands in for the default route to the shared engine: it notes the order of the calls and
    // passes them to an engine of the test's own.
    bar.setMountPaused = [&](const std::string& u, bool pause) {
        order.emplace_back(u, pause);
        if (pause) {
            engine->pauseMount(u);
        } else {
            engine->resumeMount(u);
        }
    };
    open();
    action("Pause All")->trigger();
    // The state and the entry's text change at once, before the test has waited for the mounts to
    // be handled.
    EXPECT_TRUE(bar.allPaused());
    ASSERT_TRUE(action("Resume All"));
    // The calls need not be done when trigger() returns, so the test waits for their number. They
    // must come in the order of the list that was set.
    ASSERT_TRUE(waitFor([&] { return order.size() == 3; }));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i], std::make_pair(uuids[i], true));
        EXPECT_TRUE(engine->mountQueuesForTesting(uuids[i])->upload.isSuspended);
    }
    action("Resume All")->trigger();
    // The record is not cleared between the rounds: three pauses and three resumes make six.
    ASSERT_TRUE(waitFor([&] { return order.size() == 6; }));
    EXPECT_FALSE(bar.allPaused());
    EXPECT_TRUE(action("Pause All"));
    for (const auto& u : uuids) EXPECT_FALSE(engine->mountQueuesForTesting(u)->upload.isSuspended);
}

TEST_F(MenuBarTest, PauseAllReachesTheSharedEngineByDefault) {
    const auto uuid = UUID::random().uuidString();
    bar.setActiveMountUUIDs({uuid});
    open();
    // The callback is left at its default here, so the finished signal is what tells when the
    // engine has been reached. Its count goes to 1 after pausing and to 2 after resuming.
    QSignalSpy done(&bar, &MenuBarManager::pauseAllFinished);
    action("Pause All")->trigger();
    ASSERT_TRUE(waitFor([&] { return done.count() == 1; }));
    EXPECT_TRUE(SyncEngine::shared().mountQueuesForTesting(uuid)->upload.isSuspended);
    action("Resume All")->trigger();
    ASSERT_TRUE(waitFor([&] { return done.count() == 2; }));
    EXPECT_FALSE(SyncEngine::shared().mountQueuesForTesting(uuid)->upload.isSuspended);
}

TEST_F(MenuBarTest, ActivityTwiceKeepsOnePanel) {
    open();
    action("Activity…")->trigger();
    QPointer<QWidget> first = bar.activityPanel();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Activity");
    action("Activity…")->trigger();
    EXPECT_EQ(bar.activityPanel(), first.data());
    first->close();  // deleted on close
    // Deletion on close happens later, from the event loop, so the pointer is not yet null right
    // after close(). Opening again must then make a new panel.
    ASSERT_TRUE(waitFor([&] { return first.isNull(); }));
    bar.openActivity();
    ASSERT_TRUE(bar.activityPanel());
    // Removed by hand so that no panel is left over at the end of the test.
    delete bar.activityPanel();
}

TEST_F(MenuBarTest, ClickTogglesThePopoverWithTheCurrentMounts) {
    bar.updateMountsForPopover({mount("One", true), mount("Two", false)});
    item->click();
    ASSERT_TRUE(bar.popover()->isVisible());
    EXPECT_EQ(bar.popover()->size(), QSize(320, 400));
    auto* view = bar.popover()->findChild<MountsPopoverView*>();
    ASSERT_TRUE(view);
    // The disabled mount gets a row as well.
    EXPECT_EQ(view->findChildren<QMMountRow*>().size(), 2);
    item->click();
    EXPECT_FALSE(bar.popover()->isVisible());
}

// The question says what happens: the mounted folders are served by processes of their own.
TEST_F(MenuBarTest, QuitSaysTheMountedFoldersStayAvailable) {
    // The box is built but not run, so its texts can be read without a modal dialog holding up the
    // test.
    auto box = MenuBarManager::quitConfirmation();
    EXPECT_EQ(box->text(), "Quit Quillmere?");
    EXPECT_EQ(box->informativeText(), "Mounted folders stay available after Quillmere quits.");
    QStringList buttons;
    for (auto* b : box->buttons()) buttons << b->text();
    // Sorted so that the check does not depend on the order in which the box returns its buttons.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Cancel", "Quit"}));
}

TEST_F(MenuBarTest, QuitAsksOnlyWhileAMountIsEnabled) {
    int asked = 0, ended = 0;
    bool answer = false;
    // Both hooks are replaced: the first would otherwise wait for a person to answer, and the
    // second would end the test process.
    bar.confirmQuit = [&] { ++asked; return answer; };
    bar.terminate = [&] { ++ended; };
    // With no enabled mount the application ends without a question, even though the prepared
    // answer is no. With one enabled the question comes once, and the answer decides: no gives 1
    // asked and 0 ended, yes gives 1 and 1.
    struct Case {
        std::vector<Mount> mounts;
        bool answer;
        int asked, ended;
    } cases[] = {
        {{}, false, 0, 1},
        {{mount("a", false)}, false, 0, 1},
        {{mount("a", false), mount("b", true)}, false, 1, 0},
        {{mount("a", true)}, true, 1, 1},
    };
    for (const auto& c : cases) {
        // Reset for each case, since the hooks keep adding to the same two counters.
        asked = ended = 0;
        answer = c.answer;
        bar.updateMountsForPopover(c.mounts);
        open();
        action("Quit")->trigger();
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(ended, c.ended);
    }
}
