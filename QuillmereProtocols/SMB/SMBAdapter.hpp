#pragma once
// The storage adapter for SMB shares. It holds no connection of its own: before every operation it
// takes the pooled session of its server, share and credential from SMBConnectionPool::shared(),
// and after a failure of the client layer it has the pool close that session, so the next
// operation builds a fresh one. It drops its session before the system sleeps and when the
// network goes away, and counts itself connected again a while after wake or the network's return.

#include "QuillmereProtocols/ListingSnapshots.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace qm {

struct SMBAttributes;
class SMBClientError;

// The version tag of an item: "<whole seconds since 1970, cut toward zero>-<size>", with the
// modification date; neither without a modification date.
QMVersion smbVersion(const SMBAttributes& attributes);
// The description of an item from what the server tells about it.
QMItemMetadata smbItemMetadata(const SMBAttributes& attributes, const QMPath& path, const std::string& name);

// Why an SMB server cannot hold `name` as a new item's name, or "" when it can: control characters
// (newline, tab...), the characters Windows reserves (\ " * : < > ? |), a final dot or space, and the
// device names CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 (also with an extension). The server would
// refuse such a name or keep the item under a mangled one that does not find it again.
std::string smbNameRefusal(const std::string& name);

class SMBAdapter : public QMProtocolAdapter {
public:
    using Config = SMBAdapterConfig;
    using Clock = std::chrono::steady_clock;

    struct QMShare {
        std::string name;
        std::string comment;
        bool isHidden = false;  // the name ends with "$"
        friend bool operator==(const QMShare&, const QMShare&) = default;
    };

    struct Options {
        std::function<Clock::time_point()> now;                      // steady_clock::now when empty
        Clock::duration wakeDelay = std::chrono::seconds(5);  // after wake and the network's return
    };

    // Not connected, without observers; no network traffic.
    explicit SMBAdapter(Config config) : SMBAdapter(std::move(config), Options{}) {}
    SMBAdapter(Config config, Options options);
    // Removes the adapter's observers. The pooled session outlives the adapter.
    ~SMBAdapter() override;
    SMBAdapter(const SMBAdapter&) = delete;
    SMBAdapter& operator=(const SMBAdapter&) = delete;

    const Config& config() const;

    QMCapabilities capabilities() const override;
    // Counts the adapter connected and starts watching sleep, wake and network notifications. No
    // network traffic; never fails.
    void connect() override;
    // Counts the adapter not connected, cancels a pending reconnection after wake or the network's
    // return, closes the pooled session (for every adapter that shares it) and stops watching.
    void disconnect() noexcept override;
    // Every operation below fails with SMBAdapterError::notConnected while the adapter is not
    // connected, with SMBAdapterError::permissionDenied for a path with an empty name, ".", "..",
    // or a name holding "/" or NUL, with QMAdapterError::serverError(414) for a name longer than
    // 255 bytes and serverError(400) for one holding a character SMB reserves (\ " * : < > ? |),
    // so a program sees "Invalid argument"; none of these reaches
    // the server. The server's refusals keep the session and come as QMAdapterError::serverError:
    // 403 (EACCES, EPERM), 414 (ENAMETOOLONG), 507 (ENOSPC, EDQUOT), 423 (EROFS), 409 (a folder
    // that is not empty). A share that refuses the login is SMBAdapterError::authenticationFailed,
    // a share the server does not have SMBAdapterError::shareNotFound. A lost connection is
    // SMBAdapterError::notConnected, a request past the time-out QMAdapterError::timeout, and any
    // other failure of the client layer SMBAdapterError::networkError; these close the session (the
    // next operation builds a new one). Local file failures come as std::system_error.
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override;
    // A range with a negative start or an end before its start is refused (std::invalid_argument).
    // The temporary file is removed when the fetch fails. The version is that of the file the bytes
    // came from, read through the open file (a file saved in its place meanwhile is not taken for it).
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override;
    // With an expected version that has an etag, fails with SMBAdapterError::uploadConflict when the
    // remote item's tag differs or its attributes cannot be read; nothing is written then. The file
    // is written to a hidden sibling and renamed over the item (see move), so an interrupted upload
    // leaves the item whole; the sibling is removed when the upload fails.
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override;
    // As upload, with the bytes written to the hidden sibling in order as the writer adds them (a
    // window of at most SMBClientSession::chunkSize bytes in memory); the expected version is
    // compared before the first byte and again just before the rename. When the writer abandons the
    // file or a write fails, the sibling is removed and the item is left as it was.
    QMPutResult uploadStream(const QMPath& path, platform::GrowingFile& contents,
                             const std::optional<QMVersion>& modifyVersion) override;
    bool streamsUploads() const override { return true; }
    // Appends the file's bytes to `into` as they arrive; the version as fetch gives it.
    QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override;
    bool streamsFetches() const override { return true; }
    // Removes a file, or a folder with its contents; the expected version is not compared. The
    // share's root is never deleted or moved (SMBAdapterError::permissionDenied).
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override;
    // The library's rename deletes an existing target before renaming and loses it when the rename
    // then fails, so an item at `to` is first renamed to a hidden sibling, put back when the move
    // fails and removed when it succeeds. A folder at `to` that holds anything is refused (409).
    void move(const QMPath& from, const QMPath& to) override;
    void mkdir(const QMPath& path) override;
    QMItemMetadata stat(const QMPath& path) override;
    // Sets both times through the client library (to the microsecond) and reads the item back.
    std::optional<QMItemMetadata> setModificationTime(const QMPath& path, Date time) override;

    // The server's shares; an empty list when they cannot be listed.
    std::vector<QMShare> enumerateShares();

    static void drainConnectionPool();
    static std::size_t pooledSessionCount();

private:
    struct State;
    // Not connected and invalid names fail here, before anything reaches the server.
    void precheck(std::initializer_list<const QMPath*> paths) const;
    std::shared_ptr<SMBClientSession> poolSession();
    std::shared_ptr<SMBClientSession> begin(std::initializer_list<const QMPath*> paths);
    [[noreturn]] void clientFailure(const std::exception& error, const QMPath* item = nullptr);
    // A session that failed or could not be had: a lost or unreachable server is notConnected, one
    // past the time-out QMAdapterError::timeout, anything else networkError.
    [[noreturn]] void throwSessionFailure(const SMBClientError& error) const;
    std::vector<QMItemMetadata> listAll(SMBClientSession& session, const QMPath& path);
    void removeLeftovers(SMBClientSession& session);
    std::string serverText() const;
    // What upload and uploadStream share: `send` writes the bytes to the remote path it is given (a
    // hidden sibling), which then replaces the item at `path`, each step after the version check.
    using Transfer = std::function<void(SMBClientSession&, const std::string& remotePath)>;
    QMPutResult store(const QMPath& path, const std::optional<QMVersion>& modifyVersion, const Transfer& send);
    // What fetch and fetchStream share: `receive` reads the item at the remote path it is given and
    // gives the attributes of what it read, whose version is the answer.
    using Receive = std::function<SMBAttributes(SMBClientSession&, const std::string& remotePath)>;
    QMVersion retrieve(const QMPath& path, const Receive& receive);

    std::shared_ptr<State> state_;
    ListingSnapshots listings_;
};

}  // namespace qm
