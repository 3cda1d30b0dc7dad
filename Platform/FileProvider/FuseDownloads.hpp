#pragma once
// Downloads the FUSE host's readers follow: a file not in the cache is downloaded into the cache's
// folder under a name of its own, and every reader of it follows that download: a read is answered
// once the bytes it asks for are there. When the extension answers, the whole file becomes the
// cached contents of the version it names (its size checked first); a download that fails, or stops
// bringing bytes, leaves nothing in the cache and fails its readers with its cause.
//
// What the lock guards: the downloads under way and every field of a download but its file are
// guarded by the content cache's lock (FuseContentCache::Locked), as they become cache entries under
// it; a method that needs it held takes that proof. The host's table lock, when needed, is taken
// before it. Under it no extension is called and nothing is logged.

#include "Platform/FileProvider/FuseContentCache.hpp"
#include "Platform/GrowingFile.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qm::fp::fusehost {

// A download into the cache, by the cache key it will have.
struct Download {
    std::string key;
    ItemIdentifier id;
    std::int64_t expectedSize = 0;
    // How long the first bytes may take: a download may come whole (the extension or its server
    // cannot hand out parts), and has as long as a whole fetch has.
    std::chrono::milliseconds firstBytesPatience{0};
    std::shared_ptr<platform::GrowingFile> file;  // <key>.<uuid>.incoming until stored
    std::filesystem::path at;                     // where the bytes are now
    int fd = -1;                                  // the readers' side, opened once bytes are there
    int handles = 0;                              // handles reading it
    bool ended = false;                           // stored, failed or given up
    bool stored = false;                          // ended as the cached contents, held by `pin`
    bool discarded = false;                       // the item went: its bytes are not kept
    std::exception_ptr failure;
    CachePin pin;
    ItemVersion storedVersion;
    // A time a program set while the bytes came gave the item a new version with the same contents:
    // contents of `retagFrom` are stored as those of `retagTo`.
    std::optional<ItemVersion> retagFrom, retagTo;
    // Whether the contents answered as `v` now belong to the item's later version `retagTo`.
    bool retagged(const ItemVersion& v) const { return retagTo && retagFrom && v == *retagFrom; }
    ~Download() {
        if (fd >= 0) ::close(fd);
    }
};

class FuseDownloads {
public:
    using Locked = FuseContentCache::Locked;

    // Downloads into `cache`; a wait for more bytes or for the extension's answer lasts at most
    // `requestTimeout`. `describe` names an item in the log.
    FuseDownloads(FuseContentCache& cache, std::chrono::milliseconds requestTimeout,
                  std::function<std::string(const ItemIdentifier&)> describe);

    // The download of the entry `key` under way, now read by one more handle; null when none.
    std::shared_ptr<Download> join(const Locked&, const std::string& key);
    // A new download of `id` (`expectedSize` bytes) into a fresh incoming file, read by one handle.
    std::shared_ptr<Download> add(const Locked&, const ItemIdentifier& id, std::int64_t expectedSize,
                                  std::chrono::milliseconds firstBytesPatience);
    // One handle less reads the download (its pin of the stored contents goes with the last).
    void leave(const std::shared_ptr<Download>& d);

    // Waits until the download holds more than `offset` bytes or has ended and gives how many bytes
    // from `offset` are there (0 at the end). The deadline applies to each wait for more bytes: a
    // download that brings nothing new for that long is given up (ETIMEDOUT). Throws its failure.
    std::int64_t awaitBytes(const std::shared_ptr<Download>& d, std::int64_t offset);
    // Waits until the download is stored in the cache (or throws its failure).
    void awaitStored(const std::shared_ptr<Download>& d);
    // The readers' descriptor of the download's file.
    int fd(Download& d);

    // Whether the download has ended already (given up meanwhile): its late bytes are nobody's and go.
    bool endedAlready(const Locked&, Download& d);
    // The whole download becomes the cached contents of `item` (unless the item went meanwhile); its
    // readers read on from the cache.
    void store(const std::shared_ptr<Download>& d, const ItemPtr& item);
    // A download of the item's contents no longer becomes them (the item went, or is being rewritten);
    // its readers read on.
    void discard(const ItemIdentifier& id);
    // The item's contents, the same, now have version `to` (a time was set): a download of `from` under
    // way is stored as `to`.
    void retag(const ItemIdentifier& id, const ItemVersion& from, const ItemVersion& to);
    // The download ends without its contents cached; its readers get `error`.
    void fail(const std::shared_ptr<Download>& d, std::exception_ptr error);
    // Ends every download still under way (the mount is stopping): their readers fail at once.
    void failAll();

private:
    // The readers' descriptor, opened before the file is moved or removed.
    void openFd(const Locked&, Download& d);

    FuseContentCache& cache_;
    const std::chrono::milliseconds requestTimeout_;
    const std::function<std::string(const ItemIdentifier&)> describe_;
    std::unordered_map<std::string, std::shared_ptr<Download>> underWay_;  // under the cache's lock
    std::condition_variable ended_;                                        // with the cache's lock
};

}  // namespace qm::fp::fusehost
