/*
 * Carries out the remote work of one SMB session through libsmbclient and turns the library's
 * failures into SMBClientError. create prepares a library context, openShare logs in and fixes the
 * share URL, and the path operations append their percent-encoded path to that URL, so openShare
 * has to come first. Operations run their library calls through Context::locked, which holds the
 * process-wide lock and refuses a session that close has ended. Transfers take that lock again for
 * each chunk and run the sink, the source and local file access with it released.
 */
#include "QuillmereProtocols/SMB/SMBClientSession.hpp"

#include "QuillmereCore/QMLog.hpp"

#include <fcntl.h>
#include <libsmbclient.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

namespace qm {

namespace {

// One lock for every libsmbclient call in the process (see the header). Never destroyed: sessions
// may still be closed from worker threads while the process exits.
std::mutex& libraryMutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Transfers move up to SMBClientSession::chunkSize bytes per library call. The library splits a
// call into the server's largest request size and keeps several requests in flight.
constexpr std::size_t chunkSize = SMBClientSession::chunkSize;
// Size of the first read request, 256 KiB; read doubles it up to chunkSize, giving 256 KiB, 512
// KiB, 1 MiB, 2 MiB and then 4 MiB.
constexpr std::size_t firstReadPiece = 256u << 10;

std::string describeErrno(int code) {
    // An error code of 0 would read as "Success" in a failure message, so it is described as an
    // I/O error, the same code fail throws.
    if (code == 0) code = EIO;
    return std::strerror(code);
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Percent-encodes everything but unreserved characters and "/" (the library decodes URLs, and
// treats "?" as the start of options).
std::string encodePath(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The loop variable is unsigned so that the shift below gives an index from 0 to 15 for bytes
    // above 0x7F too. A space (0x20) becomes "%20", and a two-byte UTF-8 letter C3 A9 becomes
    // "%C3%A9".
    for (unsigned char c : text) {
        if (isUnreserved(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Adds seconds and nanoseconds first, then drops whatever is finer than the tick of Date.
Date toDate(const struct timespec& ts) {
    auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return Date(std::chrono::duration_cast<Date::duration>(d));
}

// A stat record gives no name and no creation time here, so both stay absent.
SMBAttributes attributesFrom(const struct stat& st) {
    SMBAttributes a;
    a.isDirectory = S_ISDIR(st.st_mode);
    a.isSymbolicLink = S_ISLNK(st.st_mode);
    a.size = static_cast<std::int64_t>(st.st_size);
    a.modifiedAt = toDate(st.st_mtim);
    return a;
}

// Listing entries carry DOS attributes: a folder has FILE_ATTRIBUTE_DIRECTORY (0x10), a symbolic
// link on the server FILE_ATTRIBUTE_REPARSE_POINT (0x400).
SMBAttributes attributesFrom(const struct libsmb_file_info& info) {
    SMBAttributes a;
    if (info.name) a.name = info.name;
    a.isDirectory = (info.attrs & 0x10) != 0;
    a.isSymbolicLink = (info.attrs & 0x400) != 0;
    a.size = static_cast<std::int64_t>(info.size);
    a.modifiedAt = toDate(info.mtime_ts);
    // A birth time of zero counts as not given, so createdAt stays absent instead of showing 1970.
    if (info.btime_ts.tv_sec != 0 || info.btime_ts.tv_nsec != 0) a.createdAt = toDate(info.btime_ts);
    return a;
}

void copyInto(char* buffer, int length, const std::string& value) {
    // Without this check a length of 0 would turn length - 1 into a huge unsigned size.
    if (length <= 0) return;
    // Keeps one byte for the terminator and cuts a longer value: with a length of 4, "abcdef" is
    // stored as "abc".
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(length - 1));
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
}

// The library's own diagnostics go to our log, never to standard error.
void logLibraryMessage(void*, int level, const char* message) {
    if (!message) return;
    std::string text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) QMLog::adapter().debug("libsmbclient[" + std::to_string(level) + "]: " + text);
}

// The library calls this when it needs credentials, from inside a call already made under
// libraryMutex(), so it must not take that lock itself. It finds the session's parameters through
// the user data pointer that create registers.
void authenticate(SMBCCTX* c, const char* /*server*/, const char* /*share*/, char* workgroup, int workgroupLength,
                  char* username, int usernameLength, char* password, int passwordLength) {
    auto* p = static_cast<const SMBClientSession::Parameters*>(smbc_getOptionUserData(c));
    if (!p) return;
    // With no domain configured, the workgroup the library put in the buffer stays as it is.
    if (!p->domain.empty()) copyInto(workgroup, workgroupLength, p->domain);
    copyInto(username, usernameLength, p->username);
    copyInto(password, passwordLength, p->password);
}

// Writes all of `data` to a local descriptor.
void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& file) {
    while (size > 0) {
        // write may accept fewer bytes than asked, so the loop moves on by what was taken and
        // tries the rest.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal arrived before anything was written; the same bytes are tried again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot write " + file.string());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Owns one local descriptor. A constructed object holds an open one until closeChecked, and the
// destructor closes it when an exception skips that call.
class LocalFile {
public:
    // The mode 0600 matters only when the flags create the file: the new file is then readable and
    // writable by its owner alone.
    LocalFile(const std::filesystem::path& p, int flags) : path_(p), fd_(::open(p.c_str(), flags | O_CLOEXEC, 0600)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + p.string());
    }
    ~LocalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    void closeChecked() {
        int fd = fd_;
        // Cleared before the close, so that the destructor does not close the same number again
        // after a throw; another thread could have been given that number by then.
        fd_ = -1;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path_.string());
    }

private:
    std::filesystem::path path_;
    int fd_;
};

}  // namespace

struct SMBClientSession::Context {
    SMBCCTX* ctx = nullptr;  // guarded by libraryMutex(); null once closed

    // Runs `f(ctx)` under the library lock; a closed session fails with ENOTCONN.
    template <class F>
    auto locked(const std::string& what, F&& f) {
        // The lock is taken before ctx is looked at and kept until f returns or throws, so close
        // cannot free the context during a call. The mutex is not recursive: f must not call
        // locked, url-based operations or close on any session.
        std::lock_guard lock(libraryMutex());
        if (!ctx) throw SMBClientError(ENOTCONN, what + ": the SMB session was closed");
        return f(ctx);
    }
};

namespace {

[[noreturn]] void fail(const std::string& what) {
    // errno is saved first, because building the message may change it. Callers set errno to 0
    // before the library call, so an older error is not reported; a failure that leaves it at 0 is
    // thrown as EIO.
    int code = errno;
    throw SMBClientError(code == 0 ? EIO : code, what + ": " + describeErrno(code));
}

// An open remote file; closed when it goes out of scope unless the session closed first.
class RemoteFile {
public:
    // Takes over the handle. The context object is held by reference and has to outlive this one.
    RemoteFile(SMBClientSession::Context& c, SMBCFILE* f) : c_(c), f_(f) {}
    ~RemoteFile() {
        if (!f_) return;
        std::lock_guard lock(libraryMutex());
        // When the session closed first, freeing its context already closed the handle, so f_ must
        // not be passed to the library again. A failing close goes unreported here, since a
        // destructor has no way to tell its caller.
        if (c_.ctx) smbc_getFunctionClose(c_.ctx)(c_.ctx, f_);
    }
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;
    SMBCFILE* get() const { return f_; }
    // Closes and reports a failure of the close (a write the server refused at the end).
    void closeChecked(const std::string& what) {
        SMBCFILE* f = f_;
        // Given up before the close, so that a throw below does not lead the destructor to close
        // the handle a second time.
        f_ = nullptr;
        c_.locked(what, [&](SMBCCTX* ctx) {
            errno = 0;
            if (smbc_getFunctionClose(ctx)(ctx, f) < 0) fail(what);
            return 0;
        });
    }

private:
    SMBClientSession::Context& c_;
    SMBCFILE* f_;
};

}  // namespace

// The Context exists from the start with a null ctx, so close and isClosed can look into it even
// when create gives up early.
SMBClientSession::SMBClientSession(Parameters parameters)
    : parameters_(std::move(parameters)), context_(std::make_unique<Context>()) {}

SMBClientSession::~SMBClientSession() { close(); }

std::shared_ptr<SMBClientSession> SMBClientSession::create(Parameters parameters) {
    // Declared before the lock: on an early return the lock is released first, and only then does
    // the session's destructor run close, which takes the same mutex. The other order would
    // deadlock.
    std::shared_ptr<SMBClientSession> s(new SMBClientSession(std::move(parameters)));
    std::lock_guard lock(libraryMutex());
    SMBCCTX* ctx = smbc_new_context();
    if (!ctx) return nullptr;
    smbc_setDebug(ctx, 0);
    smbc_setLogCallback(ctx, nullptr, logLibraryMessage);
    // The library keeps this raw pointer for authenticate. It stays valid because the session is
    // neither copied nor moved and close frees the context before parameters_ is destroyed.
    smbc_setOptionUserData(ctx, &s->parameters_);
    smbc_setFunctionAuthDataWithContext(ctx, authenticate);
    // A refused login is then reported as a failure instead of being retried as an anonymous user.
    smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 1);
    smbc_setOptionUseCCache(ctx, 0);
    if (s->parameters_.timeoutSeconds > 0) {
        // The cap of one hour is applied before the conversion, so the value fits an int, and a
        // tiny one is raised to 1 ms: 0.0004 s would otherwise become 0. A time-out of zero or
        // less leaves the library's default in place.
        double ms = std::min(s->parameters_.timeoutSeconds * 1000.0, 3600.0 * 1000.0);
        smbc_setTimeout(ctx, std::max(1, static_cast<int>(ms)));
    }
    if (!smbc_init_context(ctx)) {
        // The context has not been stored in the session yet, so it is freed here and close will
        // find nothing to free.
        smbc_free_context(ctx, 1);
        return nullptr;
    }
    s->context_->ctx = ctx;
    return s;
}

std::optional<std::string> SMBClientSession::serverURL(const std::string& host, std::int64_t port) {
    if (host.empty() || port < 1 || port > 65535) return std::nullopt;
    if (host.front() == '[') {
        // An IPv6 literal in brackets.
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        // Looks at the characters between the brackets only: hex digits, colons and dots pass, so
        // "[::1]" is accepted.
        for (std::size_t i = 1; i + 1 < host.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(host[i]);
            if (!(std::isxdigit(c) || c == ':' || c == '.')) return std::nullopt;
        }
    } else {
        for (unsigned char c : host) {
            static const std::string subDelims = "!$&'()*+,;=";
            // Characters with a meaning of their own in a URL, such as "/", "@", ":" and "%", are
            // refused, as they would change which server or path the library reads from the text.
            if (!(isUnreserved(c) || subDelims.find(static_cast<char>(c)) != std::string::npos)) return std::nullopt;
        }
    }
    std::string text = "smb://" + host;
    if (port != 445) {
        text += ':';
        text += std::to_string(port);
    }
    return text;
}

void SMBClientSession::openShare(const std::string& share) {
    std::string trimmed = share;
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(trimmed.begin());
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const std::string what = "Cannot open the share \"" + share + "\" on " + parameters_.serverURL.substr(6);
    if (trimmed.empty()) throw SMBClientError(EINVAL, what + ": no share name");
    // Set before the connection is tried and without a lock, so no other operation may run on this
    // session until openShare has returned.
    shareURL_ = parameters_.serverURL + "/" + encodePath(trimmed);
    context_->locked(what, [&](SMBCCTX* ctx) {
        struct stat st {};
        errno = 0;
        // Asking for the attributes of the share's root makes the library connect and log in, so a
        // wrong password or share name shows up here and not at the first real operation.
        if (smbc_getFunctionStat(ctx)(ctx, (shareURL_ + "/").c_str(), &st) < 0) fail(what);
        return 0;
    });
}

// Waits for a library call in progress, then ends the session; a transfer between two chunks fails
// with ENOTCONN at its next one. Calling it again does no harm, because ctx is null by then.
void SMBClientSession::close() noexcept {
    std::lock_guard lock(libraryMutex());
    if (context_->ctx) {
        // The 1 asks the library to shut down files and connections that are still open rather
        // than refuse to free the context.
        smbc_free_context(context_->ctx, 1);
        context_->ctx = nullptr;
    }
    // Wiped under the lock, because authenticate reads the password during library calls. The wipe
    // comes before clear, which sets the size to 0, and unlike a plain memset it is not optimised
    // away.
    OPENSSL_cleanse(parameters_.password.data(), parameters_.password.size());
    parameters_.password.clear();
}

bool SMBClientSession::isClosed() const {
    std::lock_guard lock(libraryMutex());
    return context_->ctx == nullptr;
}

std::string SMBClientSession::url(const std::string& path) const {
    return shareURL_ + encodePath(path.empty() ? std::string("/") : path);
}

std::vector<SMBAttributes> SMBClientSession::listFolder(const std::string& path) {
    const std::string what = "Cannot list " + path;
    const std::string u = url(path);
    // The whole listing is read under one hold of the lock, so calls of other sessions wait until
    // it is complete.
    return context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, u.c_str());
        if (!dir) fail(what);
        std::vector<SMBAttributes> out;
        // readdirplus hands out what the listing brought; readdirplus2 would add a stat record
        // per entry at a cost of about a hundred times the listing's own.
        auto readdirplus = smbc_getFunctionReaddirPlus(ctx);
        while (const struct libsmb_file_info* info = readdirplus(ctx, dir)) out.push_back(attributesFrom(*info));
        smbc_getFunctionClosedir(ctx)(ctx, dir);
        return out;
    });
}

SMBAttributes SMBClientSession::readAttributes(const std::string& path) {
    const std::string what = "Cannot read the attributes of " + path;
    const std::string u = url(path);
    return context_->locked(what, [&](SMBCCTX* ctx) {
        struct stat st {};
        errno = 0;
        if (smbc_getFunctionStat(ctx)(ctx, u.c_str(), &st) < 0) fail(what);
        return attributesFrom(st);
    });
}

SMBAttributes SMBClientSession::readRange(const std::string& path, const ByteRange& range,
                                          const std::filesystem::path& destination) {
    return copyToLocal(path, range, destination);
}

SMBAttributes SMBClientSession::download(const std::string& path, const std::filesystem::path& destination) {
    return copyToLocal(path, std::nullopt, destination);
}

// Gives back a bare handle that the caller has to put into a RemoteFile at once, or it stays open
// until the session closes.
SMBCFILE* SMBClientSession::openRemote(const std::string& what, const std::string& path, int flags) {
    const std::string u = url(path);
    return context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        SMBCFILE* f = smbc_getFunctionOpen(ctx)(ctx, u.c_str(), flags, 0644);
        if (!f) fail(what);
        return f;
    });
}

SMBAttributes SMBClientSession::copyToLocal(const std::string& path, const std::optional<ByteRange>& range,
                                            const std::filesystem::path& destination) {
    // The local file is opened first, so a destination that cannot be created fails before the
    // server is asked. An existing file is emptied at this point, and after a later failure it
    // holds only the bytes written so far.
    LocalFile out(destination, O_WRONLY | O_CREAT | O_TRUNC);
    const SMBAttributes attributes =
        read(path, range, [&](const char* bytes, std::size_t count) { writeAll(out.fd(), bytes, count, destination); });
    // Some file systems report a failed write only at the close, so success is not claimed before
    // it.
    out.closeChecked();
    return attributes;
}

SMBAttributes SMBClientSession::read(const std::string& path, const std::optional<ByteRange>& range,
                                     const ChunkSink& sink) {
    const std::string what = "Cannot read " + path;
    RemoteFile in(*context_, openRemote(what, path, O_RDONLY));
    // Without a range: everything up to the end of the file.
    std::int64_t remaining = std::numeric_limits<std::int64_t>::max();
    if (range) {
        // The upper bound is exclusive: 100 to 150 gives 50 bytes. A reversed range counts as
        // empty; the file is then still opened and its attributes returned, but the sink is not
        // called.
        remaining = std::max<std::int64_t>(range->upperBound - range->lowerBound, 0);
        // A newly opened file already stands at offset 0, so a range starting there needs no seek.
        if (remaining > 0 && range->lowerBound > 0) {
            context_->locked(what, [&](SMBCCTX* ctx) {
                errno = 0;
                if (smbc_getFunctionLseek(ctx)(ctx, in.get(), static_cast<off_t>(range->lowerBound), SEEK_SET) < 0)
                    fail(what);
                return 0;
            });
        }
    }
    // A short range gets a buffer of just its own length. The requests below stay within it, since
    // want is limited by the same two values and remaining only shrinks.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunkSize)));
    // The first pieces are small and double up to the chunk size, so a reader following the bytes
    // gets its first ones after one short request rather than a whole chunk.
    std::size_t piece = firstReadPiece;
    while (remaining > 0) {
        // A range of 1 MiB is asked for as 256 KiB, 512 KiB and the last 256 KiB.
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, piece));
        piece = std::min(piece * 2, chunkSize);
        ssize_t n = context_->locked(what, [&](SMBCCTX* ctx) {
            errno = 0;
            ssize_t r = smbc_getFunctionRead(ctx)(ctx, in.get(), buffer.data(), want);
            if (r < 0) fail(what);
            return r;
        });
        if (n == 0) break;  // end of file
        sink(buffer.data(), static_cast<std::size_t>(n));
        // The server may give less than was asked; the next read goes on from the file position
        // the library keeps.
        remaining -= n;
    }
    return context_->locked(what, [&](SMBCCTX* ctx) {
        struct stat st {};
        // The bytes have been delivered by now, so a refused fstat gives empty attributes instead
        // of failing the read. A session closed meanwhile still throws ENOTCONN.
        if (smbc_getFunctionFstat(ctx)(ctx, in.get(), &st) < 0) return SMBAttributes{};
        return attributesFrom(st);
    });
}

void SMBClientSession::upload(const std::filesystem::path& source, const std::string& path) {
    // Opened before write touches the server, so a missing source does not create or empty the
    // remote file.
    LocalFile in(source, O_RDONLY);
    write(path, [&](char* buffer, std::size_t capacity) {
        for (;;) {
            ssize_t n = ::read(in.fd(), buffer, capacity);
            // The 0 that read gives at the end of the file is also what tells write to stop.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "Cannot read " + source.string());
        }
    });
}

void SMBClientSession::write(const std::string& path, const ChunkSource& next) {
    const std::string what = "Cannot write " + path;
    // Existing remote content is gone before next is first called. If next throws, the destructor
    // closes the file and the part already sent stays on the server.
    RemoteFile out(*context_, openRemote(what, path, O_WRONLY | O_CREAT | O_TRUNC));
    std::vector<char> buffer(chunkSize);
    for (;;) {
        const std::size_t n = next(buffer.data(), buffer.size());
        if (n == 0) break;
        const char* p = buffer.data();
        std::size_t left = n;
        while (left > 0) {
            ssize_t w = context_->locked(what, [&](SMBCCTX* ctx) {
                errno = 0;
                ssize_t r = smbc_getFunctionWrite(ctx)(ctx, out.get(), p, left);
                // A result of 0 counts as a failure as well, since the loop would otherwise try
                // the same bytes for ever.
                if (r <= 0) fail(what);
                return r;
            });
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    out.closeChecked(what);
}

// A failing lookup throws before anything is removed, and an item whose kind is unknown is treated
// as a file.
void SMBClientSession::removeItem(const std::string& path) {
    // The library's unlink reports success on a folder without removing it, so look first.
    if (readAttributes(path).isDirectory.value_or(false))
        removeFolder(path);
    else
        removeFile(path);
}

void SMBClientSession::removeFile(const std::string& path) {
    const std::string what = "Cannot remove " + path;
    context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        if (smbc_getFunctionUnlink(ctx)(ctx, url(path).c_str()) < 0) fail(what);
        return 0;
    });
}

// Each library call takes and releases the lock on its own, which is what allows the recursion. A
// failure stops the work at once, and what was removed before it stays removed.
void SMBClientSession::removeFolder(const std::string& path) {
    // Its contents first, depth first, then the folder itself.
    for (const auto& entry : listFolder(path)) {
        // Following "." or ".." would lead back into this folder or up into its parent.
        if (!entry.name || *entry.name == "." || *entry.name == "..") continue;
        // Avoids a double slash at the root: "/" and "x" give "/x", "/a" and "x" give "/a/x".
        std::string child = (path == "/" ? path : path + "/") + *entry.name;
        if (entry.isDirectory.value_or(false))
            removeFolder(child);
        else
            removeFile(child);
    }
    const std::string what = "Cannot remove " + path;
    context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        // The server removes only an empty folder, so an item added since the listing makes this
        // fail.
        if (smbc_getFunctionRmdir(ctx)(ctx, url(path).c_str()) < 0) fail(what);
        return 0;
    });
}

void SMBClientSession::moveItem(const std::string& from, const std::string& to) {
    const std::string what = "Cannot move " + from + " to " + to;
    context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        // The library takes a context for each side of a rename; both are this session's, and url
        // keeps both paths in the same share.
        if (smbc_getFunctionRename(ctx)(ctx, url(from).c_str(), ctx, url(to).c_str()) < 0) fail(what);
        return 0;
    });
}

void SMBClientSession::createFolder(const std::string& path) {
    const std::string what = "Cannot create the folder " + path;
    context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        if (smbc_getFunctionMkdir(ctx)(ctx, url(path).c_str(), 0755) < 0) fail(what);
        return 0;
    });
}

void SMBClientSession::setTimes(const std::string& path, Date time) {
    const std::string what = "Cannot set the time of " + path;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    struct timeval times[2];
    times[0].tv_sec = static_cast<time_t>(us / 1000000);
    times[0].tv_usec = static_cast<suseconds_t>(us % 1000000);
    // Before 1970 the remainder is negative, but tv_usec must be from 0 to 999999. For -1.5 s the
    // division gives -1 s and -500000 µs, which becomes -2 s and 500000 µs.
    if (times[0].tv_usec < 0) {
        times[0].tv_usec += 1000000;
        times[0].tv_sec -= 1;
    }
    times[1] = times[0];
    context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        if (smbc_getFunctionUtimes(ctx)(ctx, url(path).c_str(), times) < 0) fail(what);
        return 0;
    });
}

// Opens the server's own URL as a folder, so it does not depend on openShare having been called.
std::vector<std::pair<std::string, std::string>> SMBClientSession::listShares() {
    const std::string what = "Cannot list the shares of " + parameters_.serverURL.substr(6);
    const std::string u = parameters_.serverURL + "/";
    return context_->locked(what, [&](SMBCCTX* ctx) {
        errno = 0;
        SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, u.c_str());
        if (!dir) fail(what);
        std::vector<std::pair<std::string, std::string>> out;
        auto readdir = smbc_getFunctionReaddir(ctx);
        while (struct smbc_dirent* e = readdir(ctx, dir)) {
            // Printer, device and IPC shares are included along with file shares; a caller that
            // wants only file shares has to filter, and the pairs do not carry the type.
            switch (e->smbc_type) {
                case SMBC_FILE_SHARE:
                case SMBC_PRINTER_SHARE:
                case SMBC_COMMS_SHARE:
                case SMBC_IPC_SHARE: out.emplace_back(e->name, e->comment ? e->comment : ""); break;
                default: break;
            }
        }
        smbc_getFunctionClosedir(ctx)(ctx, dir);
        return out;
    });
}

}  // namespace qm
