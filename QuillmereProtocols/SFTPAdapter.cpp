#include "QuillmereProtocols/SFTPAdapter.hpp"

#include "Platform/Paths.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/HostKeyTrust.hpp"
#include "QuillmereProtocols/NameOrder.hpp"
#include "QuillmereProtocols/SFTPSession.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace qm {
namespace fs = std::filesystem;
using namespace sftp;

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    // Closes now, reporting the failure (a failed close of a written file is a failed write).
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string errnoText(int e) { return std::generic_category().message(e); }

// Hands on every entry of a directory but "." and "..".
void listDirectory(Session& s, const std::string& text, const std::function<void(NameEntry&&)>& onEntry) {
    Bytes handle = s.openDirectory(text);
    try {
        s.readDirectory(handle, [&](NameEntry&& e) {
            if (e.filename != "." && e.filename != "..") onEntry(std::move(e));
        });
    } catch (...) {
        s.closeHandle(handle);
        throw;
    }
    s.closeHandle(handle);
}

std::vector<NameEntry> listDirectory(Session& s, const std::string& text) {
    std::vector<NameEntry> entries;
    listDirectory(s, text, [&](NameEntry&& e) { entries.push_back(std::move(e)); });
    return entries;
}

// Removes a directory and everything below it (links are removed, never followed).
void removeTree(Session& s, const std::string& text) {
    std::vector<Ticket> removals;
    for (const auto& e : listDirectory(s, text)) {
        std::string child = (text == "/" ? "" : text) + "/" + e.filename;
        if (e.attrs.isDirectory()) {
            removeTree(s, child);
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
    static const fs::path url = [] {
        fs::path base;
        if (auto container = platform::groupContainer()) {
            base = *container;
        } else if (auto dirs = platform::applicationSupportDirectories(); !dirs.empty()) {
            base = dirs.front();
        } else {
            base = platform::homeDirectory() / "Library/Application Support";
        }
        return base / "Quillmere/known_hosts";
    }();
    return url;
}

QMCapabilities SFTPAdapter::capabilities() const {
    // atomic move, range requests, no server notifications, no ETag, no versioning, 4096, case
    // sensitive, symbolic links
    return QMCapabilities{true, true, false, false, false, 4096, true, true};
}

void SFTPAdapter::connect() {
    std::lock_guard serial(connectMutex_);
    const std::string where = config_.username + "@" + config_.host + ":" + std::to_string(config_.port);
    QMTOFUHostKeyValidator validator(QMHostKeyStore{knownHostsURL()}, config_.host, config_.port);
    Session::Options options;
    options.host = config_.host;
    options.port = config_.port;
    options.username = config_.username;
    options.authMethod = config_.authMethod;
    options.connectTimeoutSeconds = 30;
    options.checkHostKey = [&validator](ssh_key_struct* key) { validator.validateHostKey(key); };
    std::shared_ptr<Session> fresh;
    try {
        fresh = Session::open(options);
    } catch (const std::exception& e) {
        QMLog::adapter().error("SFTP connect to " + where + " failed: " + e.what());
        throw;
    }
    std::shared_ptr<Session> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(session_);
        session_ = std::move(fresh);
        isConnected_ = true;
    }
    if (previous) previous->close();
    QMLog::adapter().info("SFTP connected to " + where);
}

void SFTPAdapter::disconnect() noexcept {
    listings_.invalidate();
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        isConnected_ = false;
        s = std::move(session_);
    }
    if (s) s->close();
}

std::shared_ptr<Session> SFTPAdapter::requireSession() const {
    std::lock_guard lock(mutex_);
    // A session whose connection has died counts as not connected: nothing can be sent on it.
    if (!isConnected_ || !session_ || !session_->isAlive()) throw QMAdapterError::notConnected();
    return session_;
}

QMEnumeration SFTPAdapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    auto s = requireSession();
    return listings_.page(path, cursor, [&] {
        // Without their paths: the listing gives each page's items the folder's path and their name.
        std::vector<QMItemMetadata> items;
        listDirectory(*s, pathText(path), [&](NameEntry&& e) {
            items.push_back(metadataFromAttributes(QMPath(), std::move(e.filename), e.attrs));
        });
        sortByComposedName(items);
        return items;
    });
}

QMFetchResult SFTPAdapter::fetch(const QMPath& path, const std::optional<ByteRange>& range) {
    auto s = requireSession();
    std::uint64_t start = 0;
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    if (range) {
        if (range->lowerBound < 0 || range->upperBound < range->lowerBound)
            throw QMAdapterError::localIOError("invalid byte range " + std::to_string(range->lowerBound) + "..<" +
                                               std::to_string(range->upperBound));
        start = static_cast<std::uint64_t>(range->lowerBound);
        end = static_cast<std::uint64_t>(range->upperBound);
    }
    const std::string text = pathText(path);
    platform::TemporaryFileGuard temporary(platform::makeTemporaryFile());
    FileDescriptor fd(::open(temporary.path().c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + temporary.path().string());
    Bytes handle = s->openFile(text, FXF_READ);
    try {
        sftp::download(*s, handle, start, end, fd.get(), temporary.path());
    } catch (...) {
        s->closeHandle(handle);
        throw;
    }
    s->closeHandle(handle);
    if (fd.close() != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.path().string());
    Attributes attrs = s->stat(text);
    return QMFetchResult{temporary.release(), versionFromAttributes(attrs)};
}

namespace {

// The local file to upload, opened for reading.
FileDescriptor openUploadSource(const fs::path& contents) {
    FileDescriptor fd(::open(contents.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw QMAdapterError::localIOError("Could not open upload source: " + errnoText(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw QMAdapterError::localIOError("Could not open upload source: " + errnoText(errno));
    if (S_ISDIR(st.st_mode)) throw QMAdapterError::localIOError("Could not open upload source: " + errnoText(EISDIR));
    return fd;
}

// Writes the local file into the remote file that `handle` has open and closes it; the attributes
// after the last write (read again by path when the server would not tell them with the handle).
Attributes writeAndClose(Session& s, const Bytes& handle, int fd, const std::string& text) {
    if (auto attrs = sftp::uploadAndClose(s, handle, fd)) return *attrs;
    return s.stat(text);
}

// Opens `text` as a new file: O_EXCL on the server, so an item that is already there (a link
// included) is never written. Its refusal is conflict(path, the item's version).
Bytes openExclusively(Session& s, const QMPath& path, const std::string& text) {
    try {
        return s.openFile(text, FXF_WRITE | FXF_CREAT | FXF_EXCL);
    } catch (const SFTPError&) {
        // Version 3 has no "already exists" status: whether something is there tells the two apart.
        std::optional<Attributes> there;
        try {
            there = s.lstat(text);
        } catch (const SFTPError&) {
        }
        if (there) throw QMAdapterError::conflict(path, versionFromAttributes(*there));
        throw;
    }
}

}  // namespace

QMPutResult SFTPAdapter::upload(const QMPath& path, const fs::path& contents,
                                const std::optional<QMVersion>& modifyVersion) {
    listings_.invalidate();
    auto s = requireSession();
    FileDescriptor fd = openUploadSource(contents);
    const std::string text = pathText(path);

    const bool expectsItem = modifyVersion && (modifyVersion->etag || modifyVersion->modifiedAt);
    if (modifyVersion && !expectsItem) {
        // "No item there": the exclusive open is the test.
        Bytes handle = openExclusively(*s, path, text);
        return QMPutResult{versionFromAttributes(writeAndClose(*s, handle, fd.get(), text))};
    }
    if (modifyVersion) {
        std::optional<Attributes> current;
        try {
            current = s->stat(text);
        } catch (const SFTPError& e) {
            if (e.status() != SFTPError::Status::noSuchFile) throw;
        }
        if (!current) throw QMAdapterError::conflict(path, QMVersion{});
        const QMVersion& expected = *modifyVersion;
        QMVersion now = versionFromAttributes(*current);
        const bool same = expected.etag ? now.etag == expected.etag : now.modifiedAt == expected.modifiedAt;
        if (!same) throw QMAdapterError::conflict(path, now);
    }

    Bytes handle = s->openFile(text, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
    return QMPutResult{versionFromAttributes(writeAndClose(*s, handle, fd.get(), text))};
}

std::optional<QMItemMetadata> SFTPAdapter::uploadIfAbsent(const QMPath& path, const fs::path& contents) {
    listings_.invalidate();
    auto s = requireSession();
    FileDescriptor fd = openUploadSource(contents);
    const std::string text = pathText(path);
    Bytes handle = openExclusively(*s, path, text);
    return metadataFromAttributes(path, path.name(), writeAndClose(*s, handle, fd.get(), text));
}

void SFTPAdapter::deleteItem(const QMPath& path, const std::optional<QMVersion>&) {
    listings_.invalidate();
    auto s = requireSession();
    const std::string text = pathText(path);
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
    removeTree(*s, text);
}

void SFTPAdapter::move(const QMPath& from, const QMPath& to) {
    listings_.invalidate();
    auto s = requireSession();
    s->rename(pathText(from), pathText(to));
}

void SFTPAdapter::mkdir(const QMPath& path) {
    listings_.invalidate();
    auto s = requireSession();
    s->makeDirectory(pathText(path));
}

QMItemMetadata SFTPAdapter::stat(const QMPath& path) {
    auto s = requireSession();
    return metadataFromAttributes(path, path.name(), s->stat(pathText(path)));
}

}  // namespace qm
