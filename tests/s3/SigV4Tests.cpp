// Request signing checked against AWS's published Signature Version 4 examples: the generic test
// suite (service "service", 2015-08-30) and the S3 documentation's header-signed requests
// (examplebucket, 2013-05-24).
#include "QuillmereProtocols/S3/SigV4.hpp"

#include <gtest/gtest.h>

using namespace qm::s3;

namespace {

const Credentials suiteKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const Credentials s3DocKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string suiteDate = "20150830T123600Z";
const std::string s3DocDate = "20130524T000000Z";
const std::string unreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

struct Vector {
    const char* name;
    CanonicalInput input;
    const Credentials* key;
    const char* service;
    std::string date;
    const char* signedHeaders;
    const char* signature;
};

Headers suiteHeaders(Headers extra = {}) {
    Headers h{{"Host", "example.amazonaws.com"}};
    h.insert(h.end(), extra.begin(), extra.end());
    h.emplace_back("X-Amz-Date", suiteDate);
    return h;
}

Headers s3Headers(const std::string& payloadHash, Headers extra = {}) {
    Headers h{
        {"host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", s3DocDate}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
}

const std::string empty(emptyPayloadHash);
const std::string welcomeHash = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";

std::vector<Vector> vectors() {
    return {
        {"get-vanilla",
         {"GET", "/", {}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-value",
         {"GET", "/", {{"Param1", "value2"}, {"Param1", "value1"}}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-query-unreserved",
         {"GET", "/", {{unreserved, unreserved}}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-vanilla-utf8-query",
         {"GET", "/", {{"\xE1\x88\xB4", "bar"}}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"get-utf8",
         {"GET", "/%E1%88%B4", {}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        {"get-unreserved",
         {"GET", "/" + unreserved, {}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"get-header-value-trim",
         {"GET", "/", {}, suiteHeaders({{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}}), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;my-header1;my-header2;x-amz-date",
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"get-header-key-duplicate",
         {"GET",
          "/",
          {},
          suiteHeaders({{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
          empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;my-header1;x-amz-date",
         "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        {"get-header-value-order",
         {"GET",
          "/",
          {},
          suiteHeaders(
              {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}}),
          empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;my-header1;x-amz-date",
         "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
        {"post-vanilla",
         {"POST", "/", {}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"post-vanilla-query",
         {"POST", "/", {{"Param1", "value1"}}, suiteHeaders(), empty},
         &suiteKey,
         "service",
         suiteDate,
         "host;x-amz-date",
         "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
        {"s3 GET object with a range",
         {"GET", "/test.txt", {}, s3Headers(empty, {{"range", "bytes=0-9"}}), empty},
         &s3DocKey,
         "s3",
         s3DocDate,
         "host;range;x-amz-content-sha256;x-amz-date",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"s3 PUT object",
         {"PUT",
          "/test%24file.text",
          {},
          s3Headers(welcomeHash,
                    {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}),
          welcomeHash},
         &s3DocKey,
         "s3",
         s3DocDate,
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"s3 GET bucket lifecycle (a parameter without value)",
         {"GET", "/", {{"lifecycle", ""}}, s3Headers(empty), empty},
         &s3DocKey,
         "s3",
         s3DocDate,
         "host;x-amz-content-sha256;x-amz-date",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"s3 GET bucket listing (query given unsorted)",
         {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, s3Headers(empty), empty},
         &s3DocKey,
         "s3",
         s3DocDate,
         "host;x-amz-content-sha256;x-amz-date",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
}

}  // namespace

TEST(SigV4Test, ReproducesThePublishedSignatures) {
    for (const auto& v : vectors()) {
        const std::string region = "us-east-1";
        const std::string auth = authorization(v.input, *v.key, region, v.service, v.date);
        const std::string expected = "AWS4-HMAC-SHA256 Credential=" + v.key->accessKeyID + "/" + v.date.substr(0, 8) +
                                     "/us-east-1/" + v.service + "/aws4_request, SignedHeaders=" + v.signedHeaders +
                                     ", Signature=" + v.signature;
        EXPECT_EQ(auth, expected) << v.name;
    }
}

TEST(SigV4Test, IntermediateTextsMatchTheSuite) {
    // get-vanilla's canonical request and string to sign, as published.
    const CanonicalInput input{"GET", "/", {}, suiteHeaders(), std::string(emptyPayloadHash)};
    const std::string creq = canonicalRequest(input);
    EXPECT_EQ(creq,
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(stringToSign(suiteDate, credentialScope("20150830", "us-east-1", "service"), creq),
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    EXPECT_EQ(sha256Hex("Welcome to Amazon S3."), welcomeHash);
    EXPECT_EQ(amzDate(std::chrono::system_clock::from_time_t(1440938160)), suiteDate);
}

// The canonicalisation traps of hand-built S3 requests: unsorted parameters, lower-case or missing
// percent-encoding, "+" for a space, a parameter without "=", header names that prefix each other.
TEST(SigV4Test, CanonicalQueryAndHeadersAvoidTheKnownTraps) {
    struct Case {
        QueryItems query;
        const char* canonical;
    } cases[] = {
        {{{"list-type", "2"}, {"delimiter", "/"}, {"prefix", "dir/"}}, "delimiter=%2F&list-type=2&prefix=dir%2F"},
        {{{"uploads", ""}}, "uploads="},
        {{{"versions", ""}, {"prefix", "a b+c"}}, "prefix=a%20b%2Bc&versions="},
        {{{"continuation-token", "k/\xC3\xA9=+"}}, "continuation-token=k%2F%C3%A9%3D%2B"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalQuery(c.query), c.canonical);

    const Headers headers{{"x-amz-copy-source-if-match", "e"}, {"X-Amz-Copy-Source", "b/k"}, {"Host", "h"}};
    EXPECT_EQ(signedHeaderNames(headers), "host;x-amz-copy-source;x-amz-copy-source-if-match");
}

TEST(SigV4Test, HashesFileSlicesAndRefusesShortFiles) {
    const auto file = std::filesystem::temp_directory_path() / "qm-sigv4-slice.bin";
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fputs("xxWelcome to Amazon S3.yy", f);
        std::fclose(f);
    }
    EXPECT_EQ(sha256HexOfFile(file, 2, 21), welcomeHash);
    EXPECT_EQ(sha256HexOfFile(file, 0, 0), std::string(emptyPayloadHash));
    EXPECT_THROW(sha256HexOfFile(file, 20, 10), std::system_error);
    std::filesystem::remove(file);
    EXPECT_THROW(sha256HexOfFile(file, 0, 1), std::system_error);
}
