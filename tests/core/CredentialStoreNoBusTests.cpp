#include "Platform/Log.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;

// Runs with a session bus address that leads nowhere: every keychain call gets -50.

TEST(CredentialStoreNoBusTest, TheTestVariableTurnsOnlyExactlyOneIntoAbsent) {
    struct Case {
        std::optional<std::string> var;
        bool expectThrow;
    };
    for (const Case& c : {Case{"1", false}, Case{std::nullopt, true}, Case{"true", true}, Case{"", true}}) {
        test::ScopedEnv env("QUILLMERE_TEST_KEYCHAIN_ABSENT_IS_NIL", c.var);
        auto m = UUID::random();
        if (c.expectThrow) {
            try {
                CredentialStore::passwordOrThrow(m);
                ADD_FAILURE() << "no error for " << (c.var ? *c.var : "(unset)");
            } catch (const CredentialStore::StoreError& e) {
                EXPECT_EQ(e, CredentialStore::StoreError::readFailed(-50));
            }
        } else {
            EXPECT_EQ(CredentialStore::passwordOrThrow(m), std::nullopt);
        }
        EXPECT_EQ(CredentialStore::password(m), std::nullopt);
        EXPECT_EQ(CredentialStore::vaultKey(m), std::nullopt);
    }
}

TEST(CredentialStoreNoBusTest, FailedWriteIsLoggedWithoutTheSecretAndReported) {
    std::vector<platform::LogRecord> records;
    platform::setLogSinkForTesting([&](const platform::LogRecord& r) { records.push_back(r); });
    auto m = UUID::random();
    EXPECT_FALSE(CredentialStore::setPassword("secret-value", m));
    EXPECT_FALSE(CredentialStore::setVaultKey({1, 2, 3}, m));  // not logged
    platform::setLogSinkForTesting(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "app");
    EXPECT_EQ(records[0].level, platform::LogLevel::Error);
    EXPECT_EQ(records[0].message, "Keychain write failed for mount " + m.uuidString() + ": OSStatus -50");
}
