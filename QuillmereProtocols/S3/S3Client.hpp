#pragma once
// Our S3 service client: the calls of the S3 API that the S3 adapter makes, signed with AWS
// Signature Version 4 and sent through the shared HTTP client (connection reuse, bodies streamed
// from and to files, TLS verification on).
//
// Addressing: virtual-hosted style ("bucket.s3.region.amazonaws.com") for AWS endpoints and
// DNS-compatible bucket names; path style ("host/bucket/key") for IP addresses, localhost, custom
// endpoints, bucket names with dots, or when asked for. When a reply names another region for the
// bucket (a redirect, or a region mismatch), the request is signed for that region and sent once
// more; the region is remembered for the bucket.
//
// Every call is blocking and thread-safe; several calls may run at once on one client.
// Failures: an error reply (any status outside 2xx, or a 2xx reply whose XML body is an <Error>)
// throws ServiceError; no complete reply throws http::TransportError; a malformed reply document
// throws XmlError. The secret key never appears in a log line or an error.

#include "Platform/HttpClient.hpp"
#include "QuillmereProtocols/S3/S3Xml.hpp"
#include "QuillmereProtocols/S3/SigV4.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::s3 {

struct ClientConfig {
    std::string region;                   // signing region; also picks the AWS endpoint
    std::optional<std::string> endpoint;  // scheme://host[:port][/path] of an S3-compatible service
    bool forcePathStyle = false;
    Credentials credentials;
    // The connect time-out, and how long a request may go without any byte moving.
    long timeoutSeconds = 60;
};

// An error reply of the store. Carries the HTTP status of the failed request and the S3 error code
// ("NoSuchKey", "AccessDenied"...; for replies without a body, "NotFound", "Forbidden",
// "PreconditionFailed" or "BadRequest" from the status).
class ServiceError : public std::runtime_error {
public:
    ServiceError(long status, std::string code, std::string message, std::string requestId);
    long status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& requestId() const { return requestId_; }

private:
    long status_;
    std::string code_;
    std::string message_;
    std::string requestId_;
};

// A request body: bytes in memory, or `length` bytes of a file from `offset` (streamed).
struct Body {
    std::string data;
    std::optional<std::filesystem::path> file;
    std::int64_t offset = 0;
    std::int64_t length = 0;

    static Body fileSlice(std::filesystem::path f, std::int64_t offset, std::int64_t length) {
        Body b;
        b.file = std::move(f);
        b.offset = offset;
        b.length = length;
        return b;
    }
};

// One signed request. The key is empty for requests on the bucket itself.
struct Call {
    std::string method = "GET";
    std::string bucket;
    std::string key;
    QueryItems query;
    Headers headers;  // extra headers; all are signed
    Body body;        // sent (with its Content-Length) for every method but GET and HEAD
    std::optional<std::filesystem::path> responseFile;  // a 2xx reply body goes here
    // Or a 2xx reply body is handed to this reader as it arrives (see http::Request::responseReader).
    std::function<bool(std::string_view piece)> responseReader;
    bool xmlReply = false;  // a 2xx reply body is an XML document, or an <Error>
};

struct ObjectHead {
    std::optional<std::int64_t> contentLength;
    std::optional<std::string> etag;
    std::optional<Date> lastModified;
    // The object's stored metadata as the reply carries it (names in lower case): its content
    // headers (Content-Type, Cache-Control...) and user metadata ("x-amz-meta-..."). A copy that
    // replaces the metadata sends them again to keep them.
    Headers metadata;
};

// The reply to a write that created an object.
struct PutReply {
    std::optional<std::string> etag;
    std::optional<Date> date;  // the reply's Date header
};

struct ListObjectsRequest {
    std::optional<std::string> prefix;
    std::optional<std::string> delimiter;
    std::optional<int> maxKeys;
    std::optional<std::string> continuationToken;
};

class S3Client {
public:
    // Throws QMAdapterError::invalidConfiguration when the endpoint is not an http or https URL.
    explicit S3Client(ClientConfig config, http::ClientOptions options = {});
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    // Any request, signed. Returns the 2xx reply; throws as described above.
    http::Response send(const Call& call);
    // The URL of a request without its query, as the client would send it now.
    std::string url(const std::string& bucket, const std::string& key) const;

    ListObjectsResult listObjectsV2(const std::string& bucket, const ListObjectsRequest& request);
    void headBucket(const std::string& bucket);
    ObjectHead headObject(const std::string& bucket, const std::string& key);
    // Streams the object (or the range, "bytes=L-U") into `destination`; returns its ETag.
    std::optional<std::string> getObject(const std::string& bucket, const std::string& key,
                                         const std::filesystem::path& destination,
                                         const std::optional<std::string>& range,
                                         const std::optional<std::string>& versionId);
    // Hands the object to `reader` piece by piece as it arrives; returns its ETag.
    std::optional<std::string> getObject(const std::string& bucket, const std::string& key,
                                         const std::function<bool(std::string_view piece)>& reader);
    // Returns the ETag of the stored object.
    std::optional<std::string> putObject(const std::string& bucket, const std::string& key, const Body& body,
                                         const std::optional<std::string>& ifMatch);
    // Stores the object only when no object has the key (If-None-Match: *); an existing one gives
    // ServiceError 412.
    PutReply putObjectIfAbsent(const std::string& bucket, const std::string& key, const Body& body);
    // `copySource` is "bucket/encoded-key" as the x-amz-copy-source header carries it.
    std::optional<std::string> copyObject(const std::string& bucket, const std::string& copySource,
                                          const std::string& destinationKey);
    // Copies the object `key` onto itself (`copySource` names it as copyObject's does) with its
    // metadata replaced by `metadata` (content headers and "x-amz-meta-..." headers); the contents stay.
    CopyObjectResult replaceMetadata(const std::string& bucket, const std::string& copySource, const std::string& key,
                                     const Headers& metadata);
    void deleteObject(const std::string& bucket, const std::string& key);
    std::optional<std::string> createMultipartUpload(const std::string& bucket, const std::string& key);
    // Returns the part's ETag.
    std::optional<std::string> uploadPart(const std::string& bucket, const std::string& key,
                                          const std::string& uploadId, int partNumber, const Body& body);
    // Returns the assembled object's ETag (absent when the reply has none).
    std::optional<std::string> completeMultipartUpload(const std::string& bucket, const std::string& key,
                                                       const std::string& uploadId,
                                                       const std::vector<CompletedPart>& parts,
                                                       const std::optional<std::string>& ifMatch);
    void abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId);
    // The unfinished multipart uploads of keys that start with `prefix` (the first 1000).
    std::vector<ListedUpload> listMultipartUploads(const std::string& bucket, const std::string& prefix);
    ListVersionsResult listObjectVersions(const std::string& bucket, const std::string& prefix);

    // The clock that dates signatures (tests).
    void setClockForTesting(std::function<Date()> clock);
    // Called with every request just before it is sent (set before the first request).
    void setRequestHook(std::function<void(const Call&)> hook);

private:
    struct Target {
        std::string scheme;
        std::string authority;  // host[:port]
        std::string path;       // as sent and signed
    };
    Target target(const std::string& bucket, const std::string& key, const std::string& region) const;
    std::string regionFor(const std::string& bucket) const;
    http::Response perform(const Call& call, const std::string& region);

    ClientConfig config_;
    bool customEndpoint_ = false;
    bool endpointAllowsVirtualHost_ = false;
    std::string endpointScheme_;
    std::string endpointAuthority_;
    std::string endpointBasePath_;
    std::unique_ptr<http::Client> http_;
    std::function<Date()> clock_;
    std::function<void(const Call&)> requestHook_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> bucketRegions_;
};

}  // namespace qm::s3
