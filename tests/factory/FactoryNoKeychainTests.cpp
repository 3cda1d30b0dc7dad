#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;

// Runs with a session bus address that leads nowhere: every keychain read fails with -50.
TEST(FactoryNoKeychainTest, KeychainFailureIsTheResultAndAbsentSecretIsEmpty) {
    test::ScopedHome home;
    Mount m;
    m.uuid = UUID::random();
    m.protocolType = "smb";
    m.host = "127.0.0.1";
    m.sharePath = "share";
    try {
        MountAdapterFactory::connectedAdapter(m, MountAdapterFactory::EncryptionDecision::disabled());
        ADD_FAILURE() << "built an adapter without reading its secret";
    } catch (const CredentialStore::StoreError& e) {
        EXPECT_EQ(e, CredentialStore::StoreError::readFailed(-50));
    }

    // No stored secret: the empty text. Connecting an SMB adapter sends nothing, so it succeeds here.
    test::ScopedEnv absent("QUILLMERE_TEST_KEYCHAIN_ABSENT_IS_NIL", "1");
    auto adapter = MountAdapterFactory::connectedAdapter(m, MountAdapterFactory::EncryptionDecision::disabled());
    auto smb = std::dynamic_pointer_cast<SMBAdapter>(adapter);
    ASSERT_TRUE(smb);
    EXPECT_EQ(smb->config().password, "");
    adapter->disconnect();
}
