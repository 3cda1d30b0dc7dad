#include "QuillmereProtocols/Encryption/Scrypt/Scrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

// The allocation-failure case asks for terabytes; let the sanitizer's allocator answer with null as
// the system allocator does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes scrypt(const Bytes& pass, const Bytes& salt, std::uint64_t N, std::uint32_t r, std::uint32_t p, std::size_t len,
             int* rc = nullptr) {
    Bytes out(len, 0);
    int result = cscrypt_kdf(pass.data(), pass.size(), salt.data(), salt.size(), N, r, p, out.data(), out.size());
    if (rc) *rc = result;
    EXPECT_EQ(result, 0);
    return out;
}

Bytes opensslScrypt(const Bytes& pass, const Bytes& salt, std::uint64_t N, std::uint64_t r, std::uint64_t p,
                    std::size_t len) {
    Bytes out(len);
    EXPECT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(pass.data()), pass.size(), salt.data(), salt.size(), N, r, p,
                             1ull << 31, out.data(), out.size()),
              1);
    return out;
}

}  // namespace

// The test vectors of RFC 7914, section 12.
TEST(ScryptTest, ReproducesTheRfcVectors) {
    struct Vector {
        std::string pass, salt;
        std::uint64_t N;
        std::uint32_t r, p;
        std::string hex;
    };
    const Vector vectors[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3"
         "628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83e"
         "e6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651"
         "e40dfcf017b45575887"},
        {"pleaseletmein", "SodiumChloride", 1048576, 8, 1,
         "2101cb9b6a511aaeaddbbe09cf70f881ec568d574a2ffd4dabe5ee9820adaa478e56fd8f4ba5d09ffa1c6d927c40f4c337304049e8a95"
         "2fbcbf45c6fa77a41a4"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(scrypt(bytes(v.pass), bytes(v.salt), v.N, v.r, v.p, 64), fromHex(v.hex)) << v.pass << " N=" << v.N;
    }
}

// Odd output lengths, empty and long inputs, several blocks: the same bytes as OpenSSL's scrypt.
TEST(ScryptTest, MatchesOpenSslAcrossParameters) {
    const std::string longPass(200, 'x');
    struct Case {
        std::string pass, salt;
        std::uint64_t N;
        std::uint32_t r, p;
        std::size_t len;
    };
    const Case cases[] = {
        {"", "", 2, 1, 1, 1},           {"pw", "salt", 2, 1, 1, 33},     {"pw", "", 4, 2, 3, 31},
        {"", "salt", 8, 1, 2, 97},      {longPass, "s", 16, 3, 1, 32},   {"vault", "0123456789abcdef", 32768, 8, 1, 32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scrypt(bytes(c.pass), bytes(c.salt), c.N, c.r, c.p, c.len),
                  opensslScrypt(bytes(c.pass), bytes(c.salt), c.N, c.r, c.p, c.len))
            << c.pass.size() << "/" << c.salt << " N=" << c.N << " r=" << c.r << " p=" << c.p << " len=" << c.len;
    }
}

// HMAC hashes keys longer than one block down to their digest first.
TEST(ScryptTest, LongPassphraseActsAsItsDigest) {
    const Bytes longPass(65, 'k');
    Bytes digest(32);
    SHA256(longPass.data(), longPass.size(), digest.data());
    EXPECT_EQ(scrypt(longPass, bytes("salt"), 16, 1, 1, 40), scrypt(digest, bytes("salt"), 16, 1, 1, 40));
    EXPECT_NE(scrypt(Bytes(64, 'k'), bytes("salt"), 16, 1, 1, 40), scrypt(longPass, bytes("salt"), 16, 1, 1, 40));
}

TEST(ScryptTest, OutputIsAPrefixOfALongerOutput) {
    auto longer = scrypt(bytes("pw"), bytes("salt"), 16, 1, 1, 64);
    auto shorter = scrypt(bytes("pw"), bytes("salt"), 16, 1, 1, 45);
    EXPECT_EQ(shorter, Bytes(longer.begin(), longer.begin() + 45));
}

// Refused parameters, sizes that would overflow, and working memory that cannot be had: -1 and the
// output stays as it was.
TEST(ScryptTest, RefusesBadParametersAndLeavesTheOutputAlone) {
    struct Case {
        const char* why;
        std::uint64_t N;
        std::uint32_t r, p;
        std::size_t len;
    };
    const Case cases[] = {
        {"N = 0", 0, 1, 1, 32},
        {"N = 1", 1, 1, 1, 32},
        {"N = 3", 3, 1, 1, 32},
        {"N = 1000", 1000, 1, 1, 32},
        {"r = 0", 16, 0, 1, 32},
        {"p = 0", 16, 1, 0, 32},
        {"128*r*N overflows", 1ull << 58, 8, 1, 32},
        {"128*r*N overflows at N = 2^63", 1ull << 63, 1, 1, 32},
        {"128*r*p overflows", 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 32},
        {"128*r*p beyond what PBKDF2 can number", 2, 1u << 20, 1u << 20, 32},
        {"output beyond what PBKDF2 can number", 2, 1, 1, (32ull << 32)},
        {"V cannot be allocated", 1ull << 40, 1, 1, 32},
    };
    for (const auto& c : cases) {
        std::uint8_t out[32];
        std::fill(std::begin(out), std::end(out), 0xA5);
        const std::uint8_t pass[] = {'p'};
        // The over-long output case never writes: it is refused before anything is touched.
        EXPECT_EQ(cscrypt_kdf(pass, 1, pass, 1, c.N, c.r, c.p, out, c.len), -1) << c.why;
        for (auto b : out) ASSERT_EQ(b, 0xA5) << c.why;
    }
}
