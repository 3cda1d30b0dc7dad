#include "Platform/Keychain.hpp"

#include <gtest/gtest.h>

using namespace qm::platform::keychain;

// Runs with a session bus address that leads nowhere: no Secret Service is reachable.
TEST(KeychainNoBusTest, EveryCallReportsTheParameterError) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(copyItem("com.quillmere.test", "A", out), errSecParam);
    EXPECT_EQ(storeItem("com.quillmere.test", "A", {1}, "x"), errSecParam);
    EXPECT_EQ(removeItem("com.quillmere.test", "A"), errSecParam);
}
