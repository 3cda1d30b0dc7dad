// Saves that store nothing: a mount store that cannot be opened, and no Secret Service to keep the
// password in (this program runs without a keyring).
#include "Platform/Paths.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "WizardTestSupport.hpp"

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;
namespace fs = std::filesystem;
using Step = OnboardingCoordinator::OnboardingStep;

namespace {

// Runs first: the store has not been opened in this process yet.
TEST_F(WizardSaveTest, StoreThatCannotBeOpened) {
    const auto container = platform::groupContainer();
    fs::create_directories(container.parent_path().parent_path());
    qm::test::writeFile(container.parent_path(), "in the way");
    auto m = smbWizard("nas.local", "/share", "");
    EXPECT_FALSE(save(*m, false));
    ASSERT_TRUE(m->state().saveError);
    EXPECT_FALSE(m->state().saveError->isEmpty());
    EXPECT_EQ(coordinator.currentStep(), Step::mountWizard);
    fs::remove(container.parent_path());
}

TEST_F(WizardSaveTest, NoSecretServiceStoresNothing) {
    auto m = smbWizard("nas.local", "/share", "secret");
    EXPECT_FALSE(save(*m, false));
    EXPECT_EQ(m->state().saveError, "Could not store the password in the keyring.");
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_EQ(coordinator.currentStep(), Step::mountWizard);
    // Without a password there is nothing to keep: saved (and no duplicate of the failed try).
    m->setField(MountWizardModel::Field::credential, "");
    EXPECT_TRUE(save(*m, false));
    EXPECT_EQ(storedCount(), 1u);
}

}  // namespace
