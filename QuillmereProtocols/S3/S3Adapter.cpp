/*
 * Presents a flat S3 bucket as a tree of files and folders: paths are joined into keys with
 * slashes, and a folder is either a marker object whose key ends in a slash or just a prefix that
 * other keys share. connect builds the client, and the operations then take a shared reference to
 * it through takeClient, which throws until connect has run. One mutex guards the client, the
 * connected flag, the request hook and the list of pending aborts, and it is not held during
 * requests. Large uploads run as a start, parallel parts and a completion, and are noted outside
 * this object so that unfinished ones can be aborted later, by another process if need be.
 * Failures of the client are mapped to QMAdapterError, except that enumerate passes the store's
 * own refusals through.
 */
#include "QuillmereProtocols/S3/S3Adapter.hpp"

#include "QuillmereProtocols/AtomicReplace.hpp"

#include "Platform/TempFile.hpp"
#include "Platform/UTF8.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereProtocols/TLSPins.hpp"
#include "QuillmereProtocols/S3/S3Xml.hpp"
#include "QuillmereProtocols/StreamedTransfers.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

namespace qm {
namespace {

namespace fs = std::filesystem;

bool endsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// The item name of a key text: its last piece, or the whole text when it has none.
std::string nameOf(std::string_view text, const QMPath& path) {
    return path.components.empty() ? std::string(text) : path.components.back();
}

// radosgw compares If-Match on writes with the bare tag only; AWS accepts the bare tag as well.
std::string bareETag(const std::string& etag) {
    // The size check keeps a lone quote from counting as both ends. "abc" in quotes becomes abc,
    // while a weak tag such as W/"abc" begins with W and is returned whole.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

// An ETag as HEAD gives it: in double quotes (radosgw sends CopyObjectResult's bare).
std::optional<std::string> quotedETag(std::optional<std::string> etag) {
    // An absent tag stays absent, and a tag that already has both quotes is not quoted twice.
    if (etag && (etag->size() < 2 || etag->front() != '"' || etag->back() != '"')) *etag = '"' + *etag + '"';
    return etag;
}

// The size of a local file to upload, once it is known to be readable.
std::int64_t uploadSourceSize(const fs::path& contents) {
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(contents, ec));
    // On failure file_size returns its largest value, which the cast above turns into -1, so the
    // error code has to be checked before the size is used.
    if (ec) throw QMAdapterError::localIOError("Could not stat upload source: " + ec.message());
    // A file can have a readable size and still refuse to be opened, so it is opened once and
    // closed again. A permission problem then shows up as a local error before any request is
    // sent.
    int fd = ::open(contents.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw QMAdapterError::localIOError("Could not read upload source: " + std::string(std::strerror(errno)));
    ::close(fd);
    return size;
}

// Builds the item from a common prefix of a listing. For docs/2024/ the slash is dropped before
// the path is made, giving the name 2024. There is no object behind a prefix, so size, time and
// version stay unset.
QMItemMetadata folderItem(std::string_view prefix) {
    std::string_view text = endsWithSlash(prefix) ? prefix.substr(0, prefix.size() - 1) : prefix;
    QMItemMetadata m;
    m.path = S3Adapter::pathFromKey(text);
    m.name = nameOf(text, m.path);
    m.isDirectory = true;
    return m;
}

// Needs an object that has a key, since the key is dereferenced at once; enumerate skips entries
// without one before calling. A key with a trailing slash is a folder marker and becomes a
// directory item, with the slash left out of its path and name.
QMItemMetadata objectItem(const s3::ListedObject& o) {
    const std::string& key = *o.key;
    std::string_view text = key;
    QMItemMetadata m;
    m.isDirectory = endsWithSlash(key);
    if (m.isDirectory) text.remove_suffix(1);
    m.path = S3Adapter::pathFromKey(text);
    m.name = nameOf(text, m.path);
    m.size = o.size.value_or(0);
    m.modifiedAt = o.lastModified;
    m.version = QMVersion{o.etag, o.lastModified};
    return m;
}

}  // namespace

S3Adapter::S3Adapter(Config config) : config_(std::move(config)) {}

S3Adapter::~S3Adapter() = default;

// Atomic moves are denied because move is a copy followed by a delete, and both names exist in
// between.
QMCapabilities S3Adapter::capabilities() const {
    return QMCapabilities{
        .supportsAtomicMove = false,
        .supportsRangeRequests = true,
        .supportsServerNotifications = false,
        .supportsETag = true,
        .supportsVersioning = true,
        .maxPathLength = 1024,
        .caseSensitive = true,
        .supportsSymlinks = false,
    };
}

// Can be called again to replace the client: calls already running keep the old one through their
// own reference, and later ones get the new one. Nothing here contacts the store unless aborts are
// waiting from before.
void S3Adapter::connect() {
    std::optional<std::string> endpoint = config_.endpoint;
    // Takes off one trailing slash, so that an endpoint given with or without it leads to the same
    // setting.
    if (endpoint && endsWithSlash(*endpoint)) endpoint->pop_back();
    s3::ClientConfig cc;
    cc.region = config_.region;
    cc.endpoint = endpoint;
    cc.forcePathStyle = config_.forcePathStyle;
    cc.credentials = {config_.accessKeyID, config_.secretAccessKey};
    cc.timeoutSeconds = config_.timeoutSeconds;
    http::ClientOptions options;
    // Pinned keys are handed over only when self-signed certificates are allowed; otherwise the
    // options keep their defaults.
    if (config_.allowSelfSignedTLS) options.pinnedKeys = QMTLSPins::pinnedKeys();
    auto client = std::make_shared<s3::S3Client>(std::move(cc), std::move(options));
    {
        std::lock_guard lock(mutex_);
        if (requestHook_) client->setRequestHook(requestHook_);
        s3Client_ = client;
        isConnected_ = true;
    }
    // Called after the lock is released, because retryPendingAborts locks the same mutex itself
    // and would deadlock inside the block above.
    retryPendingAborts(*client);
}

// Takes effect at the next connect, which copies the hook into the client it builds. A client that
// is already in use is not changed.
void S3Adapter::setRequestHook(std::function<void(const s3::Call&)> hook) {
    std::lock_guard lock(mutex_);
    requestHook_ = std::move(hook);
}

void S3Adapter::disconnect() noexcept {
    // Declared before the lock so that it is destroyed after it: the mutex is released first, and
    // only then may the last reference to the client go away. Tearing down a client therefore does
    // not hold up other threads.
    std::shared_ptr<s3::S3Client> old;
    std::lock_guard lock(mutex_);
    old = std::move(s3Client_);
    isConnected_ = false;
}

// Returns a shared reference, so that a disconnect on another thread cannot destroy the client in
// the middle of a request. The caller should take it once and use that one throughout an
// operation.
std::shared_ptr<s3::S3Client> S3Adapter::takeClient() const {
    std::lock_guard lock(mutex_);
    if (!s3Client_ || !isConnected_) throw QMAdapterError::notConnected();
    return s3Client_;
}

// Joins the components without a leading or trailing slash: docs and a.txt give docs/a.txt. The
// root gives an empty string, which is why callers that need a real object deal with the root
// separately.
std::string S3Adapter::objectKey(const QMPath& path) {
    std::string key;
    for (std::size_t i = 0; i < path.components.size(); ++i) {
        if (i) key += '/';
        key += path.components[i];
    }
    return key;
}

// The trailing slash limits the listing to the folder itself: docs/ does not match docs2/a.txt, as
// docs alone would. The root needs an empty prefix, since a lone slash would match only keys that
// begin with one.
std::string S3Adapter::listingPrefix(const QMPath& path) { return path.isRoot() ? "" : objectKey(path) + "/"; }

// For the root this would give a lone slash, so stat, mkdir and deleteItem deal with the root
// before it is used.
std::string S3Adapter::folderMarkerKey(const QMPath& path) { return objectKey(path) + "/"; }

QMPath S3Adapter::pathFromKey(std::string_view key) { return QMPath::fromString(key); }

// The value goes into a request header, so the key is encoded here while the bucket name is put in
// as it is. A key a b/c.txt in bucket photos gives photos/a%20b/c.txt.
std::string S3Adapter::copySource(const std::string& bucket, const std::string& key) {
    // Letters, digits and - . _ ~ ! $ & ' ( ) * + , ; = : @ / stay; every other byte becomes %XX.
    return bucket + "/" + http::percentEncodeKeeping(key, "!$&'()*+,;=:@/");
}

// Rethrows the stored exception so that the catch clauses can sort it by type. The specific types
// have to stay ahead of std::exception, or the general clause would take them and their status,
// timeout or connection details would be lost.
QMAdapterError S3Adapter::mapError(std::exception_ptr error, const QMPath& path, double timeoutSeconds) {
    try {
        std::rethrow_exception(error);
    } catch (const s3::ServiceError& e) {
        const std::string& code = e.code();
        // Chosen by error code before the status is looked at, so these results are 404 whatever
        // status came with them. move depends on that number to recognise a possible folder.
        if (code == "NoSuchKey" || code == "NotFound" || code == "NoSuchBucket") {
            return QMAdapterError::serverError(404, e.what());
        }
        if (code == "AccessDenied") return QMAdapterError::serverError(403, e.what());
        if (code == "KeyTooLongError") return QMAdapterError::serverError(414, e.what());
        if (code == "EntityTooLarge" || code == "QuotaExceeded") return QMAdapterError::serverError(507, e.what());
        // A failed precondition becomes a conflict with an empty version, because the refusal does
        // not tell what the object's current tag is. upload and uploadIfAbsent ask for it with a
        // HEAD afterwards.
        if (e.status() == 412) return QMAdapterError::conflict(path, QMVersion{});
        return QMAdapterError::serverError(static_cast<int>(e.status()), e.what());
    } catch (const http::TransportError& e) {
        // The server cannot be reached or stopped answering: transient.
        if (e.isTimeout()) {
            QMLog::adapter().info(std::string("S3 request timed out: ") + e.what());
            return QMAdapterError::timeout(timeoutSeconds);
        }
        if (e.isConnectionFailure()) {
            QMLog::adapter().info(std::string("S3 server unreachable: ") + e.what());
            return QMAdapterError::notConnected();
        }
        return QMAdapterError::serverError(0, e.what());
    } catch (const QMAdapterError& e) {
        // An error that is already in the adapter's form passes unchanged, so an exception may go
        // through this mapping twice, as happens with errors out of sendParts.
        return e;
    } catch (const std::exception& e) {
        return QMAdapterError::serverError(0, e.what());
    } catch (...) {
        return QMAdapterError::serverError(0, "unknown error");
    }
}

// Returns one page per call. The caller passes nextCursor back to get the following page, and the
// cursor is nothing more than the bytes of the store's continuation token.
QMEnumeration S3Adapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    auto client = takeClient();
    removeLeftoverUploads(*client);
    const std::string prefix = listingPrefix(path);
    s3::ListObjectsRequest request;
    if (!prefix.empty()) request.prefix = prefix;
    // With the delimiter the store folds deeper keys into common prefixes. Under docs/ the key
    // docs/2024/a.txt is reported once as docs/2024/, so a listing shows a single level only.
    request.delimiter = "/";
    request.maxKeys = 1000;
    if (cursor && !cursor->data.empty()) {
        std::string token(cursor->data.begin(), cursor->data.end());
        // A cursor that is not valid UTF-8 cannot be a token from the store. It is ignored, and
        // the listing starts from the first page.
        if (platform::utf8::isValid(token)) request.continuationToken = std::move(token);
    }
    s3::ListObjectsResult r;
    try {
        r = client->listObjectsV2(config_.bucket, request);
    } catch (const http::TransportError&) {
        // The store's own refusals reach the caller as they are; a lost server is a passing failure.
        throw mapCurrentError(path);
    }

    QMEnumeration e;
    for (const auto& p : r.commonPrefixes) e.items.push_back(folderItem(p));
    for (const auto& o : r.contents) {
        // Listing docs/ also returns the marker docs/ when there is one. That is the listed folder
        // itself and not an entry in it.
        if (!o.key || *o.key == prefix) continue;
        e.items.push_back(objectItem(o));
    }
    e.hasMore = r.isTruncated.value_or(false);
    if (e.hasMore && r.nextContinuationToken) {
        e.nextCursor = QMCursor(Bytes(r.nextContinuationToken->begin(), r.nextContinuationToken->end()));
    }
    return e;
}

// Looks for an object first and for a folder second, so when both a and a/b.txt exist, the path a
// is reported as a file. The root has no object and is checked by asking for the bucket.
QMItemMetadata S3Adapter::stat(const QMPath& path) {
    auto client = takeClient();
    QMItemMetadata m;
    m.path = path;
    m.name = path.name();
    if (path.isRoot()) {
        try {
            client->headBucket(config_.bucket);
        } catch (...) {
            throw mapCurrentError(path);
        }
        m.isDirectory = true;
        return m;
    }
    const std::string key = objectKey(path);
    std::exception_ptr notFound;
    try {
        return fileItem(path, client->headObject(config_.bucket, key));
    } catch (const s3::ServiceError& e) {
        if (e.status() != 404) throw mapCurrentError(path);
        // Kept so that, if the folder check finds nothing either, the caller gets the original 404
        // of the object.
        notFound = std::current_exception();
    } catch (...) {
        throw mapCurrentError(path);
    }

    // No object: a folder when it has a marker or anything under it.
    const std::string marker = folderMarkerKey(path);
    s3::ListObjectsResult r;
    try {
        // One entry is enough to show that the folder exists, so the listing asks for no more than
        // that.
        r = client->listObjectsV2(config_.bucket, {marker, std::nullopt, 1, std::nullopt});
    } catch (...) {
        throw mapCurrentError(path);
    }
    if (r.contents.empty() && r.commonPrefixes.empty()) throw mapError(notFound, path);
    m.isDirectory = true;
    // Keys come in ascending order and the marker is the shortest key with this prefix, so if it
    // exists it is the first entry. Otherwise the folder exists only through its contents and gets
    // no time or version.
    if (!r.contents.empty() && r.contents.front().key == marker) {
        m.modifiedAt = r.contents.front().lastModified;
        m.version = QMVersion{r.contents.front().etag, r.contents.front().lastModified};
    }
    return m;
}

// Shows two different times: modifiedAt prefers the time stored in the object's metadata, while
// the version keeps the store's own. Setting a file's time must not hide that the object itself
// was rewritten later.
QMItemMetadata S3Adapter::fileItem(const QMPath& path, const s3::ObjectHead& head) const {
    QMItemMetadata m;
    m.path = path;
    m.name = path.name();
    m.size = head.contentLength.value_or(0);
    m.modifiedAt = head.lastModified;
    for (const auto& [name, value] : head.metadata) {
        if (name != mtimeHeader) continue;
        // Text that cannot be parsed leaves the store's time in place.
        if (auto t = mtimeFromText(value)) m.modifiedAt = t;
    }
    m.version = QMVersion{head.etag, head.lastModified};
    return m;
}

std::string S3Adapter::mtimeText(Date time) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Negated as an unsigned value, because the lowest 64-bit integer has no positive counterpart
    // and negating it as a signed one would overflow.
    const std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    char text[48];
    std::snprintf(text, sizeof text, "%s%llu.%09llu", ns < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 1000000000u),
                  static_cast<unsigned long long>(magnitude % 1000000000u));
    return text;
}

// Accepts an optional minus sign, whole seconds and an optional fraction. 1700000000.25 gives
// 1700000000 seconds and 250000000 nanoseconds. Empty text, a lone minus, a dot with no digits
// after it and exponents all give no value.
std::optional<Date> S3Adapter::mtimeFromText(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Whole seconds within the range of nanosecond times (about 292 years either side of 1970).
    if (!digits(whole) || whole.size() > 10 || (dot != std::string_view::npos && !digits(fraction)))
        return std::nullopt;
    std::int64_t seconds = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    // The limit keeps the product below from overflowing: 9,000,000,000 seconds are 9.0e18
    // nanoseconds, and with a full fraction added that is still under the 64-bit maximum of about
    // 9.22e18. The earlier limit of ten digits keeps from_chars within range too.
    if (seconds > 9'000'000'000) return std::nullopt;
    std::int64_t nanos = 0;
    // Reads the fraction as nine digits, filling up with zeros and dropping what goes beyond. A
    // fraction of 5 becomes 500000000, not 5.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    const std::int64_t total = seconds * 1'000'000'000 + nanos;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(negative ? -total : total)));
}

// Puts an object under the marker key, which keeps a folder visible while nothing is in it. Parent
// folders get no markers, since they show up through this key's prefix. The root always exists, so
// nothing is sent for it.
void S3Adapter::mkdir(const QMPath& path) {
    auto client = takeClient();
    if (path.isRoot()) return;
    try {
        client->putObject(config_.bucket, folderMarkerKey(path), s3::Body{}, std::nullopt);
    } catch (...) {
        throw mapCurrentError(path);
    }
}

void S3Adapter::deleteItem(const QMPath& path, const std::optional<QMVersion>&) {
    auto client = takeClient();
    if (path.isRoot()) throw std::invalid_argument("the root of a bucket cannot be deleted");
    const std::string key = objectKey(path);
    std::exception_ptr notFound;
    try {
        // S3 reports success when a key that does not exist is deleted, so only this HEAD can tell
        // a file from a folder or from nothing at all.
        client->headObject(config_.bucket, key);
    } catch (const s3::ServiceError& e) {
        if (e.status() != 404) throw mapCurrentError(path);
        notFound = std::current_exception();
    } catch (...) {
        throw mapCurrentError(path);
    }
    // Only a 404 leads here. When an object exists under the plain key, that object alone is
    // deleted, and keys below the same name followed by a slash stay.
    if (notFound) return deleteFolder(*client, path, notFound);
    try {
        client->deleteObject(config_.bucket, key);
    } catch (...) {
        throw mapCurrentError(path);
    }
}

// Lists without a delimiter, so the marker and the contents of nested folders come in the same
// listing and are deleted one by one. A failure part way leaves the earlier deletions done;
// calling again goes on with what is left.
void S3Adapter::deleteFolder(s3::S3Client& client, const QMPath& path, std::exception_ptr notFound) {
    s3::ListObjectsRequest request;
    request.prefix = folderMarkerKey(path);
    request.maxKeys = 1000;
    std::size_t deleted = 0;
    // The store lists keys in ascending order and each page goes on after the one before: a page that
    // goes back to a key already deleted, repeats the cursor it was asked with, or keeps answering
    // with nothing while saying there is more, makes no progress, and the loop stops there.
    std::optional<std::string> lastKey;
    int emptyPages = 0;
    constexpr int kMaxEmptyPages = 16;
    // Builds the error only, and the call sites throw it. It carries the count so that the caller
    // can see how much is already gone.
    const auto stalled = [&](const std::string& why) {
        return QMAdapterError::serverError(0, "S3 folder delete of " + path.description() + " stopped: " + why +
                                                  " (" + std::to_string(deleted) + " objects deleted)");
    };
    try {
        do {
            const s3::ListObjectsResult r = client.listObjectsV2(config_.bucket, request);
            bool any = false;
            for (const auto& o : r.contents) {
                if (!o.key) continue;
                // Checked before the delete. After docs/b is deleted, a page offering docs/a or
                // docs/b again stops the loop, while docs/c goes on.
                if (lastKey && *o.key <= *lastKey) throw stalled("the store listed " + *o.key + " again");
                client.deleteObject(config_.bucket, *o.key);
                lastKey = *o.key;
                any = true;
                ++deleted;
            }
            const auto asked = std::move(request.continuationToken);
            // Moving from an optional leaves it holding an emptied string, so it has to be reset.
            // An empty token is what ends the loop when the page names no successor.
            request.continuationToken.reset();
            if (r.isTruncated.value_or(false) && r.nextContinuationToken && !r.nextContinuationToken->empty()) {
                if (asked && *r.nextContinuationToken == *asked) throw stalled("the store repeated its cursor");
                // Only empty pages in a row count, and one deleted object starts the count again.
                // Sixteen are accepted; the seventeenth that still promises more stops the loop.
                emptyPages = any ? 0 : emptyPages + 1;
                if (emptyPages > kMaxEmptyPages) throw stalled("the store keeps answering with empty pages");
                request.continuationToken = r.nextContinuationToken;
            }
        } while (request.continuationToken);
    } catch (const QMAdapterError&) {
        throw;
    } catch (...) {
        throw mapCurrentError(path);
    }
    // Nothing was under the prefix, so there was neither an object nor a folder, and the 404 from
    // deleteItem is the answer.
    if (deleted == 0) throw mapError(notFound, path);
}

// May only be called inside a catch block. Elsewhere there is no current exception, and rethrowing
// a null one is undefined.
QMAdapterError S3Adapter::mapCurrentError(const QMPath& path) const {
    return mapError(std::current_exception(), path, static_cast<double>(config_.timeoutSeconds));
}

// Runs a request whose body is read from a local file and sorts its failures. A std::system_error
// is reported as a local read error; left to mapError it would look like a fault of the server.
template <class Send>
auto S3Adapter::sendingFile(const QMPath& path, Send&& send) const {
    try {
        return send();
    } catch (const std::system_error& e) {
        throw QMAdapterError::localIOError("Could not read upload source: " + e.code().message());
    } catch (...) {
        throw mapCurrentError(path);
    }
}

// A failing stat counts as no folder. Callers use this while they already hold an error, and that
// error is then the one reported.
bool S3Adapter::isFolder(const QMPath& path) {
    try {
        return stat(path).isDirectory;
    } catch (const QMAdapterError&) {
        return false;
    }
}

// Copies first and deletes second, so a failed copy leaves the source as it was. A failed delete
// leaves two objects, which is reported as an error of its own and not undone.
void S3Adapter::move(const QMPath& from, const QMPath& to) {
    auto client = takeClient();
    const std::string source = objectKey(from);
    const std::string destination = objectKey(to);
    try {
        client->copyObject(config_.bucket, copySource(config_.bucket, source), destination);
    } catch (...) {
        QMAdapterError error = mapCurrentError(from);
        // A folder is no object: moving one would mean copying and deleting everything under it,
        // which is not done; nothing at the target is touched.
        if (error.kind() == QMAdapterError::Case::serverError && error.code() == 404 && isFolder(from))
            throw QMAdapterError::notImplemented("moving a folder on S3 (" + from.description() + ")");
        throw error;
    }
    // Logs the half-finished move and returns the error for the caller to throw, so that the state
    // is on record even if the caller drops the exception.
    const auto partialFailure = [&](const std::string& description) {
        QMLog::adapter().error("S3 move partial failure: copied " + source + " → " + destination +
                               " but source delete failed: " + description + ". Object exists at both locations.");
        return QMAdapterError::serverError(
            0, "S3 move partial failure: copied " + source + " → " + destination + " but source delete failed: " +
                   description + ". " + "The object now exists at both locations; manual cleanup may be needed.");
    };
    try {
        client->deleteObject(config_.bucket, source);
    } catch (const std::exception& e) {
        throw partialFailure(e.what());
    } catch (...) {
        throw partialFailure("unknown error");
    }
}

// The range is half open while an HTTP range includes its last byte: 0..<100 is sent as
// bytes=0-99. Without a range the whole object is fetched.
QMFetchResult S3Adapter::fetch(const QMPath& path, const std::optional<ByteRange>& range) {
    auto client = takeClient();
    const std::string key = objectKey(path);
    std::optional<std::string> rangeHeader;
    if (range) {
        if (range->lowerBound < 0 || range->upperBound < range->lowerBound) {
            throw std::invalid_argument("invalid byte range " + std::to_string(range->lowerBound) + "..<" +
                                        std::to_string(range->upperBound));
        }
        // An empty range has no HTTP form, since 10..<10 would turn into bytes=10-9. An empty file
        // is returned without asking the store, so this does not show whether the object exists.
        if (range->count() == 0) return QMFetchResult{platform::makeTemporaryFile(), QMVersion{}};
        rangeHeader = "bytes=" + std::to_string(range->lowerBound) + "-" + std::to_string(range->upperBound - 1);
    }
    platform::TemporaryFileGuard file(platform::makeTemporaryFile());
    std::optional<std::string> etag;
    try {
        etag = client->getObject(config_.bucket, key, file.path(), rangeHeader, std::nullopt);
    } catch (const http::TransportError& e) {
        // libcurl gives this code when received data could not be written out, so the trouble is
        // on the local side, such as a full disk, and not with the server.
        if (e.curlCode() == CURLE_WRITE_ERROR) {
            throw QMAdapterError::localIOError(std::string("Could not write the downloaded file: ") + e.what());
        }
        throw mapCurrentError(path);
    } catch (...) {
        throw mapCurrentError(path);
    }
    // release hands the file over to the caller; until then an exception leaves it with the guard.
    return QMFetchResult{file.release(), QMVersion{etag, std::nullopt}};
}

// Sends a small file in one PUT and a larger one in parts. When a version with a tag is given, the
// object is meant to be replaced only while it still has that tag; without one the upload is
// unconditional.
QMPutResult S3Adapter::upload(const QMPath& path, const fs::path& contents,
                              const std::optional<QMVersion>& modifyVersion) {
    auto client = takeClient();
    const std::string key = objectKey(path);
    const std::int64_t size = uploadSourceSize(contents);
    retryPendingAborts(*client);
    removeLeftoverUploads(*client);
    std::optional<std::string> expected;
    if (modifyVersion && modifyVersion->etag) expected = bareETag(*modifyVersion->etag);

    if (size >= multipartThreshold) {
        const auto partOfFile = [size](int index) {
            // Full parts, then the remainder, then zero, which tells sendParts that the file has
            // ended. A file of 2.5 parts gives full lengths for indexes 0 and 1, half a part for
            // 2, and for 3 a negative rest that is clamped to 0.
            return std::clamp<std::int64_t>(size - static_cast<std::int64_t>(index) * partSize, 0, partSize);
        };
        auto etag = multipartUpload(*client, key, contents, partOfFile, path, expected);
        return QMPutResult{QMVersion{etag, std::nullopt}};
    }
    // Builds a new body on every call, because the refusal handling below may have to send the
    // file a second time.
    const auto put = [&](const std::optional<std::string>& condition) {
        return sendingFile(path, [&] {
            return client->putObject(config_.bucket, key, s3::Body::fileSlice(contents, 0, size), condition);
        });
    };
    try {
        return QMPutResult{QMVersion{put(expected), std::nullopt}};
    } catch (const QMAdapterError& e) {
        if (e.kind() != QMAdapterError::Case::conflict || !expected) throw;
    }
    // Not every store honours If-Match on a plain PUT (radosgw refuses the tag of an empty object
    // it just reported): the refusal stands only when the object's tag really differs.
    std::optional<s3::ObjectHead> head;
    try {
        head = client->headObject(config_.bucket, key);
    } catch (const s3::ServiceError& e) {
        if (e.status() != 404) throw mapCurrentError(path);
    } catch (...) {
        throw mapCurrentError(path);
    }
    // A missing object counts as changed too: a tag was expected and there is none. The conflict
    // then carries an empty version.
    if (!head || !head->etag || bareETag(*head->etag) != *expected) {
        throw QMAdapterError::conflict(path, head ? QMVersion{head->etag, head->lastModified} : QMVersion{});
    }
    // Sent without a condition, as the store has just refused a tag that the HEAD confirmed and
    // would refuse it again.
    return QMPutResult{QMVersion{put(std::nullopt), std::nullopt}};
}

// Uploads a file while it is still being written. Parts go out as soon as they are complete, so
// sending does not have to wait for the writer to finish.
QMPutResult S3Adapter::uploadStream(const QMPath& path, platform::GrowingFile& contents,
                                    const std::optional<QMVersion>& modifyVersion) {
    auto client = takeClient();
    // A file that ends within one part goes in one PutObject, as upload sends it.
    if (contents.waitFor(partSize) == 0) return upload(path, contents.path(), modifyVersion);
    const std::string key = objectKey(path);
    retryPendingAborts(*client);
    removeLeftoverUploads(*client);
    std::optional<std::string> expected;
    if (modifyVersion && modifyVersion->etag) expected = bareETag(*modifyVersion->etag);
    // A part is sent once the writer has written all of it; the last once the writer finished.
    const auto partOfGrowingFile = [&contents](int index) -> std::int64_t {
        const std::int64_t offset = static_cast<std::int64_t>(index) * partSize;
        // Asks for the last byte of the part, because once that exists the whole part does. For
        // index 2 this is the byte just before the start of index 3.
        if (contents.waitFor(offset + partSize - 1) > 0) return partSize;
        // The writer finished inside this part or before it. With a final length of 2.5 parts,
        // index 2 gets half a part and index 3 a negative rest that is raised to 0, which ends the
        // upload.
        return std::max<std::int64_t>(contents.finalLength().value_or(offset) - offset, 0);
    };
    auto etag = multipartUpload(*client, key, contents.path(), partOfGrowingFile, path, expected);
    return QMPutResult{QMVersion{etag, std::nullopt}};
}

// The client is taken inside the callback, so a missing connection fails within downloadInto like
// any other download error and not before it starts.
QMVersion S3Adapter::fetchStream(const QMPath& path, platform::GrowingFile& into) {
    return downloadInto(into, [&](const PieceReader& reader) {
        auto client = takeClient();
        try {
            return QMVersion{client->getObject(config_.bucket, objectKey(path), reader), std::nullopt};
        } catch (...) {
            throw mapCurrentError(path);
        }
    });
}

// Creates the object only if the key is free, leaving that decision to the store in a single
// request. No value means that nothing was sent because the file is large enough for a multipart
// upload, and the caller has to choose another way.
std::optional<QMItemMetadata> S3Adapter::uploadIfAbsent(const QMPath& path, const fs::path& contents) {
    auto client = takeClient();
    const std::int64_t size = uploadSourceSize(contents);
    if (size >= multipartThreshold) return std::nullopt;
    // The root is always there, so creating it can only be a conflict.
    if (path.isRoot()) throw QMAdapterError::conflict(path, QMVersion{});
    retryPendingAborts(*client);
    removeLeftoverUploads(*client);
    const std::string key = objectKey(path);
    s3::PutReply reply;
    try {
        reply = sendingFile(path, [&] {
            return client->putObjectIfAbsent(config_.bucket, key, s3::Body::fileSlice(contents, 0, size));
        });
    } catch (const QMAdapterError& e) {
        if (e.kind() != QMAdapterError::Case::conflict) throw;
        QMVersion current;
        try {
            const s3::ObjectHead head = client->headObject(config_.bucket, key);
            current = QMVersion{head.etag, head.lastModified};
        } catch (const std::exception&) {
            // The refusal stands; only its version is unknown.
        }
        throw QMAdapterError::conflict(path, current);
    }
    QMItemMetadata m;
    m.path = path;
    m.name = path.name();
    m.size = size;
    // Uses the time from the store's reply, which avoids another HEAD. The local clock stands in
    // only when the reply had no date, and may then differ from what a later stat reports.
    m.modifiedAt = reply.date.value_or(std::chrono::system_clock::now());
    m.version = QMVersion{reply.etag, m.modifiedAt};
    return m;
}

// S3 offers no way to set an object's time, so the time is kept in metadata, and changing that
// means copying the object onto itself. No value means the time cannot be kept here: for the root,
// a folder or an object above maxCopySize.
std::optional<QMItemMetadata> S3Adapter::setModificationTime(const QMPath& path, Date time) {
    auto client = takeClient();
    if (path.isRoot()) return std::nullopt;
    const std::string key = objectKey(path);
    s3::ObjectHead head;
    try {
        head = client->headObject(config_.bucket, key);
    } catch (const s3::ServiceError& e) {
        QMAdapterError error = mapCurrentError(path);
        // A folder has no object of its own to carry the time.
        if (e.status() == 404 && isFolder(path)) return std::nullopt;
        throw error;
    } catch (...) {
        throw mapCurrentError(path);
    }
    if (head.contentLength.value_or(0) > maxCopySize) return std::nullopt;
    s3::Headers metadata;
    // The copy replaces the metadata as a whole, so the other entries have to be sent again or
    // they would be lost. The old time is left out so that only one remains.
    for (const auto& header : head.metadata) {
        if (header.first != mtimeHeader) metadata.push_back(header);
    }
    metadata.emplace_back(mtimeHeader, mtimeText(time));
    s3::CopyObjectResult copied;
    try {
        copied = client->replaceMetadata(config_.bucket, copySource(config_.bucket, key), key, metadata);
    } catch (...) {
        throw mapCurrentError(path);
    }
    // What HEAD gives now: the copy's tag and time (HTTP dates carry whole seconds), the new mtime.
    if (copied.etag) head.etag = quotedETag(copied.etag);
    if (copied.lastModified) head.lastModified = std::chrono::floor<std::chrono::seconds>(*copied.lastModified);
    head.metadata = std::move(metadata);
    // The head now describes the object after the copy, so the result is built without asking the
    // store again.
    return fileItem(path, head);
}

namespace {
// A note of an unfinished upload: its ID, a space, its key.
std::string uploadNote(const std::string& key, const std::string& uploadId) { return uploadId + " " + key; }
}  // namespace

// Tries once and, if the store may still hold the upload, records it twice: in the leftover notes
// for later processes and in pendingAborts_ for this object's next connect or upload.
void S3Adapter::abortUpload(s3::S3Client& client, const std::string& key, const std::string& uploadId) {
    if (tryAbort(client, key, uploadId)) return;
    // Also for a process that ends before the store is back.
    LeftoverSiblings::shared().remember(serverText(), uploadNote(key, uploadId));
    std::lock_guard lock(mutex_);
    const PendingAbort pending{key, uploadId};
    // The same upload can fail to abort more than once, and it should be listed only once.
    if (std::find(pendingAborts_.begin(), pendingAborts_.end(), pending) == pendingAborts_.end()) {
        pendingAborts_.push_back(pending);
    }
}

// The result tells whether the matter is closed, not whether the abort worked. Success, a 404 and
// a 403 give true, since trying again would change nothing; a 503 or a lost connection gives false
// and the upload is kept for later.
bool S3Adapter::tryAbort(s3::S3Client& client, const std::string& key, const std::string& uploadId) {
    try {
        client.abortMultipartUpload(config_.bucket, key, uploadId);
        return true;
    } catch (const s3::ServiceError& e) {
        // 404: the upload is gone already. Other refusals of the store are final; a 5xx may pass.
        if (e.status() != 404)
            QMLog::adapter().notice("S3 could not abort an unfinished upload of " + key + ": " + e.what());
        return e.status() < 500;
    } catch (const std::exception& e) {
        QMLog::adapter().notice("S3 could not abort an unfinished upload of " + key +
                                " (tried again later): " + e.what());
        return false;
    }
}

// Where an unfinished upload is noted: the store, the bucket and the login.
std::string S3Adapter::serverText() const {
    // Leftover notes are stored and found by this exact text, so an upload is only aborted with
    // the same store, bucket and login that began it. Notes already kept would not be found if the
    // format changed.
    return config_.endpoint.value_or("aws:" + config_.region) + "/" + config_.bucket + " " + config_.accessKeyID;
}

void S3Adapter::removeLeftoverUploads(s3::S3Client& client) {
    LeftoverSiblings::shared().removeAll(serverText(), [&](const std::string& note) {
        // Splits at the first space, which works because the upload ID comes first and the key may
        // contain spaces itself: id7 my file.txt gives the ID id7 and the key my file.txt.
        const auto space = note.find(' ');
        // A note without a space names no upload that could be aborted, so it is answered like one
        // that is settled.
        if (space == std::string::npos) return true;
        return tryAbort(client, note.substr(space + 1), note.substr(0, space));
    });
}

// Works on a copy of the list, so that the mutex is free while requests are running and
// abortUpload can add entries from other threads.
void S3Adapter::retryPendingAborts(s3::S3Client& client) {
    std::vector<PendingAbort> pending;
    {
        std::lock_guard lock(mutex_);
        pending = pendingAborts_;
    }
    for (const auto& p : pending) {
        if (!tryAbort(client, p.key, p.uploadId)) return;  // still out of reach: the rest waits too
        std::lock_guard lock(mutex_);
        // Removed by value, not by position, because the list may have changed since it was
        // copied.
        std::erase(pendingAborts_, p);
    }
}

// Finds uploads of the same key that the same login began before this one, likely left by attempts
// that were cut off. This is only for tidying up, so a failed listing gives an empty result and
// the upload goes on.
std::vector<std::string> S3Adapter::earlierUploads(s3::S3Client& client, const std::string& key,
                                                   const std::string& uploadId) {
    std::vector<s3::ListedUpload> listed;
    try {
        listed = client.listMultipartUploads(config_.bucket, key);
    } catch (const std::exception& e) {
        QMLog::adapter().info(std::string("S3 could not list the unfinished uploads of ") + key + ": " + e.what());
        return {};
    }
    // Our own entry in the listing supplies the initiator and the start time as the store sees
    // them, so the local clock plays no part in deciding what is earlier. Without that entry
    // nothing can be compared and nothing is aborted.
    const auto self = std::find_if(listed.begin(), listed.end(), [&](const auto& u) { return u.uploadId == uploadId; });
    if (self == listed.end() || !self->initiatorId || !self->initiated) return {};
    std::vector<std::string> earlier;
    for (const auto& u : listed) {
        // The listing may include longer keys that begin with this one, so the key is compared
        // exactly. An upload started at the same moment as this one is not earlier and is left
        // alone.
        if (u.key == key && u.uploadId != uploadId && u.initiatorId == self->initiatorId && u.initiated &&
            *u.initiated < *self->initiated) {
            earlier.push_back(u.uploadId);
        }
    }
    return earlier;
}

// Expects ifMatch without quotes, as bareETag returns it; a quoted tag would never match. A
// missing object is a conflict as well, because the caller expected one to replace.
void S3Adapter::checkCurrentETag(s3::S3Client& client, const std::string& key, const QMPath& path,
                                 const std::string& ifMatch) {
    std::optional<s3::ObjectHead> current;
    try {
        current = client.headObject(config_.bucket, key);
    } catch (const s3::ServiceError& e) {
        if (e.status() != 404) throw mapCurrentError(path);
    } catch (...) {
        throw mapCurrentError(path);
    }
    if (!current || !current->etag || bareETag(*current->etag) != ifMatch) {
        throw QMAdapterError::conflict(path, current ? QMVersion{current->etag, current->lastModified} : QMVersion{});
    }
}

std::string S3Adapter::startUpload(s3::S3Client& client, const std::string& key, const QMPath& path) {
    std::optional<std::string> uploadId;
    try {
        uploadId = client.createMultipartUpload(config_.bucket, key);
    } catch (...) {
        throw mapCurrentError(path);
    }
    // Without an ID no part could be sent and the upload could not be aborted, so it stops before
    // anything is noted.
    if (!uploadId) throw QMAdapterError::serverError(0, "createMultipartUpload returned no uploadId");
    // Noted until it is completed or aborted: a process that ends meanwhile leaves the next one the
    // upload to abort.
    LeftoverSiblings::shared().sending(serverText(), uploadNote(key, *uploadId));
    return *uploadId;
}

// Aborts before taking back the note made by startUpload, so a process that ends between the two
// steps still leaves the note behind.
void S3Adapter::abandonUpload(s3::S3Client& client, const std::string& key, const std::string& uploadId) {
    abortUpload(client, key, uploadId);
    LeftoverSiblings::shared().sent(serverText(), uploadNote(key, uploadId));
}

// Carries the outcome of the worker threads to multipartUpload. A source error is also recorded as
// firstError unless another came before it, so checking firstError is enough to see that something
// failed.
struct S3Adapter::SentParts {
    std::vector<s3::CompletedPart> parts;  // in order, all of them when nothing failed
    std::exception_ptr firstError;
    std::exception_ptr sourceError;  // the file will not be completed: its writer's reason
};

S3Adapter::SentParts S3Adapter::sendParts(s3::S3Client& client, const std::string& key, const std::string& uploadId,
                                          const fs::path& fileURL, const PartLength& partLength) {
    // Workers take the parts in order; the first part index without bytes ends the object. At most
    // partsInFlight parts are read and sent at once, each straight from the file.
    SentParts sent;
    // Guards sent and count, which the workers share. It is not held while a part is awaited or
    // sent, as that would make them work one after another.
    std::mutex partsMutex;
    int count = std::numeric_limits<int>::max();  // known once a part index has no bytes
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    // Keeps the first error, as later ones are often just consequences. A source error is kept
    // apart even when it comes second, because it explains better why the upload ended.
    const auto fail = [&](std::exception_ptr e, bool fromSource) {
        std::lock_guard lock(partsMutex);
        if (!sent.firstError) sent.firstError = e;
        if (fromSource && !sent.sourceError) sent.sourceError = e;
        failed = true;
    };
    const auto worker = [&] {
        while (!failed) {
            // The atomic increment gives each worker an index of its own, so no part is sent
            // twice.
            const int i = next++;
            std::int64_t length = 0;
            try {
                {
                    std::lock_guard lock(partsMutex);
                    if (i >= count) return;
                }
                length = partLength(i);
            } catch (...) {
                fail(std::current_exception(), true);
                return;
            }
            // Checked again because partLength may have waited a long time for the writer, and
            // another worker may have failed meanwhile.
            if (length <= 0 || failed) {
                std::lock_guard lock(partsMutex);
                // Several workers can run past the end in any order, so the lowest index wins.
                // With five parts, indexes 5 and 6 may both come back empty, and count ends as 5
                // either way.
                if (length <= 0) count = std::min(count, i);
                return;
            }
            try {
                // Part numbers begin at 1 in S3 while indexes begin at 0. The offset assumes that
                // the parts before this one are full, so only the last part may be shorter than
                // partSize.
                auto etag =
                    client.uploadPart(config_.bucket, key, uploadId, i + 1,
                                      s3::Body::fileSlice(fileURL, static_cast<std::int64_t>(i) * partSize, length));
                // The completion has to list the tag of each part, so a part without one is
                // treated as failed.
                if (!etag || etag->empty()) {
                    throw QMAdapterError::serverError(0,
                                                      "uploadPart returned no ETag for part " + std::to_string(i + 1));
                }
                std::lock_guard lock(partsMutex);
                auto& parts = sent.parts;
                // Parts can finish out of order. If index 3 is done first, the list grows to four
                // entries, and the first three are filled in when their workers finish.
                if (parts.size() <= static_cast<std::size_t>(i)) parts.resize(static_cast<std::size_t>(i) + 1);
                parts[static_cast<std::size_t>(i)] = {i + 1, *etag};
            } catch (...) {
                fail(std::current_exception(), false);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    try {
        for (int t = 0; t < partsInFlight; ++t) threads.emplace_back(worker);
    } catch (...) {
        // If a thread cannot be started, the ones already running are told to stop and are joined
        // below. Leaving here without joining them would end the program.
        fail(std::current_exception(), false);
    }
    for (auto& t : threads) t.join();
    // With no error, a worker leaves only once the end is known, so count holds the real number of
    // parts here. The threads are joined, so no lock is needed.
    if (!sent.firstError) sent.parts.resize(static_cast<std::size_t>(count));
    return sent;
}

// Closes the upload in one of two ways: completed and its note taken back, or abandoned. After
// success the earlier uploads of the key are aborted as well; a failed completion leaves those
// alone.
std::optional<std::string> S3Adapter::completeUpload(s3::S3Client& client, const std::string& key,
                                                     const std::string& uploadId, const SentParts& sent,
                                                     const QMPath& path, const std::optional<std::string>& ifMatch) {
    // Listed while this upload is still open, so that the store names its initiator and start.
    const std::vector<std::string> earlier = earlierUploads(client, key, uploadId);
    std::optional<std::string> etag;
    try {
        etag = client.completeMultipartUpload(config_.bucket, key, uploadId, sent.parts, ifMatch);
    } catch (...) {
        // Held on to before the abort, which makes a request of its own; the caller should see why
        // the completion failed.
        auto error = std::current_exception();
        abandonUpload(client, key, uploadId);
        throw mapError(error, path);
    }
    LeftoverSiblings::shared().sent(serverText(), uploadNote(key, uploadId));
    for (const auto& id : earlier) abortUpload(client, key, id);
    if (!etag) {
        // Some stores answer with an empty ETag; the object itself has one.
        try {
            // The object is already stored at this point, so a failure here is swallowed and the
            // version simply has no tag.
            etag = client.headObject(config_.bucket, key).etag;
        } catch (const std::exception&) {
        }
    }
    return etag;
}

// Runs the steps in order: compare the tag, start, send the parts, complete. partLength decides
// where the file ends, which lets the same code serve finished files and files still being
// written.
std::optional<std::string> S3Adapter::multipartUpload(s3::S3Client& client, const std::string& key,
                                                      const fs::path& fileURL, const PartLength& partLength,
                                                      const QMPath& path, const std::optional<std::string>& ifMatch) {
    // Not every store honours If-Match on the completion (radosgw ignores it), so the expected tag is
    // compared before anything is sent as well; the completion still carries it.
    if (ifMatch) checkCurrentETag(client, key, path, *ifMatch);
    const std::string uploadId = startUpload(client, key, path);
    const SentParts sent = sendParts(client, key, uploadId, fileURL, partLength);
    if (sent.firstError) {
        // An abort's own failure never replaces the error that caused it.
        abandonUpload(client, key, uploadId);
        // The writer's own failure goes on unchanged, since it has nothing to do with the store;
        // mapError could turn it into a server error.
        if (sent.sourceError) std::rethrow_exception(sent.sourceError);
        throw mapError(sent.firstError, path);
    }
    return completeUpload(client, key, uploadId, sent, path, ifMatch);
}

std::vector<QMFileVersion> S3Adapter::listVersions(const QMPath& path) {
    auto client = takeClient();
    const std::string key = objectKey(path);
    s3::ListVersionsResult r;
    try {
        r = client->listObjectVersions(config_.bucket, key);
    } catch (...) {
        throw mapCurrentError(path);
    }
    std::vector<QMFileVersion> out;
    for (const auto& v : r.versions) {
        if (v.key != key) continue;  // "a.txt" must not list the versions of "a.txt.bak"
        // Fields the store leaves out fall back to an empty ID, the epoch, size 0 and not the
        // latest, so an incomplete entry is still listed.
        out.push_back(QMFileVersion{v.versionId.value_or(""), v.lastModified.value_or(Date{}), v.size.value_or(0),
                                    v.isLatest.value_or(false)});
    }
    return out;
}

// Goes through a temporary file but returns the whole version in memory, so fetchVersion suits
// large objects better. The guard takes the file over at once, which covers a failure while
// reading too.
Bytes S3Adapter::downloadVersion(const QMPath& path, const std::string& versionID) {
    platform::TemporaryFileGuard file(fetchVersion(path, versionID).temporaryURL);
    std::ifstream in(file.path(), std::ios::binary);
    if (!in) throw QMAdapterError::localIOError("Could not read the downloaded version: " + file.path().string());
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw QMAdapterError::localIOError("Could not read the downloaded version: " + file.path().string());
    return bytes;
}

// Works like fetch without a range, but names the version to the store, so an older state can be
// read after the object was replaced.
QMFetchResult S3Adapter::fetchVersion(const QMPath& path, const std::string& versionID) {
    auto client = takeClient();
    platform::TemporaryFileGuard file(platform::makeTemporaryFile());
    std::optional<std::string> etag;
    try {
        etag = client->getObject(config_.bucket, objectKey(path), file.path(), std::nullopt, versionID);
    } catch (...) {
        throw mapCurrentError(path);
    }
    return QMFetchResult{file.release(), QMVersion{etag, std::nullopt}};
}

// Asks the bucket for its versioning state. Only Enabled counts: a suspended bucket answers
// Suspended, and one that never had versioning gives no status, so both return false.
bool S3Adapter::keepsReplacedVersions() {
    auto client = takeClient();
    s3::Call call;
    call.bucket = config_.bucket;
    call.query = {{"versioning", ""}};
    call.xmlReply = true;
    try {
        return s3::parseBucketVersioningStatus(client->send(call).body) == std::optional<std::string>("Enabled");
    } catch (...) {
        // The question concerns the bucket and no single item, so the error carries an empty path.
        throw mapCurrentError(QMPath());
    }
}

}  // namespace qm
