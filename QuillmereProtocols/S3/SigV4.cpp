#include "QuillmereProtocols/S3/SigV4.hpp"

#include "Platform/HttpClient.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace qm::s3 {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Trims the value and turns every run of spaces and tabs inside it into one space.
std::string canonicalHeaderValue(std::string_view v) {
    std::string out;
    bool pendingSpace = false;
    for (char c : v) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.push_back(c);
    }
    return out;
}

// Header names (lower case) with their values joined by "," in the order given, sorted by name.
std::vector<std::pair<std::string, std::string>> canonicalHeaders(const Headers& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : headers) {
        std::string n = lower(name);
        std::string v = canonicalHeaderValue(value);
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == n; });
        if (it == out.end()) {
            out.emplace_back(std::move(n), std::move(v));
        } else {
            it->second += ',';
            it->second += v;
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string sha256HexOfFile(const std::filesystem::path& file, std::int64_t offset, std::int64_t length) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    if (fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot seek in " + file.string());
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    std::vector<char> buffer(1 << 20);
    std::int64_t left = length;
    while (left > 0) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        std::size_t got = std::fread(buffer.data(), 1, want, in.get());
        if (got == 0) {
            int err = std::ferror(in.get()) ? errno : EIO;
            throw std::system_error(err ? err : EIO, std::generic_category(),
                                    "cannot read " + file.string() + " (it may have become shorter)");
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), got);
        left -= static_cast<std::int64_t>(got);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string amzDate(Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string canonicalQuery(const QueryItems& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(http::percentEncode(name), http::percentEncode(value));
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string signedHeaderNames(const Headers& headers) {
    std::string out;
    for (const auto& [name, value] : canonicalHeaders(headers)) {
        if (!out.empty()) out += ';';
        out += name;
    }
    return out;
}

std::string canonicalRequest(const CanonicalInput& input) {
    std::string out = input.method;
    out += '\n';
    out += input.path.empty() ? "/" : input.path;
    out += '\n';
    out += canonicalQuery(input.query);
    out += '\n';
    for (const auto& [name, value] : canonicalHeaders(input.headers)) {
        out += name;
        out += ':';
        out += value;
        out += '\n';
    }
    out += '\n';
    out += signedHeaderNames(input.headers);
    out += '\n';
    out += input.payloadHash;
    return out;
}

std::string credentialScope(std::string_view date8, std::string_view region, std::string_view service) {
    std::string out(date8);
    out += '/';
    out += region;
    out += '/';
    out += service;
    out += "/aws4_request";
    return out;
}

std::string stringToSign(std::string_view amzDateTime, std::string_view scope, std::string_view canonicalRequestText) {
    std::string out = "AWS4-HMAC-SHA256\n";
    out += amzDateTime;
    out += '\n';
    out += scope;
    out += '\n';
    out += sha256Hex(canonicalRequestText);
    return out;
}

std::string signingKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service) {
    std::string seed = "AWS4";
    seed += secret;
    std::string k = hmacSha256(seed, date8);
    OPENSSL_cleanse(seed.data(), seed.size());
    k = hmacSha256(k, region);
    k = hmacSha256(k, service);
    return hmacSha256(k, "aws4_request");
}

std::string authorization(const CanonicalInput& input, const Credentials& credentials, std::string_view region,
                          std::string_view service, std::string_view amzDateTime) {
    const std::string_view date8 = amzDateTime.substr(0, 8);
    const std::string scope = credentialScope(date8, region, service);
    const std::string toSign = stringToSign(amzDateTime, scope, canonicalRequest(input));
    std::string key = signingKey(credentials.secretAccessKey, date8, region, service);
    const std::string signature = hexEncode(hmacSha256(key, toSign));
    OPENSSL_cleanse(key.data(), key.size());
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKeyID + "/" + scope +
           ", SignedHeaders=" + signedHeaderNames(input.headers) + ", Signature=" + signature;
}

}  // namespace qm::s3
