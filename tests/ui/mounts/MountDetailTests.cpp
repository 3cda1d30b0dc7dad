// The mount page over the real sync queue, sync engine, mount store and registrar.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTabBar>

namespace qm::ui::test {
namespace {

// Builds the mount page alone, without the list window around it. The page reports to its owner
// through a callback that page() counts in changes, and the static helpers read the overview back
// through label object names made of "value:" and the row title.
class MountDetailTest : public MountsUITest {
protected:
    // The callback captures the fixture, so the page must not outlive it; each test holds the
    // result in a local, which goes first.
    std::unique_ptr<MountDetailView> page(const Mount& m) {
        auto view = std::make_unique<MountDetailView>(m, [this] { ++changes; });
        view->resize(600, 500);
        view->show();
        return view;
    }
    static std::vector<QString> rowLabels(QWidget* page) {
        std::vector<QString> out;
        for (auto* l : page->findChildren<QLabel*>()) {
            // Dropping the six characters of "value:" turns "value:Port" into "Port". isVisibleTo
            // leaves out labels hidden within the page, whether or not the window itself is on
            // screen yet.
            if (l->objectName().startsWith("value:") && l->isVisibleTo(page)) out.push_back(l->objectName().mid(6));
        }
        return out;
    }
    static QString value(QWidget* page, const QString& row) {
        auto* l = page->findChild<QLabel*>("value:" + row);
        // The marker keeps a missing row apart from a row whose value is empty, which the username
        // case below relies on.
        return l ? l->text() : QStringLiteral("<none>");
    }
    int changes = 0;
};

TEST_F(MountDetailTest, OverviewRowsFollowTheRecord) {
    struct Case {
        std::optional<std::int64_t> port;
        std::optional<std::string> username;
        std::vector<QString> rows;
    };
    // An absent port or username has no row, but an empty username still has one: the second case
    // passes "" and expects "Username" in the list. Rows are compared in order, not just as a set.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"Protocol", "Host", "Share / Path", "Auto-mount", "Added"}},
        {2222, "", {"Protocol", "Host", "Port", "Share / Path", "Username", "Auto-mount", "Added"}},
    };
    for (const auto& c : cases) {
        auto m = makeMount("<b>Bold</b>", "sftp", "files.example", c.port, c.username);
        m.isEnabled = false;
        auto view = page(m);
        settle();
        EXPECT_EQ(rowLabels(view.get()), c.rows);
        EXPECT_EQ(value(view.get(), "Protocol"), "SFTP");
        EXPECT_EQ(value(view.get(), "Auto-mount"), "Off");
        if (c.port) {
            EXPECT_EQ(value(view.get(), "Port"), "2222");
        }
        if (c.username) {
            EXPECT_EQ(value(view.get(), "Username"), "");
        }
        auto* name = view->findChild<QLabel*>("name");
        EXPECT_EQ(name->text(), "<b>Bold</b>");
        // text() returns the raw string in either format, so only this check shows that the tags
        // appear as typed instead of turning the name bold.
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        EXPECT_EQ(view->findChild<QLabel*>("subtitle")->text(), "SFTP · files.example");
        EXPECT_FALSE(view->findChild<QWidget*>("tailscaleBadge"));
    }
}

// The cards count the whole queue: due operations (at most 200, waiting ones not) and every dead letter.
TEST_F(MountDetailTest, SyncCardsCountTheQueue) {
    struct Case {
        int due, waiting, dead;
        QString queue, failed;
    };
    // Three due and two waiting show 3, not 5; 205 due show 200.
    const Case cases[] = {{3, 2, 1, "3", "1"}, {205, 0, 0, "200", "0"}};
    auto m = makeMount("Cards");
    for (const auto& c : cases) {
        // The queue outlives a round of the loop. Without this, the dead letter of the first case
        // would still be counted in the second, which expects "0".
        execQueue("DELETE FROM pending_ops; DELETE FROM dead_letter;");
        fillQueue(c.due, c.waiting, c.dead);
        auto view = page(m);
        // The spy has to exist before the tab is selected, or a load that ends early would go
        // uncounted.
        QSignalSpy loaded(view.get(), &MountDetailView::syncStatsLoaded);
        view->selectTab(MountDetailView::sync);
        ASSERT_TRUE(waitFor(loaded));
        EXPECT_EQ(view->findChild<QLabel*>("queueCount")->text(), c.queue);
        EXPECT_EQ(view->findChild<QLabel*>("failedCount")->text(), c.failed);
        // Another mount keeps the tab and reloads the counts.
        view->setMount(makeMount("Other"));
        EXPECT_EQ(view->selectedTab(), MountDetailView::sync);
        // The spy's count is cumulative: one load from selecting the tab, the second from
        // setMount.
        ASSERT_TRUE(waitFor(loaded, 2));
    }
}

TEST_F(MountDetailTest, PauseButtonFollowsTheEngine) {
    auto m = makeMount("Paused");
    auto view = page(m);
    view->selectTab(MountDetailView::sync);
    auto* button = view->findChild<QPushButton*>("pauseSync");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), "Pause Sync");
    QSignalSpy done(view.get(), &MountDetailView::pauseFinished);
    button->click();
    ASSERT_TRUE(waitFor(done));
    // The engine is asked by the mount's UUID text, so the button's label and the engine's state
    // are checked separately.
    EXPECT_TRUE(SyncEngine::shared().isPaused(m.uuid.uuidString()));
    EXPECT_EQ(button->text(), "Resume Sync");
    EXPECT_EQ(changes, 1);
    button->click();
    ASSERT_TRUE(waitFor(done, 2));
    EXPECT_FALSE(SyncEngine::shared().isPaused(m.uuid.uuidString()));
    EXPECT_EQ(button->text(), "Pause Sync");
}

// Reconnect restarts the domain and leaves the record and its rules alone, also when it fails; a failed
// removal adds nothing; the owner hears of it each time.
TEST_F(MountDetailTest, ReconnectKeepsTheRecordAndRules) {
    auto m = store(makeMount("Reconnect"));
    MountRegistrar::shared().registerMount(m);
    const SyncRule rule{"/Pinned", qm::ContentPolicy::pinned};
    MountStore::shared().upsertSyncRule(rule, m.uuid);
    auto view = page(m);
    auto* button = view->findChild<QPushButton*>("reconnect");
    QSignalSpy finished(view.get(), &MountDetailView::reconnectFinished);

    struct Case {
        std::exception_ptr failRemove;
        bool domainAfter;
    };
    // The domain is there after both rounds for different reasons: in the first it was removed and
    // added again, in the second the removal failed and the old one stayed.
    const Case cases[] = {
        {nullptr, true},
        {std::make_exception_ptr(fp::FileProviderError(fp::ErrorCode::serverUnreachable)), true},
    };
    // The spy and changes both run on across the rounds, so each is compared with the number of
    // the round: 1, then 2.
    int round = 0;
    for (const auto& c : cases) {
        system->failRemove = c.failRemove;
        const auto removalsBefore = system->removals.size();
        button->click();
        // Read straight after the click, before the event loop runs again: the button must already
        // be disabled, so that a second click cannot start another reconnect.
        EXPECT_EQ(button->text(), "Reconnecting…");
        EXPECT_FALSE(button->isEnabled());
        ASSERT_TRUE(waitFor(finished, ++round));
        EXPECT_EQ(button->text(), "Reconnect");
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(changes, round);
        EXPECT_EQ(system->hasDomain(MountRegistrar::domainIdentifier(m.uuid)), c.domainAfter);
        // Only a removal that succeeds is expected in the log: one more entry in the first round,
        // none in the second.
        EXPECT_EQ(system->removals.size(), removalsBefore + (c.failRemove ? 0 : 1));
        ASSERT_TRUE(MountStore::shared().fetchByUUID(m.uuid));
        EXPECT_EQ(MountStore::shared().syncRules(m.uuid), std::vector<SyncRule>{rule});
    }
    ASSERT_EQ(system->removals.size(), 1u);
    // The one logged removal must use the mode that preserves unsent user data, since a reconnect
    // is not meant to discard it.
    EXPECT_EQ(system->removals[0].second, fp::DomainRemovalMode::preserveDirtyUserData);
}

TEST_F(MountDetailTest, FilesTabIsAPlaceholder) {
    auto view = page(makeMount("Files"));
    auto* tabs = view->findChild<QTabBar*>("tabs");
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
    // Titles are collected by index, so this fixes the order of the tabs as well as their names.
    EXPECT_EQ(titles, (QStringList{"Overview", "Sync", "Activity", "Files"}));
    view->selectTab(MountDetailView::files);
    EXPECT_EQ(view->findChild<QLabel*>("filesDescription")->text(),
              "File browsing requires an active connection.\nThis feature will be available after mounting.");
}

}  // namespace
}  // namespace qm::ui::test
