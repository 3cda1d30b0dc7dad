/*
 * Turns S3 operations into signed HTTP requests and their replies into results or exceptions. The
 * operation methods fill a Call and hand it to send(), which picks the bucket's region, has
 * perform() build, sign and transmit the request, and repeats it once when the reply names another
 * region. target() alone forms the scheme, host and path, so the address that is signed, sent and
 * returned by url() is the same. The constructor fixes the endpoint and default region for the
 * client's lifetime; regions learned later go into bucketRegions_ under mutex_, which lets calls
 * overlap.
 */
#include "QuillmereProtocols/S3/S3Client.hpp"

#include "Platform/HttpDate.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qm::s3 {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, so each char passes through unsigned char first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test must come first: with a shorter `s` the unsigned subtraction would wrap and
    // substr would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Region names are lower-case letters, digits and hyphens ("eu-west-1"); they go into host names.
bool validRegion(std::string_view r) {
    if (r.empty() || r.size() > 64) return false;
    for (char c : r) {
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
            return false;
    }
    return true;
}

// Regions that start with "cn-" live under another domain: "cn-north-1" gives
// "s3.cn-north-1.amazonaws.com.cn", while "eu-west-1" gives "s3.eu-west-1.amazonaws.com".
std::string awsHost(const std::string& region) {
    return "s3." + region + (region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com");
}

bool isAwsHost(std::string_view host) {
    std::string h = lower(host);
    // The leading dot makes the suffix match whole labels, so "notamazonaws.com" is not taken for
    // an AWS host.
    return endsWith(h, ".amazonaws.com") || endsWith(h, ".amazonaws.com.cn");
}

// The host of "host[:port]" or "[v6]:port".
std::string hostOf(std::string_view authority) {
    // A v6 address holds colons itself, so its end is the bracket and not the last colon. The
    // brackets stay in the result ("[::1]:9000" gives "[::1]"), and isIPAddress() relies on them.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    }
    auto colon = authority.rfind(':');
    return std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon));
}

bool isIPAddress(const std::string& host) {
    if (!host.empty() && host.front() == '[') return true;
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A bucket that can be the first label of a TLS host name: 3-63 of a-z 0-9 -, no dots.
bool virtualHostable(std::string_view bucket) {
    // The dot is left out because a wildcard certificate covers a single label: "my.bucket" in
    // front of the S3 host would fail TLS host name checks. Such buckets get path style in
    // target().
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    for (char c : bucket) {
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
            return false;
    }
    return bucket.front() != '-' && bucket.back() != '-';
}

// Stands in for the error code when a reply has no readable error document, as with HEAD. A status
// outside this list gives an empty code, which ServiceError prints as "(no code)".
std::string codeForStatus(long status) {
    switch (status) {
        case 301: return "PermanentRedirect";
        case 400: return "BadRequest";
        case 403: return "Forbidden";
        case 404: return "NotFound";
        case 412: return "PreconditionFailed";
        default: return "";
    }
}

ServiceError errorFrom(const http::Response& r) {
    // The document wins over the status because it is more exact: a 404 may say "NoSuchKey" or
    // "NoSuchBucket", where the status alone gives "NotFound". Without a document the request id
    // can still come from the header.
    if (auto doc = parseError(r.body)) {
        return ServiceError(r.status, doc->code.empty() ? codeForStatus(r.status) : doc->code, doc->message,
                            doc->requestId);
    }
    return ServiceError(r.status, codeForStatus(r.status), "", r.header("x-amz-request-id").value_or(""));
}

// The region a reply names for the bucket, when it is a redirect or a region mismatch.
std::optional<std::string> regionNamedBy(const http::Response& r) {
    if (r.status != 301 && r.status != 307 && r.status != 400) return std::nullopt;
    std::string region = r.header("x-amz-bucket-region").value_or("");
    // The header is tried first because a HEAD reply has no body to read the region from; the
    // error document is the fallback.
    if (region.empty()) {
        if (auto doc = parseError(r.body)) region = doc->region;
    }
    // The name becomes part of a host name and of the signature, so text that does not have the
    // form of a region is ignored and the reply is then handled as an ordinary error.
    if (!validRegion(region)) return std::nullopt;
    return region;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be one number in range: "12" gives 12, while "", "12x" and a value
    // beyond 64 bits give nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reply headers that belong to the stored object's metadata rather than to the reply.
bool isStoredMetadata(std::string_view name) {
    static constexpr std::string_view contentHeaders[] = {"cache-control", "content-disposition", "content-encoding",
                                                          "content-language", "content-type", "expires"};
    for (auto h : contentHeaders) {
        if (name == h) return true;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. It is
    // case-sensitive and needs header names in lower case.
    return name.rfind("x-amz-meta-", 0) == 0;
}

// Used for the debug log line. It leaves out the query and headers, so upload ids and the
// Authorization header do not reach the log through it.
std::string describe(const Call& call) { return call.method + " " + call.bucket + "/" + call.key; }

// The ETag in the reply to a write that succeeded (a 2xx reply that is no <Error>): a reply document
// that cannot be read does not undo the write, so it gives no ETag rather than an error.
std::optional<std::string> etagOfDoneWrite(std::optional<std::string> (*parse)(std::string_view),
                                           const std::string& body) {
    try {
        return parse(body);
    } catch (const XmlError&) {
        return std::nullopt;
    }
}

// A call on one object. An empty key would address the bucket itself (GET lists it, PUT creates it,
// DELETE removes it), so it is refused.
Call objectCall(const char* method, const std::string& bucket, const std::string& key) {
    if (key.empty()) throw std::invalid_argument("an S3 object key must not be empty");
    Call call;
    call.method = method;
    call.bucket = bucket;
    call.key = key;
    return call;
}

}  // namespace

// The base class is initialized before the members, so what() is built from `code` and `message`
// before they are moved from. Status 404 with code "NoSuchKey" and no message reads "S3 error
// NoSuchKey (HTTP 404)"; the request id is available only through its accessor.
ServiceError::ServiceError(long status, std::string code, std::string message, std::string requestId)
    : std::runtime_error("S3 error " + (code.empty() ? std::string("(no code)") : code) + " (HTTP " +
                         std::to_string(status) + ")" + (message.empty() ? "" : ": " + message)),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      requestId_(std::move(requestId)) {}

S3Client::S3Client(ClientConfig config, http::ClientOptions options)
    : config_(std::move(config)), http_(std::make_unique<http::Client>(std::move(options))),
      clock_([] { return std::chrono::system_clock::now(); }) {
    // The default has to be set before the check below, which refuses an empty region.
    if (config_.region.empty()) config_.region = "us-east-1";
    if (!validRegion(config_.region)) {
        throw QMAdapterError::invalidConfiguration("the S3 region \"" + config_.region + "\" is not a region name");
    }
    // Without an endpoint no authority is stored: target() derives the host from the region of
    // each request, so a learned region also changes the host.
    if (!config_.endpoint) {
        endpointScheme_ = "https";
        endpointAllowsVirtualHost_ = true;
        return;
    }
    const std::string& e = *config_.endpoint;
    // The endpoint text is not repeated in the error: it might carry credentials.
    const auto invalid = [] {
        return QMAdapterError::invalidConfiguration(
            "the S3 endpoint must be an http or https URL of the form scheme://host[:port][/path]");
    };
    if (!http::hasHttpScheme(e)) throw invalid();
    const auto sep = e.find("://");
    endpointScheme_ = lower(e.substr(0, sep));
    const std::string rest = e.substr(sep + 3);
    const auto slash = rest.find('/');
    endpointAuthority_ = rest.substr(0, slash);
    endpointBasePath_ = slash == std::string::npos ? "" : rest.substr(slash);
    // An "@" would bring user info into the Host header, and a "?" or "#" would end the path
    // before the bucket and key are appended.
    if (endpointAuthority_.empty() || endpointAuthority_.find_first_of("@?# \t") != std::string::npos ||
        endpointBasePath_.find_first_of("?# \t") != std::string::npos) {
        throw invalid();
    }
    while (!endpointBasePath_.empty() && endpointBasePath_.back() == '/') endpointBasePath_.pop_back();
    customEndpoint_ = true;
    const std::string host = hostOf(endpointAuthority_);
    // Other hosts get path style, since nothing shows that their DNS and certificate cover a name
    // per bucket. A custom endpoint keeps its authority for every region, so a learned region then
    // changes only the signature.
    endpointAllowsVirtualHost_ = !isIPAddress(host) && lower(host) != "localhost" && isAwsHost(host);
}

S3Client::~S3Client() = default;

// Neither this setter nor the next takes mutex_, so both have to be called before other threads
// use the client.
void S3Client::setClockForTesting(std::function<Date()> clock) { clock_ = std::move(clock); }

void S3Client::setRequestHook(std::function<void(const Call&)> hook) { requestHook_ = std::move(hook); }

// Returns a copy made under the lock, so the caller's region stays valid while another call
// updates the map.
std::string S3Client::regionFor(const std::string& bucket) const {
    std::lock_guard lock(mutex_);
    auto it = bucketRegions_.find(bucket);
    return it == bucketRegions_.end() ? config_.region : it->second;
}

// Bucket "photos" and key "a.txt" in eu-west-1 give host "photos.s3.eu-west-1.amazonaws.com" and
// path "/a.txt", or in path style host "s3.eu-west-1.amazonaws.com" and path "/photos/a.txt". With
// an empty key the path is "/" in the first form and "/photos" in the second.
S3Client::Target S3Client::target(const std::string& bucket, const std::string& key, const std::string& region) const {
    Target t;
    t.scheme = endpointScheme_;
    t.authority = customEndpoint_ ? endpointAuthority_ : awsHost(region);
    t.path = endpointBasePath_;
    if (!config_.forcePathStyle && endpointAllowsVirtualHost_ && virtualHostable(bucket)) {
        t.authority = bucket + "." + t.authority;
        t.path += "/" + http::percentEncode(key, true);
    } else {
        t.path += "/" + http::percentEncode(bucket);
        if (!key.empty()) t.path += "/" + http::percentEncode(key, true);
    }
    return t;
}

// Uses the region remembered for the bucket, so the result may change after a request has learned
// a new one.
std::string S3Client::url(const std::string& bucket, const std::string& key) const {
    Target t = target(bucket, key, regionFor(bucket));
    return t.scheme + "://" + t.authority + t.path;
}

// Makes one attempt, signed for `region`, and returns the reply whatever its status; send() judges
// it. Everything that depends on the region or the time is built afresh here, so a repeated call
// gets a valid signature of its own.
http::Response S3Client::perform(const Call& call, const std::string& region) {
    const Target t = target(call.bucket, call.key, region);
    const bool hasBody = call.method != "GET" && call.method != "HEAD";
    http::Request req;
    req.method = call.method;
    const std::string query = encodedQuery(call.query);
    req.url = t.scheme + "://" + t.authority + t.path + (query.empty() ? "" : "?" + query);
    // The signature covers t.path exactly as written. If the dot segments of a key such as
    // "a/../b" were folded on the way out, the server would compute another signature and refuse
    // the request.
    req.pathAsIs = true;
    req.connectTimeoutSeconds = config_.timeoutSeconds;
    req.lowSpeedTimeSeconds = config_.timeoutSeconds;

    std::string payloadHash(emptyPayloadHash);
    if (hasBody) {
        if (call.body.file) {
            // The slice is read once here for the hash and again when it is sent, so the file must
            // not change in between: the store would find a body that does not match the signed
            // hash.
            payloadHash = sha256HexOfFile(*call.body.file, call.body.offset, call.body.length);
            req.bodyFile = call.body.file;
            req.bodyFileOffset = call.body.offset;
            req.bodyFileLength = call.body.length;
        } else {
            payloadHash = sha256Hex(call.body.data);
            req.body = call.body.data;
        }
    }
    // Taken once, because the x-amz-date header and the date inside the signature must be the same
    // text.
    const std::string date = amzDate(clock_());
    Headers headers = {{"host", t.authority}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date}};
    // The caller's headers join the list before signing, so that the signature covers them too.
    headers.insert(headers.end(), call.headers.begin(), call.headers.end());
    const CanonicalInput input{call.method, t.path, call.query, headers, payloadHash};
    const std::string auth = authorization(input, config_.credentials, region, "s3", date);
    req.headers = headers;
    // Renames the entry for sending only after the signature was computed over "host". It relies
    // on "host" being first in the list above.
    req.headers.front().first = "Host";
    // Added last, since the signature cannot cover the header that carries it.
    req.headers.emplace_back("Authorization", auth);
    req.responseFile = call.responseFile;
    req.responseReader = call.responseReader;
    req.noResponseBody = call.method == "HEAD";
    return http_->perform(req);
}

http::Response S3Client::send(const Call& call) {
    // Runs once per send(), on the calling thread and without the lock; a repeat for another
    // region does not call it again.
    if (requestHook_) requestHook_(call);
    const std::string region = regionFor(call.bucket);
    http::Response r = perform(call, region);
    // If the client signs for us-east-1 and a 301 names eu-west-1, the request goes out a second
    // time for eu-west-1. A 400 that names the region already used has some other cause and falls
    // through to the error below. The second reply is not examined for a region, so this cannot
    // loop.
    if (auto named = regionNamedBy(r); named && *named != region) {
        {
            // Held only for the map write; holding it across perform() would make every other call
            // wait for the network.
            std::lock_guard lock(mutex_);
            bucketRegions_[call.bucket] = *named;
        }
        QMLog::adapter().info("S3 bucket " + call.bucket + " is in region " + *named + "; signing for it");
        r = perform(call, *named);
    }
    QMLog::adapter().logLazy(platform::LogLevel::Debug,
                             [&] { return "S3 " + describe(call) + " -> " + std::to_string(r.status); });
    if (!r.ok()) throw errorFrom(r);
    // Copying and completing an upload can fail after the 200 status has gone out, with the error
    // in the body. The test is limited to calls that expect XML, and the exception then carries
    // the 2xx status.
    if (call.xmlReply) {
        if (auto doc = parseError(r.body)) throw ServiceError(r.status, doc->code, doc->message, doc->requestId);
    }
    return r;
}

// Fetches one page. To go on, the caller passes the result's nextContinuationToken in the next
// request with the same prefix and delimiter.
ListObjectsResult S3Client::listObjectsV2(const std::string& bucket, const ListObjectsRequest& request) {
    Call call;
    call.bucket = bucket;
    call.query.emplace_back("list-type", "2");
    if (request.prefix) call.query.emplace_back("prefix", *request.prefix);
    if (request.delimiter) call.query.emplace_back("delimiter", *request.delimiter);
    if (request.maxKeys) call.query.emplace_back("max-keys", std::to_string(*request.maxKeys));
    if (request.continuationToken) call.query.emplace_back("continuation-token", *request.continuationToken);
    call.xmlReply = true;
    return parseListObjects(send(call).body);
}

// Returning without an exception is the answer. As a side effect, a reply that names another
// region teaches the client where the bucket is.
void S3Client::headBucket(const std::string& bucket) {
    Call call;
    call.method = "HEAD";
    call.bucket = bucket;
    send(call);
}

ObjectHead S3Client::headObject(const std::string& bucket, const std::string& key) {
    Call call = objectCall("HEAD", bucket, key);
    http::Response r = send(call);
    ObjectHead h;
    // A length that is missing or not a plain number leaves the field empty and does not fail the
    // call.
    if (auto v = r.header("content-length")) h.contentLength = parseInt(*v);
    h.etag = r.header("etag");
    if (auto v = r.header("last-modified")) h.lastModified = httpdate::parse(*v);
    for (const auto& [name, value] : r.headers) {
        if (isStoredMetadata(name)) h.metadata.emplace_back(name, value);
    }
    return h;
}

// The range travels as a signed header, the version as part of the signed query. An error reply
// throws from send() and its body is not written to `destination`, which receives 2xx bodies only.
std::optional<std::string> S3Client::getObject(const std::string& bucket, const std::string& key,
                                               const std::filesystem::path& destination,
                                               const std::optional<std::string>& range,
                                               const std::optional<std::string>& versionId) {
    Call call = objectCall("GET", bucket, key);
    if (versionId) call.query.emplace_back("versionId", *versionId);
    if (range) call.headers.emplace_back("range", *range);
    call.responseFile = destination;
    return send(call).header("etag");
}

std::optional<std::string> S3Client::getObject(const std::string& bucket, const std::string& key,
                                               const std::function<bool(std::string_view)>& reader) {
    Call call = objectCall("GET", bucket, key);
    call.responseReader = reader;
    return send(call).header("etag");
}

std::optional<std::string> S3Client::putObject(const std::string& bucket, const std::string& key, const Body& body,
                                               const std::optional<std::string>& ifMatch) {
    Call call = objectCall("PUT", bucket, key);
    call.body = body;
    // Makes the write conditional on the current ETag; when it no longer matches, the store
    // answers 412 and send() throws ServiceError.
    if (ifMatch) call.headers.emplace_back("if-match", *ifMatch);
    return send(call).header("etag");
}

PutReply S3Client::putObjectIfAbsent(const std::string& bucket, const std::string& key, const Body& body) {
    Call call = objectCall("PUT", bucket, key);
    call.body = body;
    call.headers.emplace_back("if-none-match", "*");
    const http::Response r = send(call);
    PutReply reply{r.header("etag"), std::nullopt};
    if (auto v = r.header("date")) reply.date = httpdate::parse(*v);
    return reply;
}

std::optional<std::string> S3Client::copyObject(const std::string& bucket, const std::string& copySource,
                                                const std::string& destinationKey) {
    Call call = objectCall("PUT", bucket, destinationKey);
    call.headers.emplace_back("x-amz-copy-source", copySource);
    call.xmlReply = true;
    // send() runs while the arguments are evaluated, outside the try block of etagOfDoneWrite(),
    // so a refused copy still throws and only an unreadable success reply is forgiven.
    return etagOfDoneWrite(parseCopyObject, send(call).body);
}

CopyObjectResult S3Client::replaceMetadata(const std::string& bucket, const std::string& copySource,
                                           const std::string& key, const Headers& metadata) {
    Call call = objectCall("PUT", bucket, key);
    call.headers.emplace_back("x-amz-copy-source", copySource);
    // Without this directive S3 carries over the source's metadata and refuses a copy onto itself
    // that changes nothing. With it, a header missing from `metadata` is lost, so the caller
    // passes those it wants to keep.
    call.headers.emplace_back("x-amz-metadata-directive", "REPLACE");
    call.headers.insert(call.headers.end(), metadata.begin(), metadata.end());
    call.xmlReply = true;
    const http::Response r = send(call);
    try {
        return parseCopyObjectResult(r.body);
    } catch (const XmlError&) {
        return {};  // the copy was made; only its description is unreadable
    }
}

void S3Client::deleteObject(const std::string& bucket, const std::string& key) {
    Call call = objectCall("DELETE", bucket, key);
    send(call);
}

// Unlike the finished writes, an unreadable reply throws XmlError here, because no part can be
// sent without the upload id. A reply whose id is missing or empty gives no value.
std::optional<std::string> S3Client::createMultipartUpload(const std::string& bucket, const std::string& key) {
    Call call = objectCall("POST", bucket, key);
    call.query.emplace_back("uploads", "");
    call.xmlReply = true;
    return parseInitiateMultipartUpload(send(call).body);
}

std::optional<std::string> S3Client::uploadPart(const std::string& bucket, const std::string& key,
                                                const std::string& uploadId, int partNumber, const Body& body) {
    Call call = objectCall("PUT", bucket, key);
    call.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
    call.body = body;
    // The caller has to keep this ETag with its part number: completeMultipartUpload() lists both
    // for every part.
    return send(call).header("etag");
}

std::optional<std::string> S3Client::completeMultipartUpload(const std::string& bucket, const std::string& key,
                                                             const std::string& uploadId,
                                                             const std::vector<CompletedPart>& parts,
                                                             const std::optional<std::string>& ifMatch) {
    Call call = objectCall("POST", bucket, key);
    call.query.emplace_back("uploadId", uploadId);
    // The parts are listed in the order given, and S3 expects ascending part numbers. An <Error>
    // inside a 200 reply throws from send(), so an absent ETag means that the upload was
    // completed.
    call.body.data = completeMultipartUploadBody(parts);
    if (ifMatch) call.headers.emplace_back("if-match", *ifMatch);
    call.xmlReply = true;
    return etagOfDoneWrite(parseCompleteMultipartUpload, send(call).body);
}

void S3Client::abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId) {
    Call call = objectCall("DELETE", bucket, key);
    call.query.emplace_back("uploadId", uploadId);
    send(call);
}

std::vector<ListedUpload> S3Client::listMultipartUploads(const std::string& bucket, const std::string& prefix) {
    Call call;
    call.bucket = bucket;
    // With no key set, the request addresses the bucket itself. It is made once and does not
    // follow further pages.
    call.query = {{"prefix", prefix}, {"uploads", ""}};
    call.xmlReply = true;
    return parseListMultipartUploads(send(call).body);
}

// Returns one page; isTruncated in the result tells whether the bucket holds more versions than
// were listed.
ListVersionsResult S3Client::listObjectVersions(const std::string& bucket, const std::string& prefix) {
    Call call;
    call.bucket = bucket;
    call.query = {{"prefix", prefix}, {"versions", ""}};
    call.xmlReply = true;
    return parseListVersions(send(call).body);
}

}  // namespace qm::s3
