#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"

#include "Platform/Digest.hpp"
#include "Platform/ErrorText.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Paths.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/AtomicReplace.hpp"
#include "QuillmereProtocols/SFTP/HostKeyTrust.hpp"
#include "QuillmereProtocols/NameOrder.hpp"
#include "QuillmereProtocols/SFTP/SFTPSession.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <fstream>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

namespace qm {
namespace fs = std::filesystem;
using namespace sftp;

namespace {

using platform::errnoText;
using platform::FileDescriptor;

// What a refusal of `failure` (version 3's catch-all status) on `path` may be told apart by: an item
// in the way. For a new folder any item is; for a file write, move or creation only a folder is.
enum class InTheWay { nothing, folder, anyItem };

// The contract's form of the server's answer to `operation` on `path`: a missing item is 404, a
// refusal 403, an occupied target 409, a name too long 414, a request the server does not know
// notImplemented, a lost connection "not connected"; the server's other failures are 5xx (passing:
// retried later), a reply that is not SFTP 502.
[[noreturn]] void rethrowClassified(const SFTPError& e, const std::string& operation, const QMPath& path,
                                    Session* s = nullptr, InTheWay inTheWay = InTheWay::nothing) {
    const std::string cause = operation + " " + path.description() + ": " + e.message();
    switch (e.status()) {
        case SFTPError::Status::noSuchFile: throw QMAdapterError::serverError(404, cause);
        case SFTPError::Status::permissionDenied: throw QMAdapterError::serverError(403, cause);
        case SFTPError::Status::noConnection:
        case SFTPError::Status::connectionLost:
            QMLog::adapter().info("SFTP " + cause);
            throw QMAdapterError::notConnected();
        case SFTPError::Status::opUnsupported: throw QMAdapterError::notImplemented(cause);
        case SFTPError::Status::failure:
        case SFTPError::Status::badMessage: {
            // Version 3 folds most refusals into these two (OpenSSH sends ENAMETOOLONG as a bad
            // message); what can be told from here is told.
            if (hasOverlongName(path)) throw QMAdapterError::serverError(414, cause + " (name too long)");
            if (s && inTheWay != InTheWay::nothing) {
                std::optional<Attributes> there;
                try {
                    there = s->lstat(pathText(path));
                } catch (const SFTPError&) {
                }
                if (there && (inTheWay == InTheWay::anyItem || there->isDirectory()))
                    throw QMAdapterError::serverError(
                        409, cause + (there->isDirectory() ? " (a folder is there)" : " (an item is there)"));
            }
            if (e.status() == SFTPError::Status::badMessage) throw QMAdapterError::serverError(502, cause);
            throw QMAdapterError::serverError(500, cause);
        }
        default:
            // End of file where none belongs, or a status version 3 does not have.
            throw QMAdapterError::serverError(502, cause);
    }
}

// True when the server tells (statvfs@openssh.com) that the file system holding `folder` has less
// room left than `bytes`: a write it refused was refused for want of space.
bool lacksRoomFor(Session& s, const std::string& folder, std::uint64_t bytes) {
    if (!s.hasExtension("statvfs@openssh.com")) return false;
    try {
        Packet p(FXP_EXTENDED, folder.size() + 32);
        p.string("statvfs@openssh.com").string(folder);
        return availableBytesReply(s.call(std::move(p))) < bytes;
    } catch (const SFTPError&) {
        return false;
    }
}

// Runs one operation of the adapter under rethrowClassified.
template <class F>
auto classified(const std::string& operation, const QMPath& path, F&& body, Session* s = nullptr,
                InTheWay inTheWay = InTheWay::nothing) -> decltype(body()) {
    try {
        return body();
    } catch (const SFTPError& e) {
        rethrowClassified(e, operation, path, s, inTheWay);
    }
}

// Hands on every entry of a directory but "." and "..". A directory of more than `limit` entries
// fails once the limit is passed, so a server that never ends a listing cannot fill memory.
void listDirectory(Session& s, const std::string& text, std::size_t limit,
                   const std::function<void(NameEntry&&)>& onEntry) {
    Bytes handle = s.openDirectory(text);
    try {
        std::size_t count = 0;
        s.readDirectory(handle, [&](NameEntry&& e) {
            if (e.filename == "." || e.filename == "..") return;
            if (++count > limit) {
                throw QMAdapterError::serverError(507, "the folder " + text + " holds more than " +
                                                           std::to_string(limit) + " entries; it is not listed");
            }
            onEntry(std::move(e));
        });
    } catch (...) {
        s.closeHandle(handle);
        throw;
    }
    s.closeHandle(handle);
}

std::vector<NameEntry> listDirectory(Session& s, const std::string& text, std::size_t limit) {
    std::vector<NameEntry> entries;
    listDirectory(s, text, limit, [&](NameEntry&& e) { entries.push_back(std::move(e)); });
    return entries;
}

// Removes a directory and everything below it (links are removed, never followed).
void removeTree(Session& s, const std::string& text, std::size_t limit) {
    std::vector<Ticket> removals;
    for (const auto& e : listDirectory(s, text, limit)) {
        std::string child = (text == "/" ? "" : text) + "/" + e.filename;
        if (e.attrs.isDirectory()) {
            removeTree(s, child, limit);
        } else {
            Packet p(FXP_REMOVE, child.size() + 4);
            p.string(child);
            removals.push_back(s.send(std::move(p)));
        }
    }
    std::exception_ptr first;
    for (auto& t : removals) {
        try {
            t.wait().expectOK();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    s.simple(FXP_RMDIR, text);
}

}  // namespace

SFTPAdapter::SFTPAdapter(Config config) : config_(std::move(config)) {}

SFTPAdapter::~SFTPAdapter() { disconnect(); }

const fs::path& SFTPAdapter::knownHostsURL() {
    static const fs::path url = platform::groupContainer() / "Quillmere/known_hosts";
    return url;
}

QMCapabilities SFTPAdapter::capabilities() const {
    return QMCapabilities{
        .supportsAtomicMove = true,
        .supportsRangeRequests = true,
        .supportsServerNotifications = false,
        .supportsETag = false,
        .supportsVersioning = false,
        .maxPathLength = 4096,
        .caseSensitive = true,
        .supportsSymlinks = true,
    };
}

std::shared_ptr<Session> SFTPAdapter::openSession() const {
    const std::string where = config_.username + "@" + config_.host + ":" + std::to_string(config_.port);
    QMTOFUHostKeyValidator validator(QMHostKeyStore{knownHostsURL()}, config_.host, config_.port);
    Session::Options options;
    options.host = config_.host;
    options.port = config_.port;
    options.username = config_.username;
    options.authMethod = config_.authMethod;
    options.connectTimeoutSeconds = std::max(1L, std::lround(config_.timeoutSeconds));
    options.requestTimeoutSeconds = config_.timeoutSeconds;
    options.keepaliveSeconds = std::max(1.0, config_.timeoutSeconds / 2);
    options.checkHostKey = [&validator](ssh_key_struct* key) { validator.validateHostKey(key); };
    try {
        auto fresh = Session::open(options);
        QMLog::adapter().info("SFTP connected to " + where);
        return fresh;
    } catch (const std::exception& e) {
        QMLog::adapter().error("SFTP connect to " + where + " failed: " + e.what());
        throw;
    }
}

void SFTPAdapter::connect() {
    std::scoped_lock serial(metadataConnectMutex_, transfersConnectMutex_);
    // Both connections log in side by side, so that neither the first folder call nor the first
    // transfer waits for a login after this. A failed transfers login is dropped: the first transfer
    // logs in again and reports what it meets.
    std::shared_ptr<Session> transfers;
    std::thread beside([&] {
        try {
            transfers = openSession();
        } catch (...) {
        }
    });
    std::shared_ptr<Session> fresh;
    try {
        // A server that cannot be reached is "not connected", as for every later call.
        fresh = classified("connect to", QMPath(), [&] { return openSession(); });
    } catch (...) {
        beside.join();
        if (transfers) transfers->close();
        throw;
    }
    beside.join();
    std::shared_ptr<Session> previous, previousTransfers;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(metadataSession_);
        previousTransfers = std::move(transfersSession_);
        metadataSession_ = std::move(fresh);
        transfersSession_ = std::move(transfers);
        isConnected_ = true;
    }
    if (previous) previous->close();
    if (previousTransfers) previousTransfers->close();
}

void SFTPAdapter::disconnect() noexcept {
    listings_.invalidate();
    std::shared_ptr<Session> metadata, transfers;
    {
        std::lock_guard lock(mutex_);
        isConnected_ = false;
        metadata = std::move(metadataSession_);
        transfers = std::move(transfersSession_);
    }
    if (transfers) transfers->close();
    if (metadata) metadata->close();
}

std::shared_ptr<Session> SFTPAdapter::requireSession(Lane lane) {
    std::shared_ptr<Session>& session = lane == Lane::metadata ? metadataSession_ : transfersSession_;
    {
        std::lock_guard lock(mutex_);
        if (!isConnected_) throw QMAdapterError::notConnected();
        if (session && session->isAlive()) return session;
    }
    // The lane's connection is not open yet, or was lost while the adapter is meant to be connected:
    // this call builds a new one. While the server stays away every call fails as not connected and
    // the next one tries again; a refused login or host key is reported as it is.
    std::lock_guard serial(lane == Lane::metadata ? metadataConnectMutex_ : transfersConnectMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!isConnected_) throw QMAdapterError::notConnected();
        if (session && session->isAlive()) return session;  // another call built it meanwhile
    }
    std::shared_ptr<Session> fresh = classified("connect to", QMPath(), [&] { return openSession(); });
    std::shared_ptr<Session> previous;
    {
        std::lock_guard lock(mutex_);
        if (!isConnected_) {
            // Disconnected while the connection was being built: it is not kept.
            fresh->close();
            throw QMAdapterError::notConnected();
        }
        previous = std::move(session);
        session = fresh;
    }
    if (lane == Lane::metadata) listings_.invalidate();  // listings are read on that connection only
    if (previous) previous->close();
    return fresh;
}

QMEnumeration SFTPAdapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    auto s = requireSession(Lane::metadata);
    // Also what an earlier process left in the middle of its sends: the server answers again.
    removeLeftovers(*s);
    return classified("list", path, [&] {
        return listings_.page(path, cursor, [&] {
            // Without their paths: the listing gives each page's items the folder's path and their name.
            std::vector<QMItemMetadata> items;
            listDirectory(*s, pathText(path), config_.maxFolderEntries, [&](NameEntry&& e) {
                items.push_back(metadataFromAttributes(QMPath(), std::move(e.filename), e.attrs));
            });
            sortByComposedName(items);
            return items;
        });
    });
}

namespace {

// Reads [start, end) of the remote file into the local file `fd` and gives the version the remote
// file has afterwards; see sftp::download for `progress`.
QMVersion readInto(Session& s, const QMPath& path, std::uint64_t start, std::uint64_t end, int fd,
                   const fs::path& local, const std::function<void(std::uint64_t)>& progress = {}) {
    const std::string text = pathText(path);
    return classified("read", path, [&] {
        Bytes handle = s.openFile(text, FXF_READ);
        try {
            sftp::download(s, handle, start, end, fd, local, progress);
        } catch (...) {
            s.closeHandle(handle);
            throw;
        }
        s.closeHandle(handle);
        return versionFromAttributes(s.stat(text));
    });
}

// A local file opened for writing; its failure is a local one.
FileDescriptor openForWriting(const fs::path& local, int flags) {
    FileDescriptor fd(::open(local.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600));
    if (fd.get() < 0) throw QMAdapterError::localIOError("cannot open " + local.string() + ": " + errnoText(errno));
    return fd;
}

void closeWritten(FileDescriptor& fd, const fs::path& local) {
    if (fd.close() != 0) throw QMAdapterError::localIOError("cannot write " + local.string() + ": " + errnoText(errno));
}

}  // namespace

namespace {

// Files up to this size have their bytes' digest noted when their version is unsure.
constexpr std::uintmax_t kUnsureDigestLimit = 16u << 20;

// The digest of a local file's bytes; nothing past the limit or when it cannot be read.
std::optional<std::string> fileDigest(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > kUnsureDigestLimit) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    return platform::sha256(bytes);
}

// Whether a version's time is so recent (the server's clock may run a little ahead) that a change in
// the same second could leave it as it is.
bool unsure(const QMVersion& v) {
    if (!v.etag || !v.modifiedAt) return false;
    return std::chrono::system_clock::now() - *v.modifiedAt < std::chrono::seconds(2);
}

}  // namespace

void SFTPAdapter::noteVersion(const QMPath& path, const QMVersion& version, const fs::path& bytes) {
    std::optional<std::string> digest = unsure(version) ? fileDigest(bytes) : std::nullopt;
    std::lock_guard lock(mutex_);
    if (!digest) {
        unsureVersions_.erase(pathText(path));
        return;
    }
    if (unsureVersions_.size() >= 1024) unsureVersions_.erase(unsureVersions_.begin());
    unsureVersions_[pathText(path)] = {*version.etag, *digest};
}

void SFTPAdapter::checkUnsureVersion(Session& s, const QMPath& path, const std::optional<QMVersion>& expected) {
    if (!expected || !expected->etag) return;
    std::optional<std::string> digest;
    {
        std::lock_guard lock(mutex_);
        auto it = unsureVersions_.find(pathText(path));
        if (it == unsureVersions_.end()) return;
        if (it->second.first == *expected->etag) digest = it->second.second;
        unsureVersions_.erase(it);
    }
    if (!digest) return;
    QMVersion now;
    std::optional<std::string> there;
    try {
        platform::TemporaryFileGuard temporary(platform::makeTemporaryFile());
        FileDescriptor fd = openForWriting(temporary.path(), 0);
        now = readInto(s, path, 0, std::numeric_limits<std::uint64_t>::max(), fd.get(), temporary.path());
        closeWritten(fd, temporary.path());
        there = fileDigest(temporary.path());
    } catch (...) {
        return;  // the send's own checks report what is wrong
    }
    if (now.etag == expected->etag && there && *there != *digest) {
        QMLog::adapter().notice("SFTP: " + path.description() + " changed on the server within the second of the " +
                                "version this send replaces (same time and size, other bytes)");
        throw QMAdapterError::conflict(path, now);
    }
}

QMFetchResult SFTPAdapter::fetch(const QMPath& path, const std::optional<ByteRange>& range) {
    auto s = requireSession(Lane::transfers);
    std::uint64_t start = 0;
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    if (range) {
        if (range->lowerBound < 0 || range->upperBound < range->lowerBound)
            throw QMAdapterError::localIOError("invalid byte range " + std::to_string(range->lowerBound) + "..<" +
                                               std::to_string(range->upperBound));
        start = static_cast<std::uint64_t>(range->lowerBound);
        end = static_cast<std::uint64_t>(range->upperBound);
    }
    platform::TemporaryFileGuard temporary(platform::makeTemporaryFile());
    FileDescriptor fd = openForWriting(temporary.path(), 0);
    QMVersion version = readInto(*s, path, start, end, fd.get(), temporary.path());
    closeWritten(fd, temporary.path());
    if (!range) noteVersion(path, version, temporary.path());
    return QMFetchResult{temporary.release(), version};
}

QMVersion SFTPAdapter::fetchStream(const QMPath& path, platform::GrowingFile& into) {
    try {
        auto s = requireSession(Lane::transfers);
        FileDescriptor fd = openForWriting(into.path(), O_CREAT | O_TRUNC);
        QMVersion version = readInto(*s, path, 0, std::numeric_limits<std::uint64_t>::max(), fd.get(), into.path(),
                                     [&](std::uint64_t written) { into.grew(static_cast<std::int64_t>(written)); });
        closeWritten(fd, into.path());
        into.finish();
        noteVersion(path, version, into.path());
        return version;
    } catch (...) {
        into.abandon(std::current_exception());
        throw;
    }
}

namespace {

// A finished local file.
class FileSource final : public UploadSource {
public:
    explicit FileSource(const fs::path& contents) : fd_(::open(contents.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_.get() < 0) throw QMAdapterError::localIOError("Could not open upload source: " + errnoText(errno));
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0)
            throw QMAdapterError::localIOError("Could not open upload source: " + errnoText(errno));
        if (S_ISDIR(st.st_mode))
            throw QMAdapterError::localIOError("Could not open upload source: " + errnoText(EISDIR));
    }
    std::size_t read(std::uint8_t* dst, std::size_t n) override {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd_.get(), dst + got, n - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw QMAdapterError::localIOError("Could not read upload source: " + errnoText(errno));
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    }
    void rewind() override {
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0)
            throw QMAdapterError::localIOError("Could not read upload source: " + errnoText(errno));
    }
    void waitForAll() override {}
    std::uint64_t knownSize() const override {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

private:
    FileDescriptor fd_;
};

// A file its writer is still writing: its bytes are waited for; an abandoned file throws the
// writer's reason.
class GrowingSource final : public UploadSource {
public:
    explicit GrowingSource(platform::GrowingFile& file) : file_(file) {}
    std::size_t read(std::uint8_t* dst, std::size_t n) override {
        std::size_t got = 0;
        try {
            while (got < n) {
                const std::size_t r = file_.read(offset_, dst + got, n - got);
                if (r == 0) break;
                got += r;
                offset_ += static_cast<std::int64_t>(r);
            }
        } catch (const std::system_error& e) {
            if (file_.abandoned()) throw;
            throw QMAdapterError::localIOError(std::string("Could not read upload source: ") + e.what());
        }
        return got;
    }
    void rewind() override { offset_ = 0; }
    void waitForAll() override { file_.waitForEnd(); }
    std::uint64_t knownSize() const override { return static_cast<std::uint64_t>(file_.length()); }

private:
    platform::GrowingFile& file_;
    std::int64_t offset_ = 0;
};

// Writes the source into the remote file that `handle` has open and closes it; the attributes
// after the last write (read again by path when the server would not tell them with the handle).
Attributes writeAndClose(Session& s, const Bytes& handle, UploadSource& source, const std::string& text) {
    if (auto attrs = sftp::uploadAndClose(s, handle, source)) return *attrs;
    return s.stat(text);
}

// Opens `text` as a new file: O_EXCL on the server, so an item that is already there (a link
// included) is never written. Its refusal is conflict(path, the item's version).
// After a refused exclusive creation: conflict(path, the item's version) when an item is there.
// Version 3 has no "already exists" status: whether something is there tells the two apart.
void refuseWhenPresent(Session& s, const QMPath& path, const std::string& text) {
    std::optional<Attributes> there;
    try {
        there = s.lstat(text);
    } catch (const SFTPError&) {
    }
    if (there) throw QMAdapterError::conflict(path, versionFromAttributes(*there));
}

Bytes openExclusively(Session& s, const QMPath& path, const std::string& text) {
    try {
        return s.openFile(text, FXF_WRITE | FXF_CREAT | FXF_EXCL);
    } catch (const SFTPError&) {
        refuseWhenPresent(s, path, text);
        throw;
    }
}

bool connectionGone(const SFTPError& e) {
    return e.status() == SFTPError::Status::noConnection || e.status() == SFTPError::Status::connectionLost;
}

// Remembers a hidden sibling that could not be removed because the connection had gone: the next
// send to `server` removes it.
void leaveBehind(const std::string& server, const std::string& sibling) {
    LeftoverSiblings::shared().remember(server, sibling);
}

// Creates `path` only where nothing is: the file is written to a hidden sibling which is then
// linked to `path` (hardlink@openssh.com, link(2): it never replaces an item) and unlinked, so an
// interrupted creation leaves nothing under the name. An item that is there is refused with
// conflict(path, its version). Gives the new file's attributes. Without the extension, the file is
// opened with O_EXCL and written in place.
Attributes createExclusively(Session& s, const QMPath& path, UploadSource& source, const std::string& server) {
    const std::string text = pathText(path);
    if (!s.hasExtension("hardlink@openssh.com")) {
        // Written in place: the whole file is there before the first byte goes.
        source.waitForAll();
        Bytes handle = openExclusively(s, path, text);
        return writeAndClose(s, handle, source, text);
    }
    const QMPath temporary = temporarySibling(path);
    const std::string temporaryText = pathText(temporary);
    Attributes written;
    auto& notes = LeftoverSiblings::shared();
    notes.sending(server, temporaryText);
    try {
        Bytes handle = s.openFile(temporaryText, FXF_WRITE | FXF_CREAT | FXF_EXCL);
        written = writeAndClose(s, handle, source, temporaryText);
    } catch (...) {
        try {
            s.simple(FXP_REMOVE, temporaryText);
        } catch (const SFTPError& e) {
            if (connectionGone(e)) leaveBehind(server, temporaryText);
        }
        notes.sent(server, temporaryText);
        throw;
    }
    // The server takes requests in order: the unlink follows the link whatever its outcome.
    Packet link(FXP_EXTENDED, temporaryText.size() + text.size() + 40);
    link.string("hardlink@openssh.com").string(temporaryText).string(text);
    Ticket linked = s.send(std::move(link));
    Packet unlink(FXP_REMOVE, temporaryText.size() + 8);
    unlink.string(temporaryText);
    Ticket unlinked = s.send(std::move(unlink));
    std::exception_ptr linkFailure;
    try {
        linked.wait().expectOK();
    } catch (const SFTPError&) {
        linkFailure = std::current_exception();
    }
    try {
        unlinked.wait().expectOK();
    } catch (const SFTPError& e) {
        if (connectionGone(e)) leaveBehind(server, temporaryText);
        QMLog::adapter().notice("SFTP: removing the temporary " + temporaryText + " failed: " + e.what());
    }
    notes.sent(server, temporaryText);
    if (linkFailure) {
        refuseWhenPresent(s, path, text);
        std::rethrow_exception(linkFailure);
    }
    return written;
}

// The attributes of `text`, or nothing when no item is there.
std::optional<Attributes> statIfPresent(Ticket ticket) {
    try {
        Reply r = ticket.wait();
        if (r.type() != FXP_ATTRS) r.fail("ATTRS");
        return r.attributes();
    } catch (const SFTPError& e) {
        if (e.status() != SFTPError::Status::noSuchFile) throw;
        return std::nullopt;
    }
}

Ticket sendStat(Session& s, const std::string& text) {
    Packet p(FXP_STAT, text.size() + 12);
    p.string(text);
    return s.send(std::move(p));
}

// Renames `from` over `to`: the server's rename(2) where it offers one; otherwise the plain rename,
// which refuses an existing target, with the target moved aside and put back on failure.
void renameReplacing(Session& s, const QMPath& from, const QMPath& to) {
    if (s.hasExtension("posix-rename@openssh.com")) {
        s.rename(pathText(from), pathText(to));
        return;
    }
    std::optional<Attributes> target;
    try {
        target = s.lstat(pathText(to));
    } catch (const SFTPError& e) {
        if (e.status() != SFTPError::Status::noSuchFile) throw;
    }
    if (!target) {
        s.rename(pathText(from), pathText(to));
        return;
    }
    moveReplacingAside(
        from, to, [&](const QMPath& a, const QMPath& b) { s.rename(pathText(a), pathText(b)); },
        [&](const QMPath& p) {
            if (s.lstat(pathText(p)).isDirectory())
                s.simple(FXP_RMDIR, pathText(p));
            else
                s.simple(FXP_REMOVE, pathText(p));
        },
        "SFTP");
}

// Writes the local file into a new temporary sibling of `path` and renames it over `path`; the
// attributes the renamed file has. The sibling gets the permission bits of the file it replaces.
// Where the folder refuses new files but the file itself is writable, the file is written in place.
Attributes sendAndReplace(Session& s, const QMPath& path, UploadSource& source, std::optional<Attributes> current,
                          bool currentKnown, const std::string& server) {
    const std::string text = pathText(path);
    Ticket targetStat = currentKnown ? Ticket() : sendStat(s, text);
    Attributes written;
    sendBesideThenReplace(
        path,
        [&](const QMPath& temporary) {
            const std::string temporaryText = pathText(temporary);
            Bytes handle = s.openFile(temporaryText, FXF_WRITE | FXF_CREAT | FXF_EXCL);
            if (!currentKnown) current = statIfPresent(std::move(targetStat));
            Ticket modeSet;
            if (current && current->permissions) {
                Packet p(FXP_FSETSTAT, handle.size() + 12);
                p.string(handle).u32(ATTR_PERMISSIONS).u32(*current->permissions & 07777u);
                modeSet = s.send(std::move(p));
            }
            written = writeAndClose(s, handle, source, temporaryText);
            if (modeSet.valid()) {
                try {
                    modeSet.wait().expectOK();
                } catch (const SFTPError& e) {
                    QMLog::adapter().debug("SFTP keeping the permissions of " + text + " failed: " + e.what());
                }
            }
        },
        [&](const QMPath& temporary, const QMPath& target) {
            if (currentKnown && current) {
                // The bytes may have taken long to come: the item must still be the one expected.
                // (Version 3 has no conditional rename; this leaves only the rename's own moment.)
                const std::optional<Attributes> now = statIfPresent(sendStat(s, text));
                const QMVersion nowVersion = now ? versionFromAttributes(*now) : QMVersion{};
                if (nowVersion != versionFromAttributes(*current)) throw QMAdapterError::conflict(path, nowVersion);
            }
            renameReplacing(s, temporary, target);
        },
        [&](const QMPath& temporary) {
            try {
                s.simple(FXP_REMOVE, pathText(temporary));
            } catch (const SFTPError& e) {
                // The connection went with the send: the next send removes the sibling.
                if (connectionGone(e)) leaveBehind(server, pathText(temporary));
                throw;
            }
        },
        "SFTP", server);
    return written;
}

}  // namespace

namespace {

// Stores the source's bytes under `path` as upload and uploadStream promise: the version check
// first, then the bytes to a hidden sibling which is renamed over the item once every write was
// acknowledged.
QMPutResult store(Session& s, const QMPath& path, UploadSource& source, const std::optional<QMVersion>& modifyVersion,
                  const std::string& server) {
    const std::string text = pathText(path);
    const auto send = [&]() -> QMPutResult {
        const bool expectsItem = modifyVersion && (modifyVersion->etag || modifyVersion->modifiedAt);
        if (modifyVersion && !expectsItem) {
            // "No item there": the exclusive creation is the test.
            return QMPutResult{versionFromAttributes(createExclusively(s, path, source, server))};
        }
        std::optional<Attributes> current;
        if (modifyVersion) {
            current = statIfPresent(sendStat(s, text));
            if (!current) throw QMAdapterError::conflict(path, QMVersion{});
            const QMVersion& expected = *modifyVersion;
            QMVersion now = versionFromAttributes(*current);
            const bool same = expected.etag ? now.etag == expected.etag : now.modifiedAt == expected.modifiedAt;
            if (!same) throw QMAdapterError::conflict(path, now);
        }
        try {
            return QMPutResult{
                versionFromAttributes(sendAndReplace(s, path, source, current, modifyVersion.has_value(), server))};
        } catch (const SFTPError& e) {
            // A folder that takes no new files may still hold a file its owner may write: that
            // file is written in place, as nothing else can change it, once all of it is here.
            if (e.status() != SFTPError::Status::permissionDenied) throw;
            source.waitForAll();
            Bytes handle;
            try {
                handle = s.openFile(text, FXF_WRITE | FXF_TRUNC);
            } catch (const SFTPError&) {
                throw e;
            }
            try {
                source.rewind();
            } catch (...) {
                s.closeHandle(handle);
                throw;
            }
            return QMPutResult{versionFromAttributes(writeAndClose(s, handle, source, text))};
        }
    };
    return classified(
        "write", path,
        [&] {
            try {
                return send();
            } catch (const SFTPError& e) {
                // Version 3 reports a full disk or an exhausted quota only as "failure".
                if (e.status() == SFTPError::Status::failure &&
                    lacksRoomFor(s, pathText(path.parent()), source.knownSize()))
                    throw QMAdapterError::serverError(507, "write " + path.description() + ": " + e.message() +
                                                               " (no room left on the server)");
                throw;
            }
        },
        &s, InTheWay::folder);
}

}  // namespace

// Where a sibling left behind is remembered: the server and the login.
std::string SFTPAdapter::serverText() const {
    return "sftp://" + config_.username + "@" + config_.host + ":" + std::to_string(config_.port);
}

// Removes the hidden siblings that sends cut off with the connection left behind, now that the
// server answers again. One the server refuses to remove is not tried again.
void SFTPAdapter::removeLeftovers(Session& s) const {
    LeftoverSiblings::shared().removeAll(serverText(), [&](const std::string& text) {
        try {
            s.simple(FXP_REMOVE, text);
        } catch (const SFTPError& e) {
            if (connectionGone(e)) return false;
            if (e.status() != SFTPError::Status::noSuchFile)
                QMLog::adapter().info("SFTP removing the temporary " + text + " failed: " + e.what());
        }
        return true;
    });
}

QMPutResult SFTPAdapter::upload(const QMPath& path, const fs::path& contents,
                                const std::optional<QMVersion>& modifyVersion) {
    listings_.invalidate();
    auto s = requireSession(Lane::transfers);
    FileSource source(contents);
    removeLeftovers(*s);
    checkUnsureVersion(*s, path, modifyVersion);
    QMPutResult put = store(*s, path, source, modifyVersion, serverText());
    noteVersion(path, put.newVersion, contents);
    return put;
}

QMPutResult SFTPAdapter::uploadStream(const QMPath& path, platform::GrowingFile& contents,
                                      const std::optional<QMVersion>& modifyVersion) {
    listings_.invalidate();
    auto s = requireSession(Lane::transfers);
    GrowingSource source(contents);
    removeLeftovers(*s);
    checkUnsureVersion(*s, path, modifyVersion);
    QMPutResult put = store(*s, path, source, modifyVersion, serverText());
    noteVersion(path, put.newVersion, contents.path());
    return put;
}

std::optional<QMItemMetadata> SFTPAdapter::uploadIfAbsent(const QMPath& path, const fs::path& contents) {
    listings_.invalidate();
    auto s = requireSession(Lane::transfers);
    FileSource source(contents);
    removeLeftovers(*s);
    const std::string server = serverText();
    auto created = classified(
        "create", path,
        [&] {
            return std::optional(
                metadataFromAttributes(path, path.name(), createExclusively(*s, path, source, server)));
        },
        s.get(), InTheWay::folder);
    if (created) noteVersion(path, created->version, contents);
    return created;
}

void SFTPAdapter::deleteItem(const QMPath& path, const std::optional<QMVersion>&) {
    listings_.invalidate();
    auto s = requireSession(Lane::metadata);
    const std::string text = pathText(path);
    classified("delete", path, [&] {
        std::exception_ptr removeFailure;
        try {
            s->simple(FXP_REMOVE, text);
            return;
        } catch (const SFTPError& e) {
            if (e.status() == SFTPError::Status::noSuchFile) throw;
            removeFailure = std::current_exception();
        }
        // REMOVE is for files: a folder goes with its contents.
        bool isDirectory = false;
        try {
            isDirectory = s->lstat(text).isDirectory();
        } catch (const SFTPError&) {
        }
        if (!isDirectory) std::rethrow_exception(removeFailure);
        removeTree(*s, text, config_.maxFolderEntries);
    });
}

void SFTPAdapter::move(const QMPath& from, const QMPath& to) {
    listings_.invalidate();
    auto s = requireSession(Lane::metadata);
    if (from == to) return;
    classified("rename", from, [&] {
        try {
            renameReplacing(*s, from, to);
        } catch (const SFTPError& e) {
            if (e.status() != SFTPError::Status::failure) throw;
            // rename(2) refuses to replace a folder that holds anything.
            std::optional<Attributes> target;
            try {
                target = s->lstat(pathText(to));
            } catch (const SFTPError&) {
            }
            if (target && target->isDirectory())
                throw QMAdapterError::serverError(409, "rename " + from.description() + " to " + to.description() +
                                                           ": the target is a folder that is not empty");
            throw;
        }
    });
}

void SFTPAdapter::mkdir(const QMPath& path) {
    listings_.invalidate();
    auto s = requireSession(Lane::metadata);
    classified("make folder", path, [&] { s->makeDirectory(pathText(path)); }, s.get(), InTheWay::anyItem);
}

QMItemMetadata SFTPAdapter::stat(const QMPath& path) {
    auto s = requireSession(Lane::metadata);
    return classified("stat", path, [&] { return metadataFromAttributes(path, path.name(), s->stat(pathText(path))); });
}

std::optional<QMItemMetadata> SFTPAdapter::setModificationTime(const QMPath& path, Date time) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    if (secs < 0 || secs > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    listings_.invalidate();
    auto s = requireSession(Lane::metadata);
    const std::string text = pathText(path);
    return classified("set the time of", path, [&] {
        s->setTimes(text, static_cast<std::uint32_t>(secs), static_cast<std::uint32_t>(secs));
        return std::optional(metadataFromAttributes(path, path.name(), s->stat(text)));
    });
}

}  // namespace qm
