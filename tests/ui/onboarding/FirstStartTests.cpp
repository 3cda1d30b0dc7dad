// A first start from empty settings, end to end: the application shows the onboarding, its pages lead
// to the mount wizard, which tests and mounts the real SSH server; the try-it page opens the new
// folder under ~/Quillmere, and "Done" brings up the mounts window. Runs as root with FUSE.

#include "OnboardingTestSupport.hpp"

#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Quillmere/AppMain.hpp"
#include "Quillmere/MainWindow.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/onboarding/ImportWizardModel.hpp"
#include "QuillmereUI/onboarding/ImportWizardView.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "QuillmereUI/kit/QMField.hpp"
#include "QuillmereUI/onboarding/OnboardingFlowView.hpp"
#include "QuillmereUI/onboarding/TryItView.hpp"
#include "support/TestPaths.hpp"

#include <QAbstractButton>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <unistd.h>

namespace qm::ui::test {
namespace {

using Step = OnboardingCoordinator::OnboardingStep;
using Field = MountWizardModel::Field;
namespace fs = std::filesystem;

// Waits up to a minute for the signal (a sign-in under the sanitizers can be slow).
bool waitLong(QSignalSpy& spy) {
    for (int i = 0; spy.isEmpty() && i < 600; ++i) spy.wait(100);
    return !spy.isEmpty();
}

class FirstStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
        home();
        fp::FileProviderSystem::setCurrent(registry);
    }
    void TearDown() override {
        // No served folder outlives the test, whatever happened.
        for (const auto& d : registry->domains()) {
            try {
                registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
            } catch (...) {
            }
        }
        fp::FileProviderSystem::setCurrent(nullptr);
    }

    qm::test::ScopedEnv binary{"QUILLMERE_FILEPROVIDER_PATH", std::string(qm::test::fileProviderBinary())};
    std::shared_ptr<fp::FuseDomainRegistry> registry = std::make_shared<fp::FuseDomainRegistry>();
};

TEST_F(FirstStartTest, OnboardingLeadsToAServedMountAndTheMountsWindow) {
    const auto sshd = qm::test::serverEnv("sshd");
    const std::string name = "First " + UUID::random().uuidString().substr(0, 6);
    OwnCoordinator coordinator;  // nothing stored yet
    app::AppMain::Options options;
    options.coordinator = coordinator.coordinator.get();
    options.panelItem = options.notifications = options.monitors = options.backgroundRefresh = false;
    app::AppMain application(std::move(options));
    auto* window = application.window();
    QSignalSpy content(window, &app::MainWindow::contentChanged);
    window->show();
    ASSERT_TRUE(waitFor(content));
    ASSERT_EQ(window->content(), app::MainWindow::Content::onboarding);
    auto* flow = qobject_cast<OnboardingFlowView*>(window->centralWidget());
    ASSERT_NE(flow, nullptr);

    click(flow->currentPage(), "getStarted");
    click(flow->currentPage(), "continue");
    click(flow->currentPage(), "continue");
    ASSERT_EQ(coordinator->currentStep(), Step::mountWizard);
    auto* wizard = qobject_cast<MountWizardView*>(flow->currentPage());
    ASSERT_NE(wizard, nullptr);

    auto& model = wizard->model();
    // The import card's sheet holds the import view; Esc closes it.
    model.chooseCard("import");
    QPointer<QWidget> sheet = wizard->importSheet();
    ASSERT_NE(sheet, nullptr);
    auto* importView = sheet->findChild<ImportWizardView*>();
    ASSERT_NE(importView, nullptr);
    QSignalSpy scanned(&importView->model(), &ImportWizardModel::scanFinished);
    ASSERT_TRUE(waitFor(scanned));
    QTest::keyClick(sheet, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(sheet.isNull());

    model.chooseCard("sftp");
    for (int i = 0; i < 100 && model.state().wizardStep != 1; ++i) QTest::qWait(20);
    ASSERT_EQ(model.state().wizardStep, 1);
    model.typeDisplayName(QString::fromStdString(name));
    model.typeHost("127.0.0.1");
    model.setField(Field::port, QString::fromStdString(sshd.at("PORT")));
    model.setField(Field::username, QString::fromStdString(sshd.at("USER")));
    model.setField(Field::credential, QString::fromStdString(sshd.at("PASSWORD")));
    model.next();
    QSignalSpy tested(&model, &MountWizardModel::testFinished);
    model.startTest();
    ASSERT_TRUE(waitLong(tested));
    ASSERT_EQ(model.state().testState.kind, MountWizardModel::TestState::Kind::success)
        << model.state().testState.message.toStdString();
    model.continueToOptions();
    QSignalSpy saved(&model, &MountWizardModel::saveFinished);
    model.save(true);  // "Mount Now"
    ASSERT_TRUE(waitLong(saved));
    ASSERT_TRUE(saved[0][0].toBool()) << model.state().saveError.value_or("").toStdString();
    ASSERT_EQ(coordinator->currentStep(), Step::tryIt);

    // The try-it page opens the new mount's folder.
    auto* tryIt = qobject_cast<TryItView*>(flow->currentPage());
    ASSERT_NE(tryIt, nullptr);
    UrlCatcher fileManager({"file"});
    QSignalSpy opened(tryIt, &TryItView::folderOpened);
    click(tryIt, "openInFileManager");
    ASSERT_TRUE(waitFor(opened));
    const fs::path folder = home().root() / "Quillmere" / name;
    EXPECT_EQ(opened[0][0].toString().toStdString(), folder.string());
    EXPECT_TRUE(fp::FuseDomainRegistry::sendControl(
        MountRegistrar::domainIdentifier(MountStore::shared().all().front().uuid), "ping", 2000));

    click(tryIt, "done");
    ASSERT_TRUE(waitFor(content, 2));
    EXPECT_EQ(window->content(), app::MainWindow::Content::mounts);
    EXPECT_TRUE(coordinator->isComplete());
}

// The keyboard alone: a key goes to whatever holds the focus, as on a desktop.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "nothing has the keyboard focus";
    QTest::keyClick(target, key, modifiers);
    settle();
}
void type(const QString& text) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "nothing has the keyboard focus";
    QTest::keyClicks(target, text);
}
QString focused() {
    return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("<none>");
}
// Tab until a control with one of the names has the focus (no more Tabs than a page has controls).
bool tabTo(const QStringList& names) {
    for (int i = 0; i < 40 && !names.contains(focused()); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    return names.contains(focused());
}
// The field whose input has the focus (a labelled field names itself after its label).
QString focusedField() {
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (qobject_cast<QMField*>(w)) return w->objectName();
    }
    return QStringLiteral("<none>");
}
bool tabToField(const QString& name) {
    for (int i = 0; i < 40 && focusedField() != name; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    return focusedField() == name;
}

// The same first start with the keyboard only: each page's main control has the focus when the page
// comes, Tab reaches the rest, and no key is sent to a widget that lacks the focus.
TEST_F(FirstStartTest, KeyboardAloneCompletesTheFirstStart) {
    const auto sshd = qm::test::serverEnv("sshd");
    const QString name = QString::fromStdString("Keys " + UUID::random().uuidString().substr(0, 6));
    // The same server as the other first start: its record would make this one a duplicate.
    MountStore::shared().open();
    for (const auto& m : MountStore::shared().all()) MountStore::shared().deleteMount(m.uuid);
    OwnCoordinator coordinator;
    app::AppMain::Options options;
    options.coordinator = coordinator.coordinator.get();
    options.panelItem = options.notifications = options.monitors = options.backgroundRefresh = false;
    app::AppMain application(std::move(options));
    auto* window = application.window();
    QSignalSpy content(window, &app::MainWindow::contentChanged);
    window->show();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_TRUE(waitFor(content));
    auto* flow = qobject_cast<OnboardingFlowView*>(window->centralWidget());
    ASSERT_NE(flow, nullptr);
    settle();

    // Welcome, permissions, Tailscale: the main button has the focus; Space presses it.
    EXPECT_EQ(focused(), "getStarted");
    press(Qt::Key_Space);
    EXPECT_EQ(coordinator->currentStep(), Step::permissions);
    EXPECT_EQ(focused(), "continue");
    press(Qt::Key_Space);
    ASSERT_EQ(coordinator->currentStep(), Step::tailscale);
    ASSERT_TRUE(tabTo({"continue", "cardContinue"})) << focused().toStdString();
    press(Qt::Key_Space);
    ASSERT_EQ(coordinator->currentStep(), Step::mountWizard);
    auto* wizard = qobject_cast<MountWizardView*>(flow->currentPage());
    ASSERT_NE(wizard, nullptr);
    auto& model = wizard->model();

    // The protocol grid has the focus; Tab walks the cards, Space picks SFTP.
    ASSERT_TRUE(focused().startsWith("card.")) << focused().toStdString();
    ASSERT_TRUE(tabTo({"card.sftp"}));
    press(Qt::Key_Space);
    for (int i = 0; i < 100 && model.state().wizardStep != 1; ++i) QTest::qWait(20);
    ASSERT_EQ(model.state().wizardStep, 1);

    // The details: the host field has the focus; the name field is one Shift+Tab back.
    EXPECT_EQ(focusedField(), "Host");
    press(Qt::Key_Backtab);
    ASSERT_EQ(focusedField(), "Mount Name");
    press(Qt::Key_A, Qt::ControlModifier);
    type(name);
    for (const auto& [field, text] : std::vector<std::pair<QString, QString>>{
             {"Host", "127.0.0.1"},
             {"Port", QString::fromStdString(sshd.at("PORT"))},
             {"Username", QString::fromStdString(sshd.at("USER"))},
             {"Passphrase", QString::fromStdString(sshd.at("PASSWORD"))}}) {
        ASSERT_TRUE(tabToField(field)) << field.toStdString();
        press(Qt::Key_A, Qt::ControlModifier);
        type(text);
    }
    ASSERT_TRUE(tabTo({"next"}));
    press(Qt::Key_Space);
    ASSERT_EQ(model.state().wizardStep, 2);

    // The test page: "Test" has the focus; after a success the keyboard is on the way on.
    EXPECT_EQ(focused(), "test");
    QSignalSpy tested(&model, &MountWizardModel::testFinished);
    press(Qt::Key_Space);
    ASSERT_TRUE(waitLong(tested));
    ASSERT_EQ(model.state().testState.kind, MountWizardModel::TestState::Kind::success)
        << model.state().testState.message.toStdString();
    settle();
    if (model.state().wizardStep == 2) {
        EXPECT_EQ(focused(), "continue");
        press(Qt::Key_Space);
    }
    ASSERT_EQ(model.state().wizardStep, 3);
    EXPECT_EQ(focused(), "mountNow");
    QSignalSpy saved(&model, &MountWizardModel::saveFinished);
    press(Qt::Key_Space);
    ASSERT_TRUE(waitLong(saved));
    ASSERT_TRUE(saved[0][0].toBool()) << model.state().saveError.value_or("").toStdString();
    ASSERT_EQ(coordinator->currentStep(), Step::tryIt);
    settle();

    // The try-it page: "Done" has the focus; Tab reaches "Open in File Manager".
    auto* tryIt = qobject_cast<TryItView*>(flow->currentPage());
    ASSERT_NE(tryIt, nullptr);
    EXPECT_EQ(focused(), "done");
    UrlCatcher fileManager({"file"});
    QSignalSpy opened(tryIt, &TryItView::folderOpened);
    ASSERT_TRUE(tabTo({"openInFileManager"}));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitFor(opened));
    ASSERT_TRUE(tabTo({"done"}));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitFor(content, 2));
    EXPECT_EQ(window->content(), app::MainWindow::Content::mounts);
    EXPECT_TRUE(coordinator->isComplete());

    // The mounts window: the list has the keyboard, and its row reads as the new mount.
    auto* list = window->findChild<QListWidget*>("mountList");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 1 && list->hasFocus(); }))
        << list->count() << " rows; focus on " << focused().toStdString() << "; active "
        << (QApplication::activeWindow() == window);
    EXPECT_TRUE(list->item(0)->data(Qt::AccessibleTextRole).toString().startsWith(name + ", 127.0.0.1:"));
}

}  // namespace
}  // namespace qm::ui::test
