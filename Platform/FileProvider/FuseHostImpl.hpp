#pragma once
// The inside of the FUSE host: the owner of its parts, shared by the files that implement it.
//   FuseHost.cpp             public interface, mounting, the serving threads
//   FuseBinding.cpp          the libfuse low-level operations, which call the parts
//   FuseNodeTable.cpp        inode numbers, items and listings
//   FuseFileHandles.cpp      opening, closing and removing files
//   FuseContentCache.cpp     fetched contents by identifier and version (FuseContentCache.hpp)
//   FuseDownloads.cpp        downloads into the cache, read while they arrive (FuseDownloads.hpp)
//   FusePendingWrites.cpp    the journal of writes not yet sent and its retry loop (FusePendingWrites.hpp)
//   FuseStreamedUploads.cpp  uploads that follow a file while a program writes it (FuseStreamedUploads.hpp)
//   FuseControlSocket.cpp    "signal", "reimport", "stop", ... from the domain registry
//   FuseExtensionCalls.cpp   requests to the extension, waited for
//
// The locks, what each guards, in the order they may be taken (one is never taken while a later one
// is held):
//   1. the lifeline's (Lifeline::mu): whether the host is still there for a late completion;
//   2. a pending write's send lock (Pending::sendMutex, holdSends): one send of it at a time, and no
//      deletion or rename of its file while one is under way;
//   3. a file's content lock (contentLock): the opens and closes of one file's contents;
//   4. the table's lock, the node table's (FuseNodeTable.hpp), held only through its Locked
//      (TableLock here), which a method that needs it held takes as its first parameter: the nodes,
//      the pending writes and their writers (FusePendingWrites.hpp), and the host's state marked
//      "under the table's lock" (the listings under way, which stream a pending write holds). No
//      file is copied and no journal written under it;
//   5. after the table's lock: the content cache's (FuseContentCache::Locked, which also guards the
//      downloads of FuseDownloads.hpp); a stream's, then its answer's (FuseStreamedUploads.hpp); the
//      handles' (handleMu);
//   6. last, the worker's (workMu), taken to queue a notice for the kernel under any of the above.
#define FUSE_USE_VERSION 312
#include "Platform/FileProvider/FuseContentCache.hpp"
#include "Platform/FileProvider/FuseDownloads.hpp"
#include "Platform/FileProvider/FuseHost.hpp"
#include "Platform/FileProvider/FuseNodeTable.hpp"
#include "Platform/FileProvider/FusePendingWrites.hpp"
#include "Platform/FileProvider/FuseStreamedUploads.hpp"

#include "Platform/Digest.hpp"
#include "Platform/ErrorText.hpp"
#include "Platform/GrowingFile.hpp"
#include "Platform/Log.hpp"
#include "Platform/TaskPool.hpp"

#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace qm::fp {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace fusehost {
inline const platform::Logger& log() {
    return platform::Logger::named("com.quillmere", "fpx");
}

inline std::string hex(const Bytes& b) {
    return platform::hexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A file name for a key: the first 16 bytes of its SHA-256, in hexadecimal.
inline std::string hashName(const std::string& text) { return platform::sha256Hex(text).substr(0, 32); }

inline std::string describe(const std::exception_ptr& e) { return platform::errorDescription(e); }

inline bool isDirectory(const Item& item) {
    auto t = item.contentType();
    return t && *t == platform::UTType::folder();
}

inline timespec toTimespec(std::optional<Date> d) {
    timespec ts{};
    if (!d) return ts;
    auto ns = duration_cast<nanoseconds>(d->time_since_epoch()).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

// Calls an extension request (`start` gives its progress) and waits for its completion handler, at
// most `deadline`: past it the request is cancelled and the call fails with ETIMEDOUT. A request that
// goes on all the same hands its late answer to whoever its completion handler gives it to; the
// caller's wait has ended.
template <class Result, class Start>
inline Result awaitCompletion(std::chrono::milliseconds deadline, Start&& start) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    ProgressPtr progress = start(promise, done);
    if (future.wait_for(deadline) != std::future_status::ready && !done->exchange(true)) {
        if (progress) progress->cancel();
        throw std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time");
    }
    return future.get();
}

// Writes a small file whole under a temporary name of its own and renames it into place (the file and
// its folder synced when asked); on failure the temporary file goes and std::system_error carries
// errno (ENOSPC...).
void writeFileReplacing(const fs::path& path, const std::string& text, bool sync);
// Whether two files hold the same bytes.
bool sameContents(const fs::path& a, const fs::path& b);
}  // namespace fusehost

struct FuseHost::Impl {
    // Completions of requests reach the host through this, and nothing once it is gone.
    struct Lifeline {
        std::mutex mu;
        Impl* host = nullptr;
    };

    // What the parts keep, by the names the host's files use.
    using Node = fusehost::Node;
    using Pending = fusehost::Pending;
    using Stream = fusehost::FuseStreamedUploads::Stream;
    using CachePin = fusehost::CachePin;
    using Download = fusehost::Download;
    // Proof that the table's lock is held (FuseNodeTable.hpp).
    using TableLock = fusehost::FuseNodeTable::Locked;

    struct Handle {
        fuse_ino_t ino = 0;
        int fd = -1;
        bool writable = false;
        std::string pendingKey;
        // The cache entry this handle reads, kept from eviction until it closes.
        CachePin cachePin;
        // Or the download it reads while the contents arrive (fd is then -1).
        std::shared_ptr<Download> download;
    };

    struct DirHandle {
        std::vector<std::tuple<std::string, fuse_ino_t, bool>> entries;
    };

    Domain domain;
    std::shared_ptr<ReplicatedExtension> ext;
    FuseHostOptions opt;

    // The node table; its lock also guards the pending writes and the host's state marked "under the
    // table's lock".
    fusehost::FuseNodeTable nodeTable;
    fusehost::FusePendingWrites pendingWrites;

    // Handles the kernel holds; whatever is left at unmount is released with the host.
    std::mutex handleMu;
    std::set<Handle*> openHandles;
    std::set<DirHandle*> openDirs;

    fuse_session* session = nullptr;
    std::thread loopThread;
    std::atomic<bool> stopping{false};
    // Set once the loop has returned; shared with the thread a stop request starts.
    std::shared_ptr<std::atomic<bool>> loopEnded = std::make_shared<std::atomic<bool>>(false);
    // Set by run(): the process is this host's alone, and a stop that cannot end the loop ends it.
    bool ownsProcess = false;

    // Background work: retries of pending writes and kernel cache invalidations.
    std::mutex workMu;
    std::condition_variable workCv;
    std::deque<std::function<void()>> notifications;
    std::thread worker;
    std::thread controlThread;
    int controlFd = -1;
    // The control socket's file as this process made it (device, inode).
    std::optional<std::pair<dev_t, ino_t>> controlSocketFile;

    Impl(Domain d, std::shared_ptr<ReplicatedExtension> e, FuseHostOptions o);

    // ---- extension calls, waited for

    // Every request tells the extension that the host keeps and retries failed writes itself.
    static Request hostRequest();
    // The deadline of a call that moves `bytes`.
    milliseconds deadlineFor(std::int64_t bytes) const;

    ItemPtr callItem(const ItemIdentifier& id);

    // Checks of what is known here already (a cached file's version, a folder listed before) wait
    // for the server at most revalidationDeadline(); one it leaves unanswered that long counts as
    // overdue until its answer comes, and while any is overdue such checks are not made at all: what
    // is known answers at once. A server that takes connections and answers nothing never holds up
    // cached reads and listings.
    struct Revalidation {
        std::mutex mu;
        bool answered = false;
        bool overdue = false;
    };
    std::shared_ptr<std::atomic<int>> overdueRevalidations = std::make_shared<std::atomic<int>>(0);
    milliseconds revalidationDeadline() const { return std::min(opt.requestTimeout, milliseconds(2000)); }
    bool serverSilent() const { return overdueRevalidations->load() > 0; }
    // The check's answer came (late or not).
    static void revalidationAnswered(Revalidation& r, std::atomic<int>& overdue);
    // The check was given up unanswered.
    static void revalidationOverdue(Revalidation& r, std::atomic<int>& overdue);
    // The item as the server has it now, waited for as a check (ETIMEDOUT when overdue).
    ItemPtr revalidateItem(const ItemIdentifier& id);
    // The item named `name` in the folder `parent` as the server has it now; with `check`, waited for
    // as a check of what is known here (ETIMEDOUT when overdue).
    ItemPtr callItemNamed(const ItemIdentifier& parent, const std::string& name, bool check);
    // Set once the extension said it cannot look up one name: names are found in listings from then on.
    std::atomic<bool> namesByListing{false};

    std::pair<fs::path, ItemPtr> callFetch(const ItemIdentifier& id, std::int64_t expectedSize);

    ItemPtr callCreate(const ItemTemplate& tmpl, ItemFields fields, const std::optional<fs::path>& contents);

    // `late`: what to do with an answer that comes after the host gave up waiting (ETIMEDOUT): the
    // server may have done it all the same.
    ItemPtr callModify(const ItemTemplate& tmpl, const ItemVersion& base, ItemFields fields,
                       const std::optional<fs::path>& contents,
                       std::function<void(ItemPtr, std::exception_ptr)> late = {});

    void callDelete(const ItemIdentifier& id, const ItemVersion& base, DeleteItemOptions options,
                    std::function<void(std::exception_ptr)> late = {});

    // A deletion or rename that the host gave up on and that the server did all the same: the table
    // and the kernel learn the outcome (on the worker), so nobody is told of it as a failure later.
    void lateDeleted(const ItemIdentifier& id);
    void lateRenamed(fuse_ino_t ino, fuse_ino_t oldParent, const std::string& oldName, const ItemPtr& item);
    // Runs `f` on the worker of the host that `life` names, if it is still there.
    static void onWorker(const std::shared_ptr<Lifeline>& life, std::function<void(Impl&)> f);

    struct CollectObserver : EnumerationObserver {
        std::vector<ItemPtr> items;
        std::promise<std::pair<std::optional<Page>, std::exception_ptr>> finished;
        std::atomic<bool> done{false};
        // A check's page: its answer is counted (see Revalidation).
        std::shared_ptr<Revalidation> revalidation;
        std::shared_ptr<std::atomic<int>> overdue;
        void didEnumerateItems(std::vector<ItemPtr> page) override {
            for (auto& i : page) items.push_back(std::move(i));
        }
        void finishEnumeratingUpToPage(std::optional<Page> next) override {
            answered();
            if (!done.exchange(true)) finished.set_value({std::move(next), nullptr});
        }
        void finishEnumeratingWithError(std::exception_ptr e) override {
            answered();
            if (!done.exchange(true)) finished.set_value({std::nullopt, e});
        }
        void answered() {
            if (revalidation) revalidationAnswered(*revalidation, *overdue);
        }
    };

    // Pages through the container's listing, handing each page on as it arrives (so no more than
    // one page of items is held at a time); `onPage` gives how many names the page added. Throws the
    // extension's error, and EIO when the listing goes round in circles: a page offered twice, pages
    // that add no name for a while, or more names than a folder can hold here.
    // With `revalidation`, a page waits only as a check does (see Revalidation).
    void listPages(const ItemIdentifier& container, const std::function<std::size_t(std::vector<ItemPtr>)>& onPage,
                   bool revalidation = false);
    static constexpr std::size_t kMaxListedNames = 1000000;
    static constexpr int kMaxPagesWithoutNews = 100;

    // ---- node table (FuseNodeTable.hpp)

    // Records what an item says; returns its node. Notes a changed version of a cached file.
    std::shared_ptr<Node> upsert(const TableLock& table, const Item& item);

    // Past the node limit: asks the kernel to drop its entries of the folders listed longest ago, so
    // that what it forgets leaves the table (on the worker, which looks every round).
    void pruneTable();

    // ---- listings

    bool listingFresh(const Node& d) const;

    // Reads the directory's listing again when it is stale. Throws the extension's error.
    void ensureListed(fuse_ino_t dirIno, bool force = false);
    // Reads the directory's listing now; a caller that finds a reading of the same directory under way
    // waits for it and shares its outcome instead (the first look-up and the listing the mount makes as
    // it comes up ask the server once).
    // `revalidation`: a folder listed before, read again as a check (see Revalidation).
    void readListing(fuse_ino_t dirIno, const ItemIdentifier& id, bool force, bool revalidation = false);
    void readListingNow(fuse_ino_t dirIno, const ItemIdentifier& id, bool revalidation = false);
    std::map<fuse_ino_t, std::shared_future<void>> listingsUnderWay;  // under the table's lock

    void expireListings();

    // ---- attributes

    struct stat attrOf(const TableLock& table, const Node& n);

    double attrTimeout() const { return duration<double>(opt.listingTTL).count() / 2; }

    fuse_entry_param entryOf(const TableLock& table, const Node& n);

    // ---- content cache (FuseContentCache.hpp: its lock, after the table's)

    fusehost::FuseContentCache cache;

    // ---- downloads readers follow (FuseDownloads.hpp: under the cache's lock)

    std::shared_ptr<Lifeline> lifeline;
    fusehost::FuseDownloads downloads;

    // What a reader of (id, version) reads: the cached contents, pinned in `pin`, or else the download
    // of the current contents (one already under way, or a new one), counted as read by one more
    // handle until it leaves the download.
    std::shared_ptr<Download> cachedOrDownload(const ItemIdentifier& id, const ItemVersion& v, std::int64_t size,
                                               CachePin& pin);
    // The extension's answer: the contents are stored under the version it gives, when whole.
    void finishDownload(const std::shared_ptr<Download>& d, const ItemPtr& item, std::exception_ptr error);
    // The item's cached contents go, and a download of them no longer becomes them.
    void dropCache(const ItemIdentifier& id);

    // ---- pending writes

    // Writes the pending write's record (synced when it must outlive the process for sure).
    void savePending(const Pending& p, bool sync = false);

    static Bytes unhex(const std::string& s);

    void loadPending();

    void dropPending(const TableLock& table, const std::string& key);

    // Removes the record and the working copy of a pending write that has left the table.
    void removePendingFiles(const std::string& key) const;

    // What a send of the pending write asks the server for: its node (`n`) tells its name
    // and folder now.
    ItemTemplate sendTemplate(const TableLock& table, Pending& p, std::shared_ptr<Node>& n);
    // `mustLand`: a write kept for another try still fails with its cause (fsync waits for the server).
    int sendPending(const std::shared_ptr<Pending>& p, bool mustLand = false);
    // Now, on the clock of the retry schedule.
    steady_clock::time_point now() const { return opt.retryClock(); }
    // The pause before the next try of a write whose sends have been failing for `failing`.
    milliseconds retryPause(steady_clock::duration failing) const;
    // A call reached the server: the writes that found it away are tried at once.
    void serverAnswered();
    std::atomic<bool> awaitingServer{false};
    // Tells the user of a write the server keeps failing: the file (its path in the folder) and the
    // server's answer. Called with no lock held.
    void tellFailing(const std::string& file, const std::string& answer);
    // After a failed send: a conflict copy, a refusal set aside (its errno returned) or another try later
    // (0, or its cause when `mustLand`).
    int sendFailed(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n, const std::exception_ptr& err,
                   bool mustLand, std::chrono::steady_clock::time_point started);
    // The write reached the server as `item`: the table learns its new version; the working copy
    // stays the pending write while still open, else becomes the cached contents.
    int landed(const std::shared_ptr<Pending>& p, std::shared_ptr<Node> n, const ItemPtr& item);
    // The server's item under the write's name when it already holds exactly the write's contents.
    ItemPtr alreadyOnTheServer(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n);
    // Moves a refused write's contents aside; false (and the write stays pending) when they cannot be.
    bool setAside(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n, const std::exception_ptr& err);
    // Tells the user once that writes are kept because the server refused the sign-in or holds a lock.
    void tellKept(const std::string& name, int error);
    std::set<int> toldKept;  // the causes told since a write last landed (under the table's lock)

    // The server's item changed (or vanished) since the local edit began: the local contents become a
    // new file beside it, under the conflict-copy name (or the same name when the remote one is gone).
    void keepAsConflictCopy(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n, bool remoteGone);

    // ---- streamed uploads (FuseStreamedUploads.hpp; which stream a pending write holds is under the
    // table's lock)

    fusehost::FuseStreamedUploads streams;

    // A file just made or emptied by its only opener: its upload may follow the writes.
    void offerStream(Pending& p);
    // A write of `count` bytes at `offset` reached the working copy: an upload in order follows it
    // (starting it when enough is written), anything else abandons it.
    void streamWrote(const std::string& key, std::int64_t offset, std::size_t count);
    // The working copy was cut or extended to `size`.
    void streamResized(const std::string& key, std::int64_t size);
    // Abandons the pending write's upload in progress, if any: its answer is dropped and
    // the file is sent whole.
    void abandonStream(const TableLock& table, Pending& p);
    // Takes the pending write's stream for a send of `tmpl` (of `size` bytes): finishes it and waits
    // for its answer when it fits; null when it does not (it is abandoned then).
    std::shared_ptr<Stream> takeStream(const std::shared_ptr<Pending>& p, const ItemTemplate& tmpl, std::int64_t size,
                                       bool otherWriters);
    // Ends the stream's file at `size` and waits for the server's answer: the item, or null when the
    // upload failed (the file is to be sent whole); ETIMEDOUT past the deadline.
    ItemPtr finishStream(const std::shared_ptr<Stream>& st, const std::string& name, std::int64_t size);
    // Begins the upload once enough is written, unless abandoned meanwhile or at the limit of uploads
    // running (the file is then sent whole when closed).
    void startStream(const std::shared_ptr<Pending>& p, Stream& st);
    // At the end: every upload in progress is abandoned and its thread joined.
    void abandonAllStreams();

    // ---- background worker

    void queueNotification(std::function<void()> f);

    void workerLoop();
    // The root is listed when the mount comes up, and tried again while the server is away.
    void listRootWhileUnknown();
    steady_clock::time_point nextRootListing{};
    std::optional<steady_clock::time_point> rootFailingSince;
    // Sends every dirty pending write whose time has come and that no program holds open.
    void sendDue();

    // ---- control socket

    void controlLoop();

    // The item's path below the mount point ("/a/b"), or "" when it is not known here.
    std::string visiblePath(const ItemIdentifier& id);

    void retryAllNow();

    void requestExit();

    // Listens on the control socket; refuses (throws) when another process listens there.
    void startControlSocket();
    // Closes the socket, waits for its thread and removes the socket's file when it is still ours.
    void stopControlSocket();

    // ---- FUSE operations

    static Impl* self(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

    // Runs an operation, replying with the errno value of what it throws.
    template <class F>
    static void guarded(fuse_req_t req, const char* op, fuse_ino_t ino, const char* name, F&& f);
    // Replies with `err` (0: success); a failure is logged once with the operation, the item's path
    // (`name` below `ino`, when given) and `cause`.
    void replyError(fuse_req_t req, const char* op, fuse_ino_t ino, const char* name, int err,
                    const std::string& cause);

    // EINVAL for a name no item can have, ENAMETOOLONG beyond 255 bytes, else 0.
    static int nameError(const char* name);
    // EINVAL (with the extension's reason) for a new name the server cannot hold.
    void refuseName(const char* name) const;

    // The child of a directory: from a fresh listing, from what was learned of the name lately, else
    // asked of the server for that one name (the folder is not listed). Null when absent (also a name
    // not known here while the server is away).
    std::shared_ptr<Node> child(fuse_ino_t parent, const std::string& name);
    // The same found in the folder's listing, read again when it is stale.
    std::shared_ptr<Node> childFromListing(fuse_ino_t parent, const std::string& name);
    // The server said the folder `d` holds no `name` (asked at `at`): so it is taken for a listing
    // period.
    void noteAbsent(const TableLock& table, Node& d, const std::string& name, steady_clock::time_point at);
    static constexpr std::size_t kMaxAbsentNames = 1024;

    static void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    // Look-ups and attribute requests of the kernel's, counted (tests).
    std::atomic<std::uint64_t> itemRequests{0};
    // Replies with the node's entry, counted as a look-up the kernel will forget.
    void replyEntry(fuse_req_t req, const std::shared_ptr<Node>& n);

    static void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*);

    static void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi);
    static void setattrNow(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi);

    static void opReaddirOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

    // Replies to a directory read with the handle's entries from `off` on, as many as fit in `size`
    // bytes. `add` writes one entry into the buffer it is given (as fuse_add_direntry does) and gives
    // the size the entry needs.
    template <class Add>
    static int replyEntries(fuse_req_t req, size_t size, off_t off, const DirHandle& dh, Add add);

    static void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);

    // Entries with their attributes: the kernel learns every child's entry with the listing, so
    // `ls -l` or a file manager needs no look-up per child. "." and ".." carry no entry.
    static void opReaddirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);

    static void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

    static void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t);

    // Waits until a write of the node that is being sent right now has finished, and keeps the
    // node's pending write from being sent while the lock is held. A deletion or rename must not
    // race a send: the send would land after it, under the old name, and bring the file back.
    std::unique_lock<std::mutex> holdSends(const Node& n);

    void removeChild(fuse_ino_t parent, const std::string& name, bool dir);
    // A renamed item took the place of `target`: the target leaves the table, with its
    // unsent write and cached contents.
    void forgetReplaced(const TableLock& table, const std::shared_ptr<Node>& target);
    // The local-only file `n` (parent, name) takes the place of the server file `target`: its write
    // becomes a modification of that file based on the version seen here.
    void replaceByLocal(const std::shared_ptr<Node>& n, const std::shared_ptr<Node>& target, fuse_ino_t parent,
                        const std::string& name);
    // Makes an empty folder again that a failed rename over it removed.
    void remakeFolder(fuse_ino_t parent, const std::string& name);

    static void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name);

    static void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name);

    static void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                         const char* newName, unsigned int flags);

    // Opens a file for the kernel: local contents when a write is pending, else the cached contents of
    // the current version, or the download of them when missing (a write waits for the whole file).
    std::unique_ptr<Handle> openFile(fuse_ino_t ino, int flags);
    // What an open finds of the file in the table.
    struct OpenTarget {
        std::shared_ptr<Node> node;
        ItemIdentifier id;
        std::string pendingKey;    // the write pending on it, if any
        bool needRefresh = false;  // its version is to be checked with the server first
    };
    // The file's node (ENOENT when gone, EISDIR for a folder) and what the open must do first.
    OpenTarget openTarget(fuse_ino_t ino);
    // The handle opens the working copy of the write pending on the file (`key`).
    void openWorkingCopy(Handle& h, const std::string& key, bool write, bool truncate);
    // Asks the server for the item's version before its cached contents are used; only an item the
    // server no longer has fails the open.
    void refreshBeforeOpen(const ItemIdentifier& id);
    // What an open holds of the file's contents until it is done with them: a cache entry or a
    // download, let go when the hold ends unless the handle took it over.
    struct ContentHold {
        Impl* self;
        CachePin pin;
        std::shared_ptr<Download> download;
        ItemVersion version;  // the version the table named when the contents were held
        explicit ContentHold(Impl* host) : self(host) {}
        ContentHold(const ContentHold&) = delete;
        ContentHold& operator=(const ContentHold&) = delete;
        ~ContentHold();
    };
    // Holds the cached contents of the node's version, or else their download; with the old contents
    // not wanted (a write that empties the file) none is held and a download under way is discarded.
    void holdContents(const OpenTarget& t, bool oldContentsWanted, ContentHold& hold);
    // A reader's handle takes over the held contents: the cached file, or the download once its first
    // bytes are there (so a file that cannot be fetched fails the open).
    void readContents(Handle& h, const ItemIdentifier& id, ContentHold& hold);
    // A writer's handle opens a new working copy, the file's pending write, from the whole held
    // contents (none when it empties the file).
    void startWorkingCopy(Handle& h, const OpenTarget& t, ContentHold& hold, bool truncate);

    void markDirty(const std::string& key, bool written);
    // Makes the mark of a working copy in the middle of a change.
    void markUnfinished(const std::string& key);
    // A writer is about to change the working copy: its mark says so first.
    void beginChange(const std::string& key);
    // A writer reached its close or fsync: with no other writer in the middle of a change, the working
    // copy is a version of the file again.
    void endChange(const std::string& key);
    // At start: a working copy left in the middle of a change is never sent; it is kept in
    // <data>/unfinished (the log names it). Gives where it went.
    void keepUnfinished(const std::string& key, const std::string& name);
    // Moves a working copy into `dir` under its name (or "name (2).ext"...), never over a file there;
    // 0 or the errno value of the failed move, and where it went.
    int moveAside(const std::string& key, const std::string& name, const fs::path& dir, fs::path& kept) const;

    // A program set the item's modification time: a write not sent yet carries it with its send;
    // otherwise the server is asked to take it now. Gives the node as it stands afterwards.
    std::shared_ptr<Node> setModificationTime(fuse_ino_t ino, Date time);

    // Sends the handle's pending write now when it is dirty; what is still to be sent afterwards is
    // made durable before it returns.
    int flushHandle(Handle& h, bool mustLand = false);
    // Syncs the working copy (through `fd`), the record and their folder of a write still to be sent.
    int keepDurably(const std::shared_ptr<Pending>& p, int fd);

    int closeHandle(std::unique_ptr<Handle>& h, bool flush);

    static void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

    static void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi);

    void track(Handle* h);

    static void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);

    // Writes into the working copy straight from the kernel's buffer (with splicing on, its pipe), so
    // no buffer of a whole write is made for it.
    static void opWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi);
    static constexpr size_t kWritePiece = 64 * 1024;

    static void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

    static void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi);

    static void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

    static void opStatfs(fuse_req_t req, fuse_ino_t);

    // Links and special files have no place on the servers.
    static void opRefuse(fuse_req_t req, const char* op, fuse_ino_t parent, const char* name) {
        self(req)->replyError(req, op, parent, name, EPERM, "not kept by the server");
    }
    static void opSymlink(fuse_req_t req, const char*, fuse_ino_t parent, const char* name) {
        opRefuse(req, "symlink", parent, name);
    }
    static void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t parent, const char* name) {
        opRefuse(req, "link", parent, name);
    }
    static void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, dev_t) {
        opRefuse(req, "mknod", parent, name);
    }
    static void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);
    static void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets);

    // Operations that may wait for a transfer (opens, reads of contents still arriving, flushes,
    // closes) run here and answer from here, so the threads that read the kernel's requests stay free
    // for look-ups and listings. Made at mount, drained before the session goes.
    std::unique_ptr<platform::TaskPool> transferWork;
    void onTransferThread(std::function<void()> f);

    static void opInit(void* userdata, fuse_conn_info* conn);

    fuse_lowlevel_ops ops();

    void mount();

    void startThreads();

    int loop();

    void teardown();
};

}  // namespace qm::fp
