#pragma once
// The SMB client layer: one logged-in connection to one share of one server, over Samba's
// libsmbclient. libsmbclient keeps process-wide state (its talloc stack and loaded configuration)
// and is not safe to call from two threads at once, even on separate contexts, so every call into
// it in this process is made under one process-wide lock. Long transfers take the lock per chunk,
// so other sessions' calls interleave with them.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct _SMBCFILE;  // libsmbclient's file handle (SMBCFILE)

namespace qm {

// What the server tells about one item. A field the server did not give is absent.
struct SMBAttributes {
    std::optional<std::string> name;  // directory listings only
    std::optional<bool> isDirectory;
    std::optional<std::int64_t> size;
    std::optional<Date> modifiedAt;
    std::optional<Date> createdAt;
    std::optional<bool> isSymbolicLink;
};

// A failure reported by the client layer (the server, the connection or the library). `code` is
// the errno value the library gave; the message names the operation and the remote path.
class SMBClientError : public std::runtime_error {
public:
    SMBClientError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SMBClientSession {
public:
    struct Parameters {
        std::string serverURL;  // "smb://host" or "smb://host:port"
        std::string domain;
        std::string username;
        std::string password;  // kept by the session only, wiped when it closes
        double timeoutSeconds = 0;
    };

    // A new session object that is not connected yet; nothing when the library refuses the
    // parameters.
    static std::shared_ptr<SMBClientSession> create(Parameters parameters);
    ~SMBClientSession();
    SMBClientSession(const SMBClientSession&) = delete;
    SMBClientSession& operator=(const SMBClientSession&) = delete;

    // Logs in and connects to the share. Throws SMBClientError.
    void openShare(const std::string& share);
    // Closes the connection; later calls fail with SMBClientError (ENOTCONN). Never fails.
    void close() noexcept;
    bool isClosed() const;

    // Where a read hands its bytes, in order (called outside the library lock).
    using ChunkSink = std::function<void(const char* bytes, std::size_t count)>;
    // Where a write takes its bytes: fills up to `capacity` bytes of `buffer` and gives how many, 0
    // at the end (called outside the library lock, so it may wait for bytes still to come).
    using ChunkSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;
    // The largest piece a read hands on or a write asks for at once.
    static constexpr std::size_t chunkSize = 4u << 20;

    // The operations below take a remote path text ("/" for the share's root, "/a/b" below it).
    // Each throws SMBClientError when the client layer fails, std::system_error when a local file
    // cannot be read or written, and lets through what a sink or a source throws.
    std::vector<SMBAttributes> listFolder(const std::string& path);
    SMBAttributes readAttributes(const std::string& path);
    // Hands the bytes of the file, or of the half-open range (cut at the end of the file), to `sink`,
    // and gives the attributes of the file they came from, read through the open file before it is
    // closed (so a file put in its place meanwhile is not mistaken for it); none when the server
    // does not tell them.
    SMBAttributes read(const std::string& path, const std::optional<ByteRange>& range, const ChunkSink& sink);
    // Writes the bytes of the half-open range (cut at the end of the file) to `destination`, as read.
    SMBAttributes readRange(const std::string& path, const ByteRange& range, const std::filesystem::path& destination);
    SMBAttributes download(const std::string& path, const std::filesystem::path& destination);
    // Creates (or empties) the file and writes what `next` gives, in order, until its end.
    void write(const std::string& path, const ChunkSource& next);
    void upload(const std::filesystem::path& source, const std::string& path);
    // Removes a file, or a folder with everything in it.
    void removeItem(const std::string& path);
    void moveItem(const std::string& from, const std::string& to);
    void createFolder(const std::string& path);
    // Sets the access and modification times (to the microsecond).
    void setTimes(const std::string& path, Date time);
    // The server's shares as name and comment pairs, in the order received.
    std::vector<std::pair<std::string, std::string>> listShares();

    // The text after "smb://" for a host name or address and a port (the port only when it is not
    // 445); nothing when the host cannot stand in a URL.
    static std::optional<std::string> serverURL(const std::string& host, std::int64_t port);

    struct Context;  // the library's state of this session (internal)

private:
    explicit SMBClientSession(Parameters parameters);
    std::string url(const std::string& path) const;
    ::_SMBCFILE* openRemote(const std::string& what, const std::string& path, int flags);
    SMBAttributes copyToLocal(const std::string& path, const std::optional<ByteRange>& range,
                              const std::filesystem::path& destination);
    void removeFile(const std::string& path);
    void removeFolder(const std::string& path);

    Parameters parameters_;
    std::string shareURL_;  // "smb://host[:port]/share", set by openShare
    std::unique_ptr<Context> context_;
};

}  // namespace qm
