#include "Platform/Keychain.hpp"
#include "Platform/UUID.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

using namespace qm::platform::keychain;

namespace {
std::string run(const std::string& cmd) {
    std::array<char, 256> buf{};
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
}
}  // namespace

TEST(KeychainTest, StoreReplacesAndSecretToolSeesTheSameItems) {
    auto account = qm::UUID::random().uuidString();
    std::vector<std::uint8_t> first{'o', 'n', 'e'}, second{'t', 'w', 'o'}, out;
    EXPECT_EQ(copyItem("com.quillmere.test", account, out), errSecItemNotFound);
    ASSERT_EQ(storeItem("com.quillmere.test", account, first, "label"), errSecSuccess);
    ASSERT_EQ(storeItem("com.quillmere.test", account, second, "label"), errSecSuccess);
    ASSERT_EQ(copyItem("com.quillmere.test", account, out), errSecSuccess);
    EXPECT_EQ(out, second);
    EXPECT_EQ(run("secret-tool lookup service com.quillmere.test account " + account), "two");
    EXPECT_EQ(run("secret-tool search --all service com.quillmere.test account " + account + " 2>&1 | grep -c '^\\[/'"),
              "1\n");
    run("printf tool | secret-tool store --label=x service com.quillmere.test account " + account);
    ASSERT_EQ(copyItem("com.quillmere.test", account, out), errSecSuccess);
    EXPECT_EQ(std::string(out.begin(), out.end()), "tool");
    EXPECT_EQ(removeItem("com.quillmere.test", account), errSecSuccess);
    EXPECT_EQ(removeItem("com.quillmere.test", account), errSecItemNotFound);
    EXPECT_EQ(copyItem("com.quillmere.test", account, out), errSecItemNotFound);
}

TEST(KeychainTest, BinaryValuesRoundTrip) {
    auto account = qm::UUID::random().uuidString();
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37);
    key[5] = 0;
    ASSERT_EQ(storeItem("com.quillmere.test.bin", account, key, "k"), errSecSuccess);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(copyItem("com.quillmere.test.bin", account, out), errSecSuccess);
    EXPECT_EQ(out, key);
}

