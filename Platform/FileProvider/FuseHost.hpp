#pragma once
// The system side of the File Provider layer: serves one domain as a FUSE file system and drives its
// replicated extension the way the system drives one. Listings page through the enumerator,
// attributes come from the items, a file is fetched whole on first open and kept in a content cache
// keyed by identifier and version, a file written and closed goes back through createItem or
// modifyItem with its base version, rename goes through modifyItem and unlink/rmdir through
// deleteItem. A write that cannot be sent stays in the domain's local data and is offered again with
// back-off, also after a restart: nothing the user wrote is dropped.

#include "Platform/FileProvider/FileProvider.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qm::fp {

// How the host names the local version of a file that it keeps beside the server's changed one, and
// who hears of it.
struct ConflictCopies {
    // The name for a copy of the file `name`: the first candidate for which `taken` is false; none
    // when every candidate is taken.
    std::function<std::optional<std::string>(const std::string& name,
                                             const std::function<bool(const std::string&)>& taken)>
        name;
    // Called once a copy was made, with the file's own name: the event is recorded and the user told.
    std::function<void(const Domain& domain, const std::string& name)> kept;
};

struct FuseHostOptions {
    std::filesystem::path mountPoint;
    // The domain's local data: content cache and pending writes.
    std::filesystem::path dataDirectory;
    // How long a listing (and the attributes it brought) is trusted before it is read again.
    std::chrono::milliseconds listingTTL{2000};
    // Back-off of a write that could not be sent: the pause before its next try is the time since its
    // first failure, at least the first delay and at most the maximum (failed flushes in quick
    // succession do not push it out). Any call that reaches the server again tries at once the writes
    // that found it away.
    std::chrono::milliseconds retryInitial{2000};
    std::chrono::milliseconds retryMax{std::chrono::seconds(30)};
    // The clock of that schedule (tests move their own by hand).
    std::function<std::chrono::steady_clock::time_point()> retryClock;
    // How long the host waits for the extension before the call fails with ETIMEDOUT (the FUSE
    // thread is freed; a write stays pending). Transfers get this plus their size at the slowest
    // rate still taken for progress.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    std::int64_t slowestTransferBytesPerSecond = 64 * 1024;
    // The local version of a file kept beside a changed remote one.
    ConflictCopies conflictCopies;
    // Shows the user a notification (title, body): a write the server keeps failing, or writes kept
    // while the server refuses the sign-in or holds a lock.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Mount options: run in the foreground; pass libfuse's debug flag.
    bool foreground = true;
    bool debug = false;
    // The most the content cache keeps, in bytes (none: 2 GiB or a tenth of the free space where the
    // local data lives, whichever is smaller). Files least recently used go first; contents open now
    // stay. Pending writes live apart and are never dropped.
    std::optional<std::int64_t> contentCacheLimitBytes;
    // Room the host leaves free on the disk of its local data: a fetch that would cut into it fails
    // with ENOSPC once nothing more can be dropped from the cache.
    std::int64_t diskReserveBytes = 256ll << 20;
    // A file written from its start in order by one program is uploaded while it is written, once
    // this many bytes are there (smaller files go whole at their close).
    std::int64_t streamAfterBytes = 1 << 20;
    // Uploads that follow files while programs write them, at most at once: a file written while
    // this many are under way is sent whole at its close.
    int maxStreamedUploads = 8;
    // Threads that answer opens, reads of contents still arriving, flushes and closes: transfers wait
    // there, never on the threads that answer look-ups and listings.
    int transferThreads = 16;
    // Items the host keeps in its table beyond those the kernel holds: past it, the kernel is asked to
    // drop its entries of the folders listed longest ago, and what it forgets leaves the table.
    std::size_t nodeLimit = 20000;
    // Unix socket on which the host takes "signal", "reimport" and "stop" (none: no control socket).
    std::optional<std::filesystem::path> controlSocket;
};

class FuseHost {
public:
    FuseHost(Domain domain, std::shared_ptr<ReplicatedExtension> extension, FuseHostOptions options);
    ~FuseHost();
    FuseHost(const FuseHost&) = delete;
    FuseHost& operator=(const FuseHost&) = delete;

    // Mounts and serves until unmounted or stopped. Returns a process exit status.
    int run();
    // Mounts and serves on background threads (tests); returns once the mount is live.
    void start();
    // Unmounts and waits for the serving threads.
    void stop();

    // Every listing is read again on its next use; the kernel's entries are dropped.
    void signalEnumerator();
    // The number of writes waiting to be sent.
    std::size_t pendingWriteCount() const;
    // Tries every waiting write now (tests and "reimport").
    void retryPendingNow();
    // Whether the root's listing is known (it is read as the mount comes up).
    bool rootListed() const;
    // The bytes of fetched contents the cache holds now.
    std::int64_t cachedBytes() const;
    // The items in the host's table now (tests).
    std::size_t nodeCount() const;
    // The look-ups and attribute requests the kernel made of single items so far (tests).
    std::uint64_t itemRequestCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The errno value of an error that reached the host: the cause the extension named, else by its
// File Provider code; a local failure (a full disk) by its own errno value.
int errnoForError(const std::exception_ptr& error);
// Whether the error says the server cannot be reached now (down, refusing connections, not answering
// in time), as opposed to an answer of the server's.
bool isServerAway(int error);
// The errno value of errors the host does not know itself (an adapter's error that a listing passes
// on unchanged), set once by the program that serves the domain; 0 from it means EIO.
void setErrnoTranslation(std::function<int(const std::exception_ptr&)> translate);
// Whether the server refused the write itself and will give the same answer to the same request
// (permission, name, quota): such a write is not retried. Lost connections, timeouts, server
// failures, a refused sign-in (EKEYREJECTED) and a lock held by someone else (EROFS) are not.
bool isPermanentRefusal(int error);
// The content cache's limit when none is set: 2 GiB or a tenth of the free space below `dir`,
// whichever is smaller.
std::int64_t defaultContentCacheLimit(const std::filesystem::path& dir);

}  // namespace qm::fp
