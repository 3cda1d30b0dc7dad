// A first start from empty settings, end to end: the application shows the onboarding, its pages lead
// to the mount wizard, which tests and mounts the real SSH server; the try-it page opens the new
// folder under ~/Quillmere, and "Done" brings up the mounts window. Runs as root with FUSE.

#include "OnboardingTestSupport.hpp"

#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Quillmere/AppMain.hpp"
#include "Quillmere/MainWindow.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/ImportWizardModel.hpp"
#include "QuillmereUI/ImportWizardView.hpp"
#include "QuillmereUI/MountWizardView.hpp"
#include "QuillmereUI/OnboardingFlowView.hpp"
#include "QuillmereUI/TryItView.hpp"
#include "support/TestPaths.hpp"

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

}  // namespace
}  // namespace qm::ui::test
