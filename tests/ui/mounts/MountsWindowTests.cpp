// The mounts window over the real mount store and sync engine.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"

#include "Platform/Defaults.hpp"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <future>

namespace qm::ui::test {
namespace {

using Step = OnboardingCoordinator::OnboardingStep;

class MountsWindowTest : public MountsUITest {
protected:
    static std::unique_ptr<MountsListView> open() { return openMountsWindow(); }
    static OnboardingCoordinator& coordinator() { return OnboardingCoordinator::shared(); }
    static QString text(QWidget* root, const char* name) {
        auto* label = root->findChild<QLabel*>(name);
        return label ? label->text() : QStringLiteral("<none>");
    }
    static void reload(MountsListView& view) {
        QSignalSpy loaded(&view, &MountsListView::loaded);
        view.reload();
        ASSERT_TRUE(waitFor(loaded));
    }
};

TEST_F(MountsWindowTest, EmptyStoreInvitesToAddAServer) {
    auto view = open();
    auto* empty = view->findChild<QWidget*>("EmptySidebarStateView");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_TRUE(view->findChild<QPushButton*>("addServer")->isVisible());
    EXPECT_EQ(text(view.get(), "mountCount"), "No mounts");
    EXPECT_FALSE(view->findChild<QPushButton*>("pauseAll")->isEnabled());
    EXPECT_TRUE(view->findChild<QWidget*>("placeholder")->isVisible());
    EXPECT_EQ(view->detailView(), nullptr);
    EXPECT_EQ(view->findChild<QWidget*>("settings")->toolTip(), "Quillmere Settings (Ctrl+,)");
    EXPECT_EQ(view->findChild<QWidget*>("addMount")->toolTip(), "Add new mount");
}

// The count reads "1 mount" and "2 mounts"; a removed selection falls back to the placeholder while the
// selection stays, and a reload hands the page the freshly read record.
TEST_F(MountsWindowTest, CountSelectionAndRemovedSelection) {
    auto first = store(makeMount("First"));
    auto view = open();
    EXPECT_EQ(text(view.get(), "mountCount"), "1 mount");
    auto second = store(makeMount("Second"));
    reload(*view);
    EXPECT_EQ(text(view.get(), "mountCount"), "2 mounts");
    ASSERT_EQ(view->rows().size(), 2u);
    EXPECT_EQ(view->rows()[1]->mount().displayName, "Second");

    view->selectMount(second.uuid);
    ASSERT_TRUE(view->detailView());
    EXPECT_EQ(view->detailView()->mount().uuid, second.uuid);
    second.displayName = "Renamed";
    MountStore::shared().upsert(second);
    reload(*view);
    EXPECT_EQ(text(view->detailView(), "name"), "Renamed");

    MountStore::shared().deleteMount(second.uuid);
    reload(*view);
    EXPECT_EQ(view->detailView(), nullptr);
    EXPECT_EQ(view->selectedMountID(), second.uuid);
    EXPECT_TRUE(view->findChild<QWidget*>("placeholder")->isVisible());
}

// Hidden (to the panel) and shown again, the window reads the list afresh.
TEST_F(MountsWindowTest, ShownAgainTheListIsReadAfresh) {
    store(makeMount("First"));
    auto view = open();
    ASSERT_EQ(view->rows().size(), 1u);
    view->hide();
    store(makeMount("Added elsewhere"));
    QSignalSpy loaded(view.get(), &MountsListView::loaded);
    view->show();
    ASSERT_TRUE(waitFor(loaded));
    EXPECT_EQ(text(view.get(), "mountCount"), "2 mounts");
    EXPECT_EQ(view->rows().size(), 2u);
}

// A removal whose domain goes slowly: the list reloads while it runs (the row is rebuilt), and the
// end of the removal still reaches the list, which then no longer shows the mount.
namespace {
class HeldRemovals : public fp::InMemoryFileProviderSystem {
public:
    std::shared_future<void> gate;
    void removeDomain(const fp::Domain& domain, fp::DomainRemovalMode mode) override {
        gate.wait();
        InMemoryFileProviderSystem::removeDomain(domain, mode);
    }
};
}  // namespace

TEST_F(MountsWindowTest, ARowDisconnectedWhileTheListReloadsReportsBack) {
    auto held = std::make_shared<HeldRemovals>();
    std::promise<void> release;
    held->gate = release.get_future().share();
    fp::FileProviderSystem::setCurrent(held);
    Mount m = store(makeMount("Leaving"));
    held->addDomain(MountRegistrar::domain(m));
    auto view = open();
    ASSERT_EQ(view->rows().size(), 1u);
    view->rows()[0]->disconnectMount();
    reload(*view);  // the row that runs the removal is replaced meanwhile
    settle();
    EXPECT_EQ(view->rows().size(), 1u);
    QSignalSpy loaded(view.get(), &MountsListView::loaded);
    release.set_value();
    ASSERT_TRUE(waitFor(loaded));
    EXPECT_FALSE(MountStore::shared().fetchByUUID(m.uuid).has_value());
    EXPECT_TRUE(view->rows().empty());
    EXPECT_EQ(text(view.get(), "mountCount"), "No mounts");
}

// Pause All pauses every listed mount; after a load the label follows what the engine says.
TEST_F(MountsWindowTest, PauseAllAndTheLabelAfterLoads) {
    std::vector<Mount> mounts = {store(makeMount("A")), store(makeMount("B")), store(makeMount("C"))};
    auto view = open();
    auto* button = view->findChild<QPushButton*>("pauseAll");
    EXPECT_EQ(button->text(), "Pause All");
    QSignalSpy paused(view.get(), &MountsListView::pauseAllFinished);
    button->click();
    ASSERT_TRUE(waitFor(paused));
    for (const auto& m : mounts) EXPECT_TRUE(SyncEngine::shared().isPaused(m.uuid.uuidString()));
    EXPECT_EQ(button->text(), "Resume All");
    reload(*view);
    EXPECT_EQ(button->text(), "Resume All");  // still all paused in the engine

    SyncEngine::shared().resumeMount(mounts[1].uuid.uuidString());
    reload(*view);
    EXPECT_EQ(button->text(), "Pause All");
    button->click();
    ASSERT_TRUE(waitFor(paused, 2));
    button->click();
    ASSERT_TRUE(waitFor(paused, 3));
    for (const auto& m : mounts) EXPECT_FALSE(SyncEngine::shared().isPaused(m.uuid.uuidString()));
    EXPECT_EQ(button->text(), "Pause All");
}

// The mount page offers the settings sheet; closing it reloads the list.
TEST_F(MountsWindowTest, SettingsSheetReloadsWhenItCloses) {
    auto m = store(makeMount("Edited"));
    auto view = open();
    view->selectMount(m.uuid);
    EXPECT_TRUE(view->detailView()->findChild<QPushButton*>("edit"));
    view->editMount(m);
    QDialog* sheet = view->settingsSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->size(), QSize(520, 480));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    m.displayName = "Saved name";
    MountStore::shared().upsert(m);
    QSignalSpy loaded(view.get(), &MountsListView::loaded);
    sheet->reject();
    ASSERT_TRUE(waitFor(loaded));
    EXPECT_EQ(text(view->detailView(), "name"), "Saved name");
}

// The add sheet closed by itself (not through the wizard) goes without a reload; the wizard's end (its
// cancel or a save, both moving the step on) closes it with one; the step rests on mountWizard
// afterwards.
TEST_F(MountsWindowTest, AddSheetCancelAndWizardEnd) {
    coordinator().setCurrentStep(Step::welcome);
    auto view = open();
    QSignalSpy loaded(view.get(), &MountsListView::loaded);
    view->openAddMount();
    EXPECT_EQ(coordinator().currentStep(), Step::mountWizard);
    ASSERT_TRUE(view->addSheet());
    auto* wizard = view->addSheet()->findChild<MountWizardView*>();
    ASSERT_TRUE(wizard);
    EXPECT_EQ(view->addSheet()->size(),
              QSize(580, 520).expandedTo(wizard->minimumSizeHint()).expandedTo(wizard->minimumSize()));
    view->addSheet()->reject();
    settle();
    EXPECT_FALSE(view->addSheet());
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_EQ(coordinator().currentStep(), Step::mountWizard);

    for (bool save : {false, true}) {
        view->findChild<QPushButton*>("addServer")->click();
        ASSERT_TRUE(view->addSheet());
        if (save) store(makeMount("From the wizard"));
        coordinator().advance();
        settle();
        EXPECT_FALSE(view->addSheet());
        ASSERT_TRUE(waitFor(loaded, save ? 2 : 1));
        EXPECT_EQ(coordinator().currentStep(), Step::mountWizard);
    }
    EXPECT_EQ(view->mounts().size(), 1u);
}

// Escape with typed details asks first; "Keep Editing" is the default and what a second Escape
// chooses; "Discard" ends the sheet.
TEST_F(MountsWindowTest, EscapeAsksBeforeThrowingTypedDetailsAway) {
    coordinator().setCurrentStep(Step::mountWizard);
    auto view = open();
    MountsListView& list = *view;
    list.openAddMount();
    auto* wizard = list.addSheet()->findChild<MountWizardView*>();
    ASSERT_TRUE(wizard);
    wizard->model().chooseCard("sftp");
    ASSERT_TRUE(QTest::qWaitFor([&] { return wizard->model().state().wizardStep == 1; }, 10000));
    wizard->model().typeHost("nas.local");
    for (const char* answer : {"Escape", "Enter", "Discard"}) {
        SCOPED_TRACE(answer);
        QTest::keyClick(wizard, Qt::Key_Escape);
        QPointer<QMessageBox> box = wizard->discardConfirmation();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "Discard the details you entered?");
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->defaultButton()->text(), "Keep Editing");
        const std::string a = answer;
        if (a == "Discard") {
            for (auto* b : box->buttons())
                if (b->text() == "Discard") b->click();
            EXPECT_TRUE(QTest::qWaitFor([&list] { return !list.addSheet(); }, 10000));
        } else {
            QTest::keyClick(box, a == "Escape" ? Qt::Key_Escape : Qt::Key_Return);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !box || !box->isVisible(); }, 10000));
            QApplication::processEvents();
            ASSERT_TRUE(list.addSheet());
            EXPECT_EQ(wizard->model().state().host, "nas.local");
            EXPECT_EQ(coordinator().currentStep(), Step::mountWizard);
        }
    }
}

// The mounts window's add sheet hosts the wizard; the wizard's Cancel (or Esc) ends the sheet.
TEST_F(MountsWindowTest, TheAddSheetHostsTheWizard) {
    coordinator().setCurrentStep(Step::mountWizard);
    auto view = open();
    MountsListView& list = *view;
    for (bool escape : {false, true}) {
        list.openAddMount();
        ASSERT_TRUE(list.addSheet());
        auto* wizard = list.addSheet()->findChild<MountWizardView*>();
        ASSERT_TRUE(wizard);
        EXPECT_GE(list.addSheet()->width(), wizard->minimumWidth());
        EXPECT_EQ(list.addSheet()->findChildren<QPushButton*>("cancel").size(), 1);
        if (escape)
            QTest::keyClick(wizard, Qt::Key_Escape);
        else
            wizard->findChild<QPushButton*>("cancel")->click();
        EXPECT_TRUE(QTest::qWaitFor([&list] { return !list.addSheet(); }, 10000));
    }
}

// Rows are built as they come into view, so a long list costs the rows on screen only.
TEST_F(MountsWindowTest, RowsAreBuiltAsTheyScrollIntoView) {
    for (int i = 0; i < 60; ++i) store(makeMount("Mount " + std::to_string(i)));
    auto view = open();
    const auto built = view->rows().size();
    EXPECT_GT(built, 0u);
    EXPECT_LT(built, 30u);
    auto* list = view->findChild<QListWidget*>("mountList");
    list->scrollToBottom();
    settle();
    EXPECT_GT(view->rows().size(), built);
    EXPECT_EQ(view->mounts().size(), 60u);
}

}  // namespace
}  // namespace qm::ui::test
