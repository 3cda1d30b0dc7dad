#pragma once
// The XML documents of the S3 API that the client reads and writes. Replies are parsed with libxml2
// with network access off; a document that declares a DTD (and with it entities) is refused before
// anything in it is expanded. Element names are matched without their namespace.

#include "Platform/ISO8601.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::s3 {

// A reply that is not the expected well-formed document.
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ListedObject {
    std::optional<std::string> key;
    std::optional<std::string> etag;
    std::optional<Date> lastModified;
    std::optional<std::int64_t> size;
};

// ListObjectsV2 (ListBucketResult).
struct ListObjectsResult {
    std::vector<std::string> commonPrefixes;  // those that carry a prefix text
    std::vector<ListedObject> contents;
    std::optional<bool> isTruncated;
    std::optional<std::string> nextContinuationToken;
};

struct ListedVersion {
    std::optional<std::string> key;
    std::optional<std::string> versionId;
    std::optional<std::string> etag;
    std::optional<Date> lastModified;
    std::optional<std::int64_t> size;
    std::optional<bool> isLatest;
};

// ListObjectVersions (ListVersionsResult); delete markers are not read.
struct ListVersionsResult {
    std::vector<ListedVersion> versions;
    std::optional<bool> isTruncated;
    std::optional<std::string> nextKeyMarker;
    std::optional<std::string> nextVersionIdMarker;
};

// An <Error> document.
struct ErrorDocument {
    std::string code;
    std::string message;
    std::string region;  // set by some redirects and region mismatches
    std::string requestId;
};

// One unfinished multipart upload of a ListMultipartUploadsResult.
struct ListedUpload {
    std::string key;
    std::string uploadId;
    std::optional<std::string> initiatorId;
    std::optional<Date> initiated;
};

// CopyObjectResult.
struct CopyObjectResult {
    std::optional<std::string> etag;
    std::optional<Date> lastModified;
};

struct CompletedPart {
    int partNumber = 0;
    std::string etag;
};

// Throw XmlError for a malformed document or one with another root element.
ListObjectsResult parseListObjects(std::string_view xml);
ListVersionsResult parseListVersions(std::string_view xml);
// InitiateMultipartUploadResult: the upload ID, when there is one.
std::optional<std::string> parseInitiateMultipartUpload(std::string_view xml);
// CompleteMultipartUploadResult: the ETag, when there is a non-empty one.
std::optional<std::string> parseCompleteMultipartUpload(std::string_view xml);
// CopyObjectResult: the ETag, when there is one.
std::optional<std::string> parseCopyObject(std::string_view xml);
// CopyObjectResult: the ETag (when not empty) and the time of the copy.
CopyObjectResult parseCopyObjectResult(std::string_view xml);
// ListMultipartUploadsResult: the uploads that carry a key and an upload ID.
std::vector<ListedUpload> parseListMultipartUploads(std::string_view xml);
// The Status of a VersioningConfiguration ("Enabled", "Suspended"); none when versioning was never set.
std::optional<std::string> parseBucketVersioningStatus(std::string_view xml);

// The error document, when `xml` is one; nothing for any other text. Never throws.
std::optional<ErrorDocument> parseError(std::string_view xml);

// The body of CompleteMultipartUpload: the parts in the order given.
std::string completeMultipartUploadBody(const std::vector<CompletedPart>& parts);

}  // namespace qm::s3
