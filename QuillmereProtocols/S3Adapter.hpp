#pragma once
// The storage adapter of S3 mounts: one bucket of an S3-compatible object store, with a static
// access key. The flat key space is shown as a tree: a path's object key is its components joined
// with "/", and a folder is a common prefix under the delimiter "/" or an empty marker object whose
// key ends with "/" (what mkdir creates). Every operation is answered by requests to the store;
// nothing is cached.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

namespace s3 {
class S3Client;
}

class S3Adapter : public QMProtocolAdapter {
public:
    struct Config {
        std::string bucket;
        std::string accessKeyID;
        std::string secretAccessKey;  // in memory only; never logged or put into an error
        std::string region;
        std::optional<std::string> endpoint;  // scheme://host[:port]; absent: AWS for the region
        bool forcePathStyle = false;
        // The connect time-out, and how long a request may go without any byte moving before it
        // fails with QMAdapterError::timeout.
        long timeoutSeconds = 60;
    };

    // Files of at least this size are uploaded in parts of `partSize` (the last holds the rest).
    static constexpr std::int64_t multipartThreshold = 64LL << 20;
    static constexpr std::int64_t partSize = 16LL << 20;
    // Parts of one upload in flight at once.
    static constexpr int partsInFlight = 8;

    explicit S3Adapter(Config config);
    ~S3Adapter() override;

    QMCapabilities capabilities() const override;
    // Builds a new client from the configuration; sends nothing, so wrong credentials or a missing
    // bucket show only at the first operation. Throws QMAdapterError::invalidConfiguration for an
    // endpoint that is not an http or https URL.
    void connect() override;
    void disconnect() noexcept override;
    // One ListObjectsV2 page of at most 1000 keys; the cursor carries the continuation token.
    // Listing failures reach the caller as the client's errors, untranslated.
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override;
    // An empty range sends nothing and gives an empty file; an inverted or negative range throws
    // std::invalid_argument.
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override;
    // One PutObject below multipartThreshold, else a multipart upload whose parts are sent
    // concurrently. With an expected ETag the store refuses a changed object (conflict). A failed
    // multipart upload is always aborted.
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override;
    // An object is deleted; a folder (no object at the path, but a marker or objects under it) is
    // deleted with its marker and everything under it. Nothing to delete is a 404.
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override;
    // CopyObject, then DeleteObject of the source.
    void move(const QMPath& from, const QMPath& to) override;
    // An empty marker object "key/". The root exists already: nothing is sent.
    void mkdir(const QMPath& path) override;
    // HeadObject; a path without an object that has a marker or objects under it is a folder; the
    // root is a folder when the bucket can be reached.
    QMItemMetadata stat(const QMPath& path) override;
    bool supportsVersioning() const override { return true; }
    // The versions of exactly this object (not of other keys that start with its key).
    std::vector<QMFileVersion> listVersions(const QMPath& path) override;
    Bytes downloadVersion(const QMPath& path, const std::string& versionID) override;
    // GetObject of that version, streamed into the temporary file.
    QMFetchResult fetchVersion(const QMPath& path, const std::string& versionID) override;
    // GetBucketVersioning: true only while the bucket's versioning is "Enabled" (not when it was never
    // set, nor "Suspended", where a replacing write discards the content it replaces).
    bool keepsReplacedVersions() override;

    // Key rules.
    static std::string objectKey(const QMPath& path);
    static std::string listingPrefix(const QMPath& path);
    static std::string folderMarkerKey(const QMPath& path);
    // The key split at "/" with empty pieces dropped.
    static QMPath pathFromKey(std::string_view key);
    // "bucket/key" with the key percent-encoded as URL paths allow (x-amz-copy-source).
    static std::string copySource(const std::string& bucket, const std::string& key);
    // The error the caller sees for a failure of the client (`path`: the operation's path).
    static QMAdapterError mapError(std::exception_ptr error, const QMPath& path, double timeoutSeconds = 60);

private:
    // mapError of the exception being handled, with this adapter's deadline.
    QMAdapterError mapCurrentError(const QMPath& path) const;
    // True when `path` names a folder (a marker or objects below it).
    bool isFolder(const QMPath& path);
    std::shared_ptr<s3::S3Client> takeClient() const;
    std::optional<std::string> multipartUploadStreaming(s3::S3Client& client, const std::string& key,
                                                        const std::filesystem::path& fileURL, std::int64_t fileSize,
                                                        const QMPath& path, const std::optional<std::string>& ifMatch);
    void deleteFolder(s3::S3Client& client, const QMPath& path, std::exception_ptr notFound);

    const Config config_;
    mutable std::mutex mutex_;
    std::shared_ptr<s3::S3Client> s3Client_;
    bool isConnected_ = false;
};

}  // namespace qm
