#include "Platform/Log.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace qm;

namespace {
int shell(const std::string& cmd) { return std::system(cmd.c_str()); }
}  // namespace

TEST(CredentialStoreTest, AbsentItemsReadAsNothing) {
    auto m = UUID::random();
    EXPECT_EQ(CredentialStore::passwordOrThrow(m), std::nullopt);
    EXPECT_EQ(CredentialStore::password(m), std::nullopt);
    EXPECT_EQ(CredentialStore::vaultKey(m), std::nullopt);
    CredentialStore::deletePassword(m);  // silent
    CredentialStore::deleteVaultKey(m);
}

TEST(CredentialStoreTest, SecondWriteReplacesAndSecretToolAgrees) {
    auto m = UUID::random();
    EXPECT_TRUE(CredentialStore::setPassword("first", m));
    EXPECT_TRUE(CredentialStore::setPassword("sëcond", m));
    EXPECT_EQ(CredentialStore::passwordOrThrow(m), "sëcond");
    EXPECT_EQ(shell("test \"$(secret-tool lookup service com.quillmere.mounts account " + m.uuidString() +
                    ")\" = 'sëcond'"),
              0);
    EXPECT_EQ(shell("printf fromtool | secret-tool store --label=x service com.quillmere.mounts account " +
                    m.uuidString()),
              0);
    EXPECT_EQ(CredentialStore::password(m), "fromtool");
}

TEST(CredentialStoreTest, ServicesAreIndependent) {
    auto m = UUID::random();
    std::vector<std::uint8_t> key(32, 0xAB);
    CredentialStore::setPassword("pw", m);
    EXPECT_TRUE(CredentialStore::setVaultKey(key, m));
    EXPECT_EQ(CredentialStore::vaultKey(m), key);
    CredentialStore::deletePassword(m);
    EXPECT_EQ(CredentialStore::password(m), std::nullopt);
    EXPECT_EQ(CredentialStore::vaultKey(m), key);
    CredentialStore::deleteVaultKey(m);
    EXPECT_EQ(CredentialStore::vaultKey(m), std::nullopt);
}

TEST(CredentialStoreTest, InvalidUTF8ReadsAsNothing) {
    auto m = UUID::random();
    ASSERT_EQ(shell("printf '\\377\\376' | secret-tool store --label=x service com.quillmere.mounts account " +
                    m.uuidString()),
              0);
    EXPECT_EQ(CredentialStore::passwordOrThrow(m), std::nullopt);
}

TEST(CredentialStoreTest, ErrorEquality) {
    using E = CredentialStore::StoreError;
    EXPECT_EQ(E::readFailed(-50), E::readFailed(-50));
    EXPECT_FALSE(E::readFailed(-50) == E::writeFailed(-50));
    EXPECT_FALSE(E::readFailed(-50) == E::readFailed(0));
}

