#pragma once
// The storage-adapter contract: the value types that travel through it, its error type, and the
// abstract adapter every protocol implements. Adapters are serialised objects: their operations are
// blocking calls that are safe to make from any thread (an adapter serialises its own state).

#include "Platform/AsyncStream.hpp"
#include "Platform/ISO8601.hpp"
#include "Platform/GrowingFile.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

using Bytes = std::vector<std::uint8_t>;

// A remote path relative to the mount's root: its names from the root down (the root has none).
struct QMPath {
    std::vector<std::string> components;

    QMPath() = default;
    explicit QMPath(std::vector<std::string> c) : components(std::move(c)) {}
    // Splits on "/" and drops empty pieces; "." and ".." stay names. "", "/" and "//" give the root.
    static QMPath fromString(std::string_view text);

    bool isRoot() const { return components.empty(); }
    // "/" followed by the components joined with "/"; the root prints as "/".
    std::string description() const;
    // The last component ("" for the root).
    std::string name() const { return components.empty() ? std::string() : components.back(); }
    // This path with one more component.
    QMPath appending(const std::string& name) const;
    // This path without its last component (the root stays the root).
    QMPath parent() const;

    friend bool operator==(const QMPath&, const QMPath&) = default;
};

// The identity of one state of a remote item.
struct QMVersion {
    std::optional<std::string> etag;
    std::optional<Date> modifiedAt;
    friend bool operator==(const QMVersion&, const QMVersion&) = default;
};

// An opaque position in a listing. Read as an offset, 8 bytes are a big-endian signed number.
struct QMCursor {
    Bytes data;

    QMCursor() = default;
    explicit QMCursor(Bytes d) : data(std::move(d)) {}
    // Exactly 8 big-endian bytes; a negative offset is stored as 0.
    static QMCursor fromOffset(std::int64_t offset);
    // 0 unless `data` holds exactly 8 bytes; a value below 1 reads as 0.
    std::int64_t offset() const;

    friend bool operator==(const QMCursor&, const QMCursor&) = default;
};

struct QMItemMetadata {
    QMPath path;
    std::string name;
    bool isDirectory = false;
    std::int64_t size = 0;
    std::optional<Date> modifiedAt;
    std::optional<Date> createdAt;
    QMVersion version;
    std::optional<std::string> symlinkTarget;
};

struct QMEnumeration {
    std::vector<QMItemMetadata> items;
    std::optional<QMCursor> nextCursor;
    bool hasMore = false;

    static constexpr std::int64_t defaultPageSize = 1000;
    // Cuts one page out of a complete listing.
    static QMEnumeration page(const std::vector<QMItemMetadata>& items, const std::optional<QMCursor>& cursor,
                              std::int64_t pageSize);
};

// A half-open range of byte offsets: lowerBound included, upperBound excluded.
struct ByteRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    std::int64_t count() const { return upperBound - lowerBound; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct QMFetchResult {
    std::filesystem::path temporaryURL;  // owned by the caller
    QMVersion version;
};

struct QMPutResult {
    QMVersion newVersion;
};

struct QMChange {
    enum class ChangeType { renamed, created, modified, deleted };
    QMPath path;
    ChangeType type = ChangeType::modified;
    std::optional<QMPath> newPath;  // for renamed
    QMVersion version;
};

struct QMCapabilities {
    bool supportsAtomicMove = false;
    bool supportsRangeRequests = false;
    bool supportsServerNotifications = false;
    bool supportsETag = false;
    bool supportsVersioning = false;
    int maxPathLength = 0;
    bool caseSensitive = false;
    bool supportsSymlinks = false;
    friend bool operator==(const QMCapabilities&, const QMCapabilities&) = default;
};

struct QMFileVersion {
    std::string id;
    Date modifiedAt;
    std::int64_t sizeBytes = 0;
    bool isCurrentVersion = false;
    friend bool operator==(const QMFileVersion&, const QMFileVersion&) = default;
};

// The contract's error. One exception type carrying its case and payload; equality compares both.
//
// How adapters report what the server said, so that callers can tell a permanent refusal (given
// back to the program at once, never retried) from a passing failure (kept and retried):
// - missing item: serverError(404, ...) (SMB: SMBAdapterError::pathNotFound).
// - permission refused by the server (SFTP permission denied, HTTP 403, SMB EACCES/EPERM):
//   serverError(403, the server's cause). A refused login stays serverError(401, ...) (SMB:
//   authenticationFailed).
// - name too long (a name over 255 bytes, HTTP 414, S3 KeyTooLongError): serverError(414, cause);
//   a name holding a character the store reserves: serverError(400, cause).
// - quota exceeded or the server's disk full (HTTP 507, SMB ENOSPC/EDQUOT, S3 EntityTooLarge or
//   QuotaExceeded): serverError(507, cause).
// - read-only server or share where the protocol says so apart from a permission refusal (SMB
//   EROFS): serverError(423, cause); elsewhere such a refusal is a 403.
// - a folder that is not empty where an empty one or a file is needed (a move onto it):
//   serverError(409, cause).
// - the server cannot be reached, the connection was lost, or the server did not answer within the
//   adapter's deadline: notConnected() or timeout(seconds) (and SMBAdapterError::notConnected).
//   These, and serverError with a 5xx code other than 507, are the only passing failures.
// - the item is not in the state the caller expected: conflict(path, its current version).
// A refused write never reads as a network or a login failure.
class QMAdapterError : public std::runtime_error {
public:
    enum class Case {
        notImplemented,
        timeout,
        serverError,
        localIOError,
        conflict,
        unsupportedProtocol,
        invalidConfiguration,
        notConnected,
    };

    static QMAdapterError notImplemented(std::string text);
    static QMAdapterError timeout(double seconds);
    static QMAdapterError serverError(int code, std::string message);
    static QMAdapterError localIOError(std::string text);
    static QMAdapterError conflict(QMPath path, QMVersion currentRemoteVersion);
    static QMAdapterError unsupportedProtocol(std::string text);
    static QMAdapterError invalidConfiguration(std::string text);
    static QMAdapterError notConnected();

    Case kind() const { return case_; }
    const std::string& text() const { return text_; }  // text payload, or serverError's message
    int code() const { return code_; }                  // serverError's status code
    double seconds() const { return seconds_; }          // timeout's seconds
    const QMPath& path() const { return path_; }        // conflict's path
    const QMVersion& currentRemoteVersion() const { return version_; }

    friend bool operator==(const QMAdapterError& a, const QMAdapterError& b);

private:
    QMAdapterError(Case c, std::string description);
    Case case_;
    std::string text_;
    int code_ = 0;
    double seconds_ = 0;
    QMPath path_;
    QMVersion version_;
};

// The storage-adapter contract.
//
// Every call below that reaches the server fails, in the terms of QMAdapterError above, with:
// - a lost or unreachable server, or no answer within the deadline: notConnected() or timeout(s);
// - a refused login: serverError(401);
// and per call, for a missing item, an occupied target and a changed version:
// - enumerate, stat, fetch, fetchStream: missing → serverError(404); nothing is occupied or changed.
// - upload, uploadStream: missing parent folder → serverError(404); an item already there is
//   replaced; with an expected version the item no longer has → conflict(path, its version).
// - uploadIfAbsent: missing parent folder → serverError(404); an item already there →
//   conflict(path, its version).
// - deleteItem: missing → serverError(404); with an expected version the item no longer has →
//   conflict(path, its version).
// - move: missing source or target folder → serverError(404); a file or an empty folder at the
//   target is replaced, a folder holding anything → serverError(409); a folder move a store cannot
//   make → notImplemented.
// - mkdir: missing parent folder → serverError(404).
// - setModificationTime: missing → serverError(404).
// The SMB adapter says the same through its own error type: pathNotFound, uploadConflict,
// notConnected, and authenticationFailed (networkError where its client library cannot tell a refused
// password from a failed connection).
class QMProtocolAdapter {
public:
    virtual ~QMProtocolAdapter() = default;

    // A constant description of the protocol; reads no remote state.
    virtual QMCapabilities capabilities() const = 0;
    // Prepares the adapter for the operations below. Before it and after disconnect() they fail with
    // the not-connected error without network traffic.
    virtual void connect() = 0;
    // Marks the adapter not connected and releases its connection state. Never fails.
    virtual void disconnect() noexcept = 0;
    // One page (at most 1000 items) of the immediate children of the directory at `path`.
    virtual QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) = 0;
    // Downloads the whole item, or the byte range, into a new mode-0600 file in the temporary directory.
    virtual QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) = 0;
    // Stores the local file's bytes under `path`. With an expected version, adapters that can test it
    // refuse a remote item in another state, before anything is sent. The item under `path` is
    // replaced in one step (the bytes go to a hidden sibling first, which is then renamed over it, or
    // the store's own all-or-nothing write): a failed or interrupted upload leaves it as it was, and
    // a retry of it finds the version it expected. Neither moves nor removes `contents`.
    virtual QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                               const std::optional<QMVersion>& modifyVersion) = 0;
    // Stores a file that is still being written, with upload's promises: the item under `path` changes
    // only once the whole file is there (the writer finished it), in one step; when the writer abandons
    // the file or the upload fails half-way, the item under `path` is as it was and nothing is left
    // behind (a hidden sibling removed, an unfinished multipart upload aborted) as far as the server
    // can still be reached, and the error is thrown (the writer's reason for an abandoned file). Holds
    // a bounded window of the bytes in memory, whatever the file's size. Adapters whose
    // streamsUploads() is true send the bytes as they arrive; the default waits for the end and then
    // calls upload with the finished file (what wrappers that need the whole file keep).
    virtual QMPutResult uploadStream(const QMPath& path, platform::GrowingFile& contents,
                                     const std::optional<QMVersion>& modifyVersion);
    virtual bool streamsUploads() const { return false; }
    // Downloads the whole item into `into` (a file the caller named), reporting each piece as it
    // arrives, finishes it, and gives the version of what was downloaded. On failure `into` is
    // abandoned with the error, which is thrown. Adapters whose streamsFetches() is true hand on the
    // bytes as they arrive; the default fetches the whole item first.
    virtual QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into);
    virtual bool streamsFetches() const { return false; }
    // Removes the remote item (the contract's `delete`).
    virtual void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) = 0;
    // Renames or moves the item at `from` to `to`. An item at `to` is replaced (a file, or an empty
    // folder by a folder) and is never deleted before the move succeeded: where the protocol has no
    // replacing rename, it is moved aside and put back when the move fails. A folder at `to` that
    // holds anything is refused with serverError(409, ...) and nothing moves. A move of `from` onto
    // itself changes nothing. Stores without folders of their own (S3) refuse to move a folder with
    // notImplemented, touching nothing.
    virtual void move(const QMPath& from, const QMPath& to) = 0;
    virtual void mkdir(const QMPath& path) = 0;
    virtual QMItemMetadata stat(const QMPath& path) = 0;
    // Optional quick path of a creation: stores the local file's bytes under `path` only when no item
    // is there (atomically, in as few requests as the protocol allows), refusing an existing one with
    // conflict(path, its version) and writing nothing then, and gives the new item's metadata as stat
    // would. Adapters without it give nothing and touch nothing (the default, which wrappers keep):
    // the caller then looks for an item, uploads and reads back by itself.
    virtual std::optional<QMItemMetadata> uploadIfAbsent(const QMPath&, const std::filesystem::path&) {
        return std::nullopt;
    }
    // Sets the modification time of the item at `path` where the protocol can (SFTP and SMB attributes,
    // a WebDAV property the server accepts, S3 user metadata "x-amz-meta-mtime") and gives the item's
    // metadata as stat reads it afterwards. Adapters that cannot set it give nothing and touch nothing
    // (the default): the caller keeps the time beside the item's version by itself.
    virtual std::optional<QMItemMetadata> setModificationTime(const QMPath&, Date) { return std::nullopt; }
    // Remote changes pushed by the server. Network adapters return a stream that has already ended.
    virtual AsyncStream<QMChange> watch() const { return AsyncStream<QMChange>::finishedStream(); }
    virtual bool supportsVersioning() const { return false; }
    virtual std::vector<QMFileVersion> listVersions(const QMPath&) { return {}; }
    virtual Bytes downloadVersion(const QMPath&, const std::string&) {
        throw QMAdapterError::notImplemented("versioning not supported by this adapter");
    }
    // One stored version of a file downloaded into a new mode-0600 file in the temporary directory,
    // owned by the caller (so a large version never sits in memory where the adapter can stream it).
    // The default writes what downloadVersion gives; nothing is left behind when it fails.
    virtual QMFetchResult fetchVersion(const QMPath& path, const std::string& versionID);
    // Whether a write that replaces a file keeps the replaced content as a version of its own (asked
    // of the server where that is a setting). The default: no.
    virtual bool keepsReplacedVersions() { return false; }
};

}  // namespace qm
