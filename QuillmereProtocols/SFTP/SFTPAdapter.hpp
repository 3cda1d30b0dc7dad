#pragma once
// The storage adapter of "sftp" mounts, owned by the adapter instance (nothing is pooled or shared
// between instances). Paths are absolute from the server's root "/". The server's host key is
// trusted on first use and checked on every connection against the known-hosts file (see
// HostKeyTrust.hpp) before any credential is sent.
//
// Two SSH connections, each with its own SFTP session, to the one server: listings, stats, renames,
// deletions, new folders and time changes go over the first, opened by connect(); file contents
// (fetches and uploads, with the opens, stats and renames that belong to them) go over the second,
// opened by the first transfer. A server answers the requests of one session in turn and sends its
// replies down one stream, so a listing sent behind megabytes of queued read replies would wait for
// all of them; on a connection of its own it does not. Each connection is rebuilt by the next call
// that needs it once it was lost.
//
// Every operation answers in the contract's terms: a missing item is serverError(404), a refusal
// 403, a folder or an item in the way 409, a name too long 414, no room 507, the server's other
// failures 500 (a reply that is not SFTP 502), a request the server does not know notImplemented,
// a lost connection or an unreachable server notConnected, a server that stops answering timeout.

#include "QuillmereProtocols/ListingSnapshots.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace qm {

namespace sftp {
class Session;
}

// An Ed25519 signing key: its 32-byte private seed.
struct Ed25519PrivateKey {
    std::array<std::uint8_t, 32> rawRepresentation{};
};

class SFTPAdapter final : public QMProtocolAdapter {
public:
    struct Config {
        // SSH password authentication of `username` with this password.
        struct Password {
            std::string password;
        };
        // SSH public-key authentication of `username` with this key (no key file is read).
        struct Ed25519 {
            Ed25519PrivateKey privateKey;
        };
        // SSH public-key authentication of `username` with the OpenSSH private key in this file, read
        // when signing in and never kept. A key protected by a passphrase cannot be used.
        struct KeyFile {
            std::string path;
        };
        using AuthMethod = std::variant<Password, Ed25519, KeyFile>;

        std::string host;  // used exactly as configured
        int port = 22;
        std::string username;
        AuthMethod authMethod;
        // The connect time-out, and the deadline of a request: when the server sends nothing for
        // this long while requests wait, they fail with QMAdapterError::timeout and the next call
        // connects again.
        double timeoutSeconds = 30;
        // The most entries one folder may hold: a listing that goes past it (a server that never
        // ends a folder) fails with serverError(507) instead of filling memory.
        std::size_t maxFolderEntries = 1'000'000;
    };

    // Stores the configuration; opens nothing.
    explicit SFTPAdapter(Config config);
    ~SFTPAdapter() override;
    SFTPAdapter(const SFTPAdapter&) = delete;
    SFTPAdapter& operator=(const SFTPAdapter&) = delete;

    // The known-hosts file: "Quillmere/known_hosts" in the application group's container (else the
    // first Application Support directory, else ~/Library/Application Support). Computed once per
    // process; every user of the file takes its location from here.
    static const std::filesystem::path& knownHostsURL();

    const Config& config() const { return config_; }

    QMCapabilities capabilities() const override;
    // Connects (TCP time-out 30 s), checks the server's host key, authenticates and starts SFTP.
    // Failures: notConnected() when the server cannot be reached or the connection fails on the
    // way; serverError(401, "SSH authentication failed") when the server accepts none of the
    // offered authentication; the host-key check's own refusal, serverError(-1, its message), for a
    // changed key or an unreadable known-hosts file; invalidConfiguration for a key that cannot be
    // used. A failure after the TCP connection opened closes it. A failed connect() leaves earlier
    // connections as they were; a successful one replaces the first and closes the transfers' one,
    // which the next transfer opens again with the same checks.
    void connect() override;
    void disconnect() noexcept override;
    // The whole directory, without "." and "..", sorted by name (Unicode scalar values of the
    // NFC form, no case folding), cut into pages of 1000 by the cursor's offset. A folder of more
    // than `maxFolderEntries` entries fails with serverError(507).
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override;
    // Streams the file (or the range: until it is filled or the file ends) into a new mode-0600
    // temporary file with many reads in flight. The temporary file is removed on every failure.
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override;
    // With an expected version, reads the remote item's version first and refuses with
    // conflict(path, current version) when it differs: an expected version with an etag (or only a
    // date) must match the item's, and an expected version with neither field means "no item
    // there" (then the file is created as uploadIfAbsent does). A missing item is
    // refused (empty current version) when a version was expected. Otherwise the local file is
    // streamed into a new hidden sibling (with the replaced file's permission bits) which is then
    // renamed over the item, so an interrupted upload leaves the item whole; the sibling is removed
    // when the send or the rename fails. Where the folder refuses new files the item is written in
    // place. Refusals come back as the contract's server errors (403, 414; 507 when the server has
    // less room left than the file, asked with statvfs@openssh.com), a lost connection as
    // notConnected, a local read failure as localIOError.
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override;
    // Creates the remote file only where nothing is (an item already there, a link included, is
    // refused with conflict and left as it is): the local file is written to a hidden sibling,
    // linked to `path` with hardlink@openssh.com (link(2) never replaces) and unlinked, so an
    // interrupted creation leaves nothing under the name and its retry finds the name free. Without
    // the extension the file is opened with O_EXCL and written in place. Gives the attributes read
    // behind the last write.
    // upload of a file still being written: the bytes go to the hidden sibling as they arrive (a
    // bounded window of writes in flight), and the sibling is renamed over the item only once the
    // writer finished and every write was acknowledged. An abandoned file or a failed write removes
    // the sibling and leaves the item as it was.
    QMPutResult uploadStream(const QMPath& path, platform::GrowingFile& contents,
                             const std::optional<QMVersion>& modifyVersion) override;
    bool streamsUploads() const override { return true; }
    // The whole file into `into` with many reads in flight; each read is there for the reader as
    // soon as every byte before it is.
    QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override;
    bool streamsFetches() const override { return true; }
    std::optional<QMItemMetadata> uploadIfAbsent(const QMPath& path, const std::filesystem::path& contents) override;
    // Removes a file or a link; a folder is removed with everything in it. `modifyVersion` is not
    // examined (callers compare versions themselves first).
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override;
    // Renames. When the server offers posix-rename@openssh.com the rename is the server's
    // rename(2): atomic, and it replaces an existing file at `to`. Without it, an item at `to` is
    // moved aside and put back when the plain rename fails. A folder at `to` that holds anything
    // is refused with serverError(409); a refused rename leaves both items as they were.
    void move(const QMPath& from, const QMPath& to) override;
    void mkdir(const QMPath& path) override;
    // Follows symbolic links; the root's name is "".
    QMItemMetadata stat(const QMPath& path) override;
    // SETSTAT of both times, in whole seconds (the protocol carries no finer time); a time before
    // 1970 or past 2106 cannot be sent and gives nothing.
    std::optional<QMItemMetadata> setModificationTime(const QMPath& path, Date time) override;

private:
    // Which of the two connections a call uses.
    enum class Lane { metadata, transfers };

    std::shared_ptr<sftp::Session> openSession() const;
    // The live session of the lane; one not opened yet, or whose connection was lost, is opened here.
    std::shared_ptr<sftp::Session> requireSession(Lane lane);
    std::string serverText() const;  // whose siblings left behind a send removes first
    void removeLeftovers(sftp::Session& s) const;
    // A version (whole seconds and a size) taken in the same second as its time cannot be told from
    // a change the server gets later in that second with the same size: for such a version of a file
    // read or written here, the digest of its bytes is noted by path, and a send against that version
    // first compares what the server holds (conflict when it differs).
    void noteVersion(const QMPath& path, const QMVersion& version, const std::filesystem::path& bytes);
    void checkUnsureVersion(sftp::Session& s, const QMPath& path, const std::optional<QMVersion>& expected);

    const Config config_;
    // One connection being built at a time per lane; connect() takes both.
    std::mutex metadataConnectMutex_;
    std::mutex transfersConnectMutex_;
    mutable std::mutex mutex_;  // guards the fields below; never held while waiting for the server
    std::shared_ptr<sftp::Session> metadataSession_;
    std::shared_ptr<sftp::Session> transfersSession_;  // opened beside the metadata one; absent if that failed
    bool isConnected_ = false;
    ListingSnapshots listings_;
    std::map<std::string, std::pair<std::string, std::string>> unsureVersions_;  // path text: tag, digest
};

}  // namespace qm
