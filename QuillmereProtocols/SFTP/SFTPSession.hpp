#pragma once
// The SSH connection and SFTP session under SFTPAdapter. libssh carries the SSH transport (key
// exchange, host key, authentication, the channel); the SFTP protocol (version 3) is spoken here
// over the "sftp" subsystem channel, so that many requests can be in flight at once: every
// request gets an id, replies are matched to their requests by id, and callers on any thread
// wait only for their own replies. After set-up all I/O of the connection runs on one thread of
// its own, which owns the libssh session.

#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_key_struct;

namespace qm::sftp {

// Packet types and flags of the SFTP protocol, version 3.
enum : std::uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};
enum : std::uint32_t {
    FXF_READ = 0x01,
    FXF_WRITE = 0x02,
    FXF_APPEND = 0x04,
    FXF_CREAT = 0x08,
    FXF_TRUNC = 0x10,
    FXF_EXCL = 0x20,
};
enum : std::uint32_t {
    ATTR_SIZE = 0x1,
    ATTR_UIDGID = 0x2,
    ATTR_PERMISSIONS = 0x4,
    ATTR_ACMODTIME = 0x8,
    ATTR_EXTENDED = 0x80000000u,
};

// File attributes as the server sends them; absent fields were not sent.
struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;

    bool isDirectory() const { return permissions && (*permissions & 0xF000u) == 0x4000u; }
};

// One entry of a directory listing (the server's "ls -l" style long name is not kept).
struct NameEntry {
    std::string filename;
    Attributes attrs;
};

// The item version derived from attributes: with a modification time, etag "<seconds>-<size>"
// (size 0 when absent) and that time; without one, neither field.
QMVersion versionFromAttributes(const Attributes& a);
// Metadata of the item at `path` named `name`: a directory exactly when the permissions say so,
// size 0 when absent, no creation date, no symbolic-link target.
QMItemMetadata metadataFromAttributes(const QMPath& path, std::string name, const Attributes& a);
// "/" followed by the components joined with "/", sent as they are.
std::string pathText(const QMPath& p);

// Builds one request packet: length, type and id are filled in when it is sent.
class Packet {
public:
    explicit Packet(std::uint8_t type, std::size_t reserve = 64);
    Packet& u8(std::uint8_t v);
    Packet& u32(std::uint32_t v);
    Packet& u64(std::uint64_t v);
    Packet& string(std::string_view s);
    Packet& string(const Bytes& s) {
        return string(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    }
    Packet& emptyAttributes() { return u32(0); }
    // Makes room for `n` raw bytes at the end and returns where they go.
    std::uint8_t* appendRaw(std::size_t n);
    // Drops trailing bytes (after a short local read into appendRaw space).
    void shrink(std::size_t n) { bytes_.resize(bytes_.size() - n); }
    // Overwrites 4 bytes at `at` (a length written as a placeholder before the data was known).
    void patchU32(std::size_t at, std::uint32_t v);
    std::size_t size() const { return bytes_.size(); }
    Bytes take(std::uint32_t id);

private:
    Bytes bytes_;
};

// One reply, read field by field. A truncated reply throws SFTPError(badMessage).
class Reply {
public:
    Reply() = default;
    Reply(std::uint8_t type, std::uint32_t id, Bytes payload) : type_(type), id_(id), payload_(std::move(payload)) {}
    std::uint8_t type() const { return type_; }
    std::uint32_t id() const { return id_; }
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::string string();
    // A string field read in place: valid while the reply lives.
    std::string_view stringView();
    Attributes attributes();
    std::size_t remaining() const { return payload_.size() - pos_; }

    // The status code of a STATUS reply, without consuming it.
    std::uint32_t statusCode() const;
    // For a STATUS reply: throws SFTPError unless the status is OK; gives nothing for OK.
    void expectOK();
    // Throws an SFTPError for a STATUS reply (any status) or an unexpected reply type.
    [[noreturn]] void fail(const char* expected);

private:
    void need(std::size_t n) const;
    std::uint8_t type_ = 0;
    std::uint32_t id_ = 0;
    Bytes payload_;
    std::size_t pos_ = 0;
};

// A request in flight: wait() blocks until its reply arrives (or the session fails).
class Ticket {
public:
    Ticket() = default;
    explicit Ticket(std::future<Reply> f) : future_(std::move(f)) {}
    Reply wait() { return future_.get(); }
    bool valid() const { return future_.valid(); }

private:
    std::future<Reply> future_;
};

class Session {
public:
    struct Options {
        std::string host;
        int port = 22;
        std::string username;
        SFTPAdapter::Config::AuthMethod authMethod;
        long connectTimeoutSeconds = 30;
        // While requests wait for replies and nothing arrives from the server for this long, the
        // connection counts as lost: every request in flight fails with QMAdapterError::timeout.
        double requestTimeoutSeconds = 30;
        // An idle connection sends an SSH keep-alive this often, so that a dead peer or a dropped
        // mapping shows before the next request needs the connection.
        double keepaliveSeconds = 15;
        // Called with the server's host key after the key exchange and before authentication;
        // throwing refuses the connection.
        std::function<void(ssh_key_struct*)> checkHostKey;
    };

    // Connects, checks the host key, authenticates, opens the SFTP channel and says hello.
    // Throws QMAdapterError::serverError(401 or 0) or SFTPError (see SFTPAdapter::connect).
    static std::shared_ptr<Session> open(const Options& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Ends the session: requests still in flight fail with SFTPError(connectionLost). Idempotent.
    void close() noexcept;
    // False once closed or once the connection failed.
    bool isAlive() const;

    // Sends a request; the ticket gives its reply.
    Ticket send(Packet packet);
    // Sends a request and waits for its reply.
    Reply call(Packet packet) { return send(std::move(packet)).wait(); }

    bool hasExtension(const std::string& name) const { return extensions_.count(name) != 0; }
    // Largest read and write payloads the server accepts (from limits@openssh.com, else 32 KiB).
    std::uint32_t maxReadLength() const { return maxRead_; }
    std::uint32_t maxWriteLength() const { return maxWrite_; }

    // Requests of one round trip each. Failures are SFTPErrors.
    Attributes stat(const std::string& path);
    Attributes lstat(const std::string& path);
    Bytes openFile(const std::string& path, std::uint32_t flags);
    Bytes openDirectory(const std::string& path);
    // Closes a handle; failures are ignored.
    void closeHandle(const Bytes& handle) noexcept;
    // Every entry of an open directory handle, handed on in the order the server sends them.
    void readDirectory(const Bytes& handle, const std::function<void(NameEntry&&)>& onEntry);
    void simple(std::uint8_t type, const std::string& path);  // REMOVE, RMDIR
    void makeDirectory(const std::string& path);
    void rename(const std::string& from, const std::string& to);
    // Sets the access and modification times (seconds since 1970, as version 3 carries them).
    void setTimes(const std::string& path, std::uint32_t atime, std::uint32_t mtime);

private:
    Session() = default;
    void setUp(const Options& options);
    void handshake();
    void start();
    void run();
    void pumpOutgoing();
    bool pumpIncoming();
    void dispatch();
    void failAll(const std::string& why, std::exception_ptr error = nullptr);
    // Ends the connection when requests have waited past the deadline; keeps an idle one alive.
    // False when the connection was given up.
    bool watchDeadlines();
    void tearDown() noexcept;

    ssh_session_struct* ssh_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    ssh_event_struct* event_ = nullptr;
    int wakeFd_ = -1;

    std::map<std::string, std::string> extensions_;
    std::chrono::steady_clock::duration requestTimeout_ = std::chrono::seconds(30);
    std::chrono::steady_clock::duration keepalive_ = std::chrono::seconds(15);
    double requestTimeoutSeconds_ = 30;
    std::uint32_t maxRead_ = 32768;
    std::uint32_t maxWrite_ = 32768;

    std::once_flag closeOnce_;
    mutable std::mutex mutex_;  // guards everything below
    std::uint32_t nextId_ = 1;
    std::deque<Bytes> outgoing_;
    std::unordered_map<std::uint32_t, std::promise<Reply>> pending_;
    bool stopping_ = false;
    bool dead_ = false;
    std::string deathReason_;
    // When the requests now waiting started to wait (set when the first of them was sent).
    std::chrono::steady_clock::time_point waitingSince_;

    // Owned by the I/O thread.
    std::deque<Bytes> writing_;
    std::size_t writeOffset_ = 0;
    std::unique_ptr<std::uint8_t[]> readBuffer_;
    std::chrono::steady_clock::time_point lastInput_;   // the server's last bytes
    std::chrono::steady_clock::time_point lastOutput_;  // our last bytes or keep-alive
    Bytes input_;
    std::size_t inputPos_ = 0;
    std::thread thread_;
};

// Reads [start, end) of an open remote file into the local file `fd` (its offset 0 is `start`)
// with many reads of `chunk` bytes in flight (0: the server's largest). A read that returns less
// than asked is followed by a read of the rest: the transfer ends when the range is filled or the
// file ends. A failed remote read throws QMAdapterError::localIOError, a lost connection its
// SFTPError; a failed local write throws std::system_error naming `local`.
void download(Session& s, const Bytes& handle, std::uint64_t start, std::uint64_t end, int fd,
              const std::filesystem::path& local, std::uint32_t chunk = 0);
// Writes the local file `fd` from its current position to its end into an open remote file at
// offsets 0, 1 chunk, ... with many writes in flight; every write must be acknowledged. Queued
// behind the last write, the handle's attributes are read and the handle is closed, so a small file
// costs one round trip after its open. The handle is closed on every way out (a close failure is
// ignored). Gives the attributes after the last write, or nothing when the server would not tell
// them. A local read failure throws QMAdapterError::localIOError; a refused write or close, or a
// lost connection, throws the SFTPError.
std::optional<Attributes> uploadAndClose(Session& s, const Bytes& handle, int fd);

}  // namespace qm::sftp
