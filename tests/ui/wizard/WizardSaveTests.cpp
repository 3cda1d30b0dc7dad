// Saving from the wizard over the real store and keyring: the duplicate rule, a failing registration,
// the options reaching the record, an empty secret, and a save that outlives its wizard.
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "WizardTestSupport.hpp"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;
namespace fs = std::filesystem;
using Step = OnboardingCoordinator::OnboardingStep;
using Field = MountWizardModel::Field;

namespace {

std::optional<Mount> storedNamed(const std::string& name) {
    MountStore::shared().open();
    for (const auto& m : MountStore::shared().all()) {
        if (m.displayName == name) return m;
    }
    return std::nullopt;
}

TEST_F(WizardSaveTest, DuplicateIsRefusedWithItsTextAndNothingWritten) {
    auto first = smbWizard("dup.local", "/share", "pw");
    first->typeDisplayName("Existing");
    ASSERT_TRUE(save(*first, false));
    EXPECT_EQ(coordinator.currentStep(), Step::tryIt);
    coordinator.setCurrentStep(Step::mountWizard);

    auto second = smbWizard("dup.local", "/share", "other");
    EXPECT_FALSE(save(*second, false));
    EXPECT_EQ(second->state().saveError, "A mount for dup.local/share already exists (Existing).");
    EXPECT_EQ(storedCount(), 1u);
    EXPECT_EQ(coordinator.currentStep(), Step::mountWizard);
    // Back clears the message; the same place under another protocol is no duplicate.
    second->back();
    EXPECT_FALSE(second->state().saveError);
    auto sftp = std::make_unique<MountWizardModel>(coordinator, 0);
    sftp->chooseCard("sftp");
    sftp->typeHost("dup.local");
    EXPECT_TRUE(save(*sftp, false));
}

TEST_F(WizardSaveTest, FailingRegistrationKeepsRecordAndSecret) {
    // The domain registry cannot be written: its folder is taken by a file.
    const auto registry = fp::FuseDomainRegistry::baseDirectory();
    fs::create_directories(registry.parent_path());
    qm::test::writeFile(registry, "not a folder");
    auto m = smbWizard("reg.local", "/share", "secret");
    m->typeDisplayName("Unregistered");
    EXPECT_FALSE(save(*m, true));
    ASSERT_TRUE(m->state().saveError);
    EXPECT_FALSE(m->state().saveError->isEmpty());
    EXPECT_EQ(coordinator.currentStep(), Step::mountWizard);
    auto stored = storedNamed("Unregistered");
    ASSERT_TRUE(stored);
    EXPECT_EQ(CredentialStore::password(stored->uuid), "secret");
    // The next press meets the stored record.
    EXPECT_FALSE(save(*m, true));
    EXPECT_EQ(m->state().saveError, "A mount for reg.local/share already exists (Unregistered).");
    fs::remove(registry);
}

TEST_F(WizardSaveTest, OptionsReachTheRecordAndAnEmptySecretStoresNoItem) {
    struct Case {
        ContentPolicy policy;
        bool autoMount;
        std::vector<SyncRule> rules;
    };
    const Case cases[] = {
        {ContentPolicy::onlineOnly, true, {}},
        {ContentPolicy::downloaded, false, {SyncRule{"/", ContentPolicy::downloaded}}},
        {ContentPolicy::pinned, true, {SyncRule{"/", ContentPolicy::pinned}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const QString host = QStringLiteral("opts%1.local").arg(i++);
        auto m = smbWizard(host, "/share", "");
        m->setContentPolicy(c.policy);
        m->setAutoMountOnLogin(c.autoMount);
        ASSERT_TRUE(save(*m, false));
        auto stored = storedNamed(host.toStdString());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->isEnabled, c.autoMount);
        EXPECT_EQ(MountStore::shared().syncRules(stored->uuid), c.rules);
        EXPECT_FALSE(CredentialStore::password(stored->uuid));
        coordinator.setCurrentStep(Step::mountWizard);
    }
    // S3: the secret key is the secret; the region is kept for the factory.
    auto s3 = std::make_unique<MountWizardModel>(coordinator, 0);
    s3->chooseCard("s3");
    s3->typeS3Bucket("photos");
    s3->setField(Field::s3AccessKey, "AK");
    s3->setField(Field::s3SecretVal, "SK");
    s3->setField(Field::credential, "not this");
    s3->setField(Field::s3Region, "eu-west-3");
    ASSERT_TRUE(save(*s3, false));
    auto stored = storedNamed("photos");
    ASSERT_TRUE(stored);
    EXPECT_EQ(CredentialStore::password(stored->uuid), "SK");
    EXPECT_EQ(MountAdapterFactory::MountExtras::stored(stored->uuid).s3Region, "eu-west-3");
}

// Cancel during a save: the wizard is gone at once, the save still runs to its end and advances.
TEST_F(WizardSaveTest, ASaveOutlivesItsWizard) {
    auto view = std::make_unique<MountWizardView>(coordinator, 3);
    view->model().chooseCard("smb");
    view->model().typeHost("late.local");
    view->model().save(false);
    view->model().cancel();
    EXPECT_EQ(coordinator.currentStep(), Step::tryIt);
    view.reset();
    EXPECT_TRUE(
        waitUntil([this] { return coordinator.isComplete(); }, 30000));  // the save's own advance, on the last step
    EXPECT_TRUE(storedNamed("late.local"));
}

// A wizard closed while its test runs hears nothing of it.
TEST_F(WizardSaveTest, ClosingDuringATest) {
    auto view = std::make_unique<MountWizardView>(coordinator, 0);
    view->model().chooseCard("sftp");
    view->model().typeHost("127.0.0.1");
    view->model().setField(Field::port, "1");
    view->model().setField(Field::username, "u");
    view->model().startTest();
    view.reset();
    // The test runs on the shared pool and posts its answer to the application once done: wait for
    // the pool, then deliver what it posted, which must reach nobody.
    platform::TaskPool::shared().waitIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace
