#pragma once
// The SSH connection and SFTP session under SFTPAdapter. libssh carries the SSH transport (key
// exchange, host key, authentication, the channel); the SFTP protocol (version 3) is spoken here
// over the "sftp" subsystem channel, so that many requests can be in flight at once: every
// request gets an id, replies are matched to their requests by id, and callers on any thread
// wait only for their own replies. After set-up all I/O of the connection runs on one thread of
// its own, which owns the libssh session.

#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "QuillmereProtocols/SFTP/SFTPWire.hpp"

#include <atomic>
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

    // Connects, checks the host key, authenticates, opens the SFTP channel and says hello. Throws
    // QMAdapterError (see SFTPAdapter::connect), or SFTPError when the SFTP session cannot start.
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
    Reply call(Packet packet);
    // The quickest reply to one request seen on this session (the link's round trip and a little
    // work on the server); zero before the first.
    std::chrono::steady_clock::duration quickestReply() const {
        return std::chrono::steady_clock::duration(quickestReply_.load());
    }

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
    QMAdapterError unreachable(const std::string& step) const;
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
    std::atomic<std::chrono::steady_clock::rep> quickestReply_{0};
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
// file ends. `progress`, when given, hears each time the bytes written without a gap from offset 0
// grow (their count). A refused read or a lost connection throws its SFTPError; a failed local write
// throws QMAdapterError::localIOError naming `local`.
void download(Session& s, const Bytes& handle, std::uint64_t start, std::uint64_t end, int fd,
              const std::filesystem::path& local, const std::function<void(std::uint64_t)>& progress = {},
              std::uint32_t chunk = 0);
// The bytes an upload sends, read once from the first to the last in order.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    // Fills `dst` with the next bytes, up to `n`: fewer only at the end. May wait for bytes that are
    // not there yet; throws when they never will be.
    virtual std::size_t read(std::uint8_t* dst, std::size_t n) = 0;
    // Starts again from the first byte.
    virtual void rewind() = 0;
    // Waits until every byte is there (before a write in place, which must not stop half-way for
    // want of bytes); throws when they never will be.
    virtual void waitForAll() = 0;
    // How many bytes there are (so far, for a file still being written).
    virtual std::uint64_t knownSize() const = 0;
};

// Writes the source from where it stands to its end into an open remote file at offsets 0, 1
// chunk, ... with a bounded window of writes in flight; every write must be acknowledged. Queued
// behind the last write, the handle's attributes are read and the handle is closed, so a small file
// costs one round trip after its open. The handle is closed on every way out (a close failure is
// ignored). Gives the attributes after the last write, or nothing when the server would not tell
// them. What the source throws comes through unchanged; a refused write or close, or a lost
// connection, throws the SFTPError.
std::optional<Attributes> uploadAndClose(Session& s, const Bytes& handle, UploadSource& source);

}  // namespace qm::sftp
