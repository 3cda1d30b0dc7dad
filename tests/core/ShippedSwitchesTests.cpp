// The credential store and the storage root as the programs of a build without tests have them
// (compiled here without QM_TEST_HOOKS): the switches through which tests move them elsewhere are
// ignored, so a user's environment cannot point the programs at another store or keyring.

#include "Platform/Paths.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/StorageRoot.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;

#ifdef QM_TEST_HOOKS
#error "these sources must be compiled as a build without tests compiles them"
#endif

TEST(ShippedSwitchesTest, TheTestSwitchesAreIgnored) {
    test::ScopedHome home;
    {
        test::ScopedEnv root("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", (home.root() / "elsewhere").string());
        EXPECT_EQ(quillmereApplicationSupportRoot(), platform::groupContainer());
    }
    // No keyring here (the session bus leads nowhere): its absence stays a failure, never "no password".
    test::ScopedEnv absent("QUILLMERE_TEST_KEYCHAIN_ABSENT_IS_NIL", "1");
    EXPECT_THROW(CredentialStore::passwordOrThrow(UUID::random()), CredentialStore::StoreError);
}
