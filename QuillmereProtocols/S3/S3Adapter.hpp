#pragma once
// The storage adapter of S3 mounts: one bucket of an S3-compatible object store, with a static
// access key. The flat key space is shown as a tree: a path's object key is its components joined
// with "/", and a folder is a common prefix under the delimiter "/" or an empty marker object whose
// key ends with "/" (what mkdir creates). Every operation is answered by requests to the store;
// nothing is cached. A modification time set by a program travels as the user metadata
// "x-amz-meta-mtime" (seconds and nanoseconds since 1970, "1700000000.123456789"); HEAD reads it
// back, a listing (which carries no user metadata) gives the store's LastModified.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace s3 {
class S3Client;
struct Call;
struct ObjectHead;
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
        // As for WebDAV: an endpoint whose certificate does not verify is held to its pinned key.
        bool allowSelfSignedTLS = false;
    };

    // Files of at least this size are uploaded in parts of `partSize` (the last holds the rest).
    static constexpr std::int64_t multipartThreshold = 64LL << 20;
    static constexpr std::int64_t partSize = 16LL << 20;
    // Parts of one upload in flight at once.
    static constexpr int partsInFlight = 8;
    // The largest object one CopyObject can copy; a larger one keeps no modification time here.
    static constexpr std::int64_t maxCopySize = 5LL << 30;
    // The user metadata that carries a modification time.
    static constexpr const char* mtimeHeader = "x-amz-meta-mtime";

    explicit S3Adapter(Config config);
    ~S3Adapter() override;

    QMCapabilities capabilities() const override;
    // Builds a new client from the configuration. Sends nothing (so wrong credentials or a missing
    // bucket show only at the first operation) unless aborts of failed uploads are pending: those
    // are tried first, and whatever still cannot reach the store stays pending. Throws
    // QMAdapterError::invalidConfiguration for an endpoint that is not an http or https URL.
    void connect() override;
    void disconnect() noexcept override;
    // One ListObjectsV2 page of at most 1000 keys; the cursor carries the continuation token.
    // Listing failures reach the caller as the client's errors, untranslated.
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override;
    // An empty range sends nothing and gives an empty file; an inverted or negative range throws
    // std::invalid_argument.
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override;
    // One PutObject below multipartThreshold, else a multipart upload whose parts are sent
    // concurrently. With an expected ETag the store refuses a changed object (conflict). The new
    // object carries no modification time of its own (stat gives the upload's time).
    // Unfinished uploads: a failed multipart upload is aborted; an abort that cannot reach the store
    // stays pending and is tried again before the next upload (and at the next connect). A multipart
    // upload that succeeds also aborts the earlier unfinished uploads of the same key by the same
    // initiator that the store still lists (a crash or a lost reply can leave those behind).
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override;
    // As upload, for a file still being written. A file that ends within one part (partSize) is sent
    // as upload sends it once the writer finished. A longer one becomes a multipart upload, started
    // when the first part is full; each part is sent as soon as the writer has written all of it
    // (partsInFlight at most, read from the file, never gathered in memory) and the upload is
    // completed once the writer finished. The version check is upload's (before anything is sent and
    // again on the completion). A writer that abandons the file, or a part that fails, aborts the
    // multipart upload (as upload does) and nothing under the key changes; the writer's reason is
    // thrown. Parts already waiting for the writer notice a failed part when the writer next adds
    // bytes, finishes or abandons the file.
    QMPutResult uploadStream(const QMPath& path, platform::GrowingFile& contents,
                             const std::optional<QMVersion>& modifyVersion) override;
    bool streamsUploads() const override { return true; }
    // GetObject whose reply is appended to `into` as it arrives.
    QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override;
    bool streamsFetches() const override { return true; }
    // An object is deleted; a folder (no object at the path, but a marker or objects under it) is
    // deleted with its marker and everything under it. Nothing to delete is a 404.
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override;
    // CopyObject, then DeleteObject of the source.
    void move(const QMPath& from, const QMPath& to) override;
    // An empty marker object "key/". The root exists already: nothing is sent.
    void mkdir(const QMPath& path) override;
    // HeadObject; a path without an object that has a marker or objects under it is a folder; the
    // root is a folder when the bucket can be reached. A file's modifiedAt is its "x-amz-meta-mtime"
    // where it has one; its version stays the ETag with LastModified.
    QMItemMetadata stat(const QMPath& path) override;
    // One PutObject with If-None-Match: *, below multipartThreshold (larger files give nothing).
    // The metadata comes from what is known already: the local file's size, the reply's ETag, and
    // the reply's Date (or now) as the time. The existing object's version comes with a conflict.
    // A folder of the same name is not looked for (the caller has looked the name up).
    std::optional<QMItemMetadata> uploadIfAbsent(const QMPath& path, const std::filesystem::path& contents) override;
    // Copies the object onto itself with "x-amz-meta-mtime" set, keeping its content type and other
    // metadata (HeadObject, then CopyObject). Folders, the root and objects above maxCopySize give
    // nothing. The ETag of the copy is the object's (radosgw keeps it, also for multipart objects;
    // where a store gives a new one, the result carries it).
    std::optional<QMItemMetadata> setModificationTime(const QMPath& path, Date time) override;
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
    // A modification time as "x-amz-meta-mtime" carries it: seconds since 1970, a dot, nine digits
    // of nanoseconds ("-" before times before 1970).
    static std::string mtimeText(Date time);
    // Reads mtimeText's form; fewer fraction digits, none at all (whole seconds) and more than nine
    // (cut to nanoseconds) are read too. Anything else gives nothing.
    static std::optional<Date> mtimeFromText(std::string_view text);

    // Called with every request of the clients that connect() builds after this call (tests count
    // requests with it).
    void setRequestHook(std::function<void(const s3::Call&)> hook);

private:
    // mapError of the exception being handled, with this adapter's deadline.
    QMAdapterError mapCurrentError(const QMPath& path) const;
    // True when `path` names a folder (a marker or objects below it).
    bool isFolder(const QMPath& path);
    std::shared_ptr<s3::S3Client> takeClient() const;
    // The length of part `index` (from 0) of the file: partSize, less for the last part, 0 past the
    // end. It may wait until the part's bytes are there; what it throws ends the upload.
    using PartLength = std::function<std::int64_t(int index)>;
    // A multipart upload of the file's parts, partsInFlight at a time, aborted when anything fails
    // (see upload). A failure of `partLength` is rethrown as it came; others as the contract's errors.
    std::optional<std::string> multipartUpload(s3::S3Client& client, const std::string& key,
                                               const std::filesystem::path& fileURL, const PartLength& partLength,
                                               const QMPath& path, const std::optional<std::string>& ifMatch);
    // Its steps. A conflict when the object's current tag is not `ifMatch`.
    void checkCurrentETag(s3::S3Client& client, const std::string& key, const QMPath& path, const std::string& ifMatch);
    // Starts the upload and notes it as unfinished; returns its ID.
    std::string startUpload(s3::S3Client& client, const std::string& key, const QMPath& path);
    // The parts sent, or the first failure and the file's own failure, if any.
    struct SentParts;
    SentParts sendParts(s3::S3Client& client, const std::string& key, const std::string& uploadId,
                        const std::filesystem::path& fileURL, const PartLength& partLength);
    // Completes the upload (abandoning it when that fails), then aborts the earlier unfinished
    // uploads of the same key; returns the object's tag.
    std::optional<std::string> completeUpload(s3::S3Client& client, const std::string& key, const std::string& uploadId,
                                              const SentParts& sent, const QMPath& path,
                                              const std::optional<std::string>& ifMatch);
    // Aborts an upload of this process and drops its note.
    void abandonUpload(s3::S3Client& client, const std::string& key, const std::string& uploadId);
    void deleteFolder(s3::S3Client& client, const QMPath& path, std::exception_ptr notFound);
    // Runs one request that sends (part of) a local file; a local read failure is a localIOError.
    template <class Send>
    auto sendingFile(const QMPath& path, Send&& send) const;
    // Aborts an unfinished upload; when the store cannot be reached, the abort stays pending.
    void abortUpload(s3::S3Client& client, const std::string& key, const std::string& uploadId);
    // False when the store could not be reached (the upload may still be there).
    bool tryAbort(s3::S3Client& client, const std::string& key, const std::string& uploadId);
    // Tries the pending aborts in order until one cannot reach the store.
    void retryPendingAborts(s3::S3Client& client);
    // Aborts the unfinished uploads noted for this store and bucket (an earlier process, or an abort
    // that could not reach the store); one still out of reach stays noted.
    void removeLeftoverUploads(s3::S3Client& client);
    std::string serverText() const;
    // The unfinished uploads of `key` that the initiator of `uploadId` started before it.
    std::vector<std::string> earlierUploads(s3::S3Client& client, const std::string& key, const std::string& uploadId);
    QMItemMetadata fileItem(const QMPath& path, const s3::ObjectHead& head) const;

    struct PendingAbort {
        std::string key;
        std::string uploadId;
        friend bool operator==(const PendingAbort&, const PendingAbort&) = default;
    };

    const Config config_;
    mutable std::mutex mutex_;
    std::shared_ptr<s3::S3Client> s3Client_;
    bool isConnected_ = false;
    std::function<void(const s3::Call&)> requestHook_;
    std::vector<PendingAbort> pendingAborts_;
};

}  // namespace qm
