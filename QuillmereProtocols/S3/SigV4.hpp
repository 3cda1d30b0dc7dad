#pragma once
#include "Platform/Digest.hpp"
// AWS Signature Version 4 over OpenSSL's SHA-256 and HMAC-SHA256: canonical request, string to
// sign, signing key and the Authorization header value. Callers hand over the URI path exactly as
// it goes on the wire (already percent-encoded) and the query and headers unencoded; the signer
// encodes the query (RFC 3986, upper-case hex, "=" after every name), sorts it, and canonicalises
// the headers (lower-case names, trimmed values with inner runs of spaces collapsed, sorted).

#include "Platform/ISO8601.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::s3 {

using Headers = std::vector<std::pair<std::string, std::string>>;
using QueryItems = std::vector<std::pair<std::string, std::string>>;

// The hex SHA-256 of the empty payload.
inline constexpr std::string_view emptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using platform::hexEncode;
using platform::sha256;     // 32 raw bytes
using platform::sha256Hex;
// The hex SHA-256 of `length` bytes of a file from `offset`. Throws std::system_error when the file
// cannot be read or holds fewer bytes.
std::string sha256HexOfFile(const std::filesystem::path& file, std::int64_t offset, std::int64_t length);
std::string hmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes

// A static credential. The secret stays in memory; nothing prints it.
struct Credentials {
    std::string accessKeyID;
    std::string secretAccessKey;
};

// "20150830T123600Z" (UTC).
std::string amzDate(Date date);

struct CanonicalInput {
    std::string method;
    std::string path;     // as sent: each segment already percent-encoded
    QueryItems query;     // names and values unencoded
    Headers headers;      // every header to sign (host and x-amz-date among them); names in any case
    std::string payloadHash;
};

// The query part of the canonical request: each name and value encoded, sorted by name then value,
// "name=value" joined with "&" ("name=" when the value is empty).
std::string canonicalQuery(const QueryItems& query);
// The query as it goes on the wire: the same text as canonicalQuery.
inline std::string encodedQuery(const QueryItems& query) { return canonicalQuery(query); }
// "host;x-amz-date": lower-case header names, sorted, each once.
std::string signedHeaderNames(const Headers& headers);
std::string canonicalRequest(const CanonicalInput& input);
// "20150830/us-east-1/s3/aws4_request".
std::string credentialScope(std::string_view date8, std::string_view region, std::string_view service);
std::string stringToSign(std::string_view amzDateTime, std::string_view scope, std::string_view canonicalRequestText);
std::string signingKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service);
// The whole Authorization header value for the request signed at `amzDateTime` (the same text as its
// x-amz-date header).
std::string authorization(const CanonicalInput& input, const Credentials& credentials, std::string_view region,
                          std::string_view service, std::string_view amzDateTime);

}  // namespace qm::s3
