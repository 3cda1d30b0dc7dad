#pragma once
// The content cache of the FUSE host: fetched contents by item identifier and content version, one
// file each in its folder: <key>.data holds the bytes, <key>.version the content version they are,
// the key being the hashed identifier. It holds at most its limit in bytes: entries least recently
// used go first, entries read now never.
//
// What the lock guards: the index, the byte count and the cache's files. They change together under
// the cache's own lock (only a file on its way in is written outside it), so a reader never finds an
// entry whose file is gone. The downloads readers follow into the cache (FuseDownloads.hpp) are
// guarded by the same lock. A method that needs it held takes a `Locked` proof.
//
// Lock order: the host's table lock before the cache's. Under the cache's lock no extension is
// called and no other lock is taken but the host worker's (to queue a notice for the kernel).

#include "Platform/FileProvider/FileProvider.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qm::fp::fusehost {

// A reader's hold on one cache entry.
struct CachePin {
    std::string key;
    std::uint64_t generation = 0;
};

class FuseContentCache {
public:
    // Proof that the cache's lock is held, for as long as it lives.
    class Locked {
    public:
        explicit Locked(FuseContentCache& cache) : lock_(cache.mu_) {}
        // For waits on a condition that is signalled with the cache's lock.
        std::unique_lock<std::mutex>& lock() { return lock_; }

    private:
        std::unique_lock<std::mutex> lock_;
    };

    // The cache of `domainIdentifier` in `dir`; a store needs `diskReserveBytes` free besides its own.
    FuseContentCache(std::filesystem::path dir, std::string domainIdentifier, std::int64_t diskReserveBytes);

    Locked locked() { return Locked(*this); }

    const std::filesystem::path& dir() const { return dir_; }
    std::string key(const ItemIdentifier& id) const;
    std::filesystem::path dataPath(const std::string& key) const { return dir_ / (key + ".data"); }
    std::filesystem::path path(const ItemIdentifier& id) const { return dataPath(key(id)); }
    std::filesystem::path versionPath(const ItemIdentifier& id) const { return dir_ / (key(id) + ".version"); }
    // A fresh name for contents on their way into the entry `key` (what is left of them goes at start).
    std::filesystem::path incomingPath(const std::string& key) const;

    // At start: removes what an interrupted store left behind, reads what the cache holds from its
    // folder and trims it to `limit`, its limit from then on.
    void open(std::int64_t limit);

    // The cached contents of (id, version), their entry marked as read by one more handle (`pin`)
    // until release: no trim takes them meanwhile. Contents whose size is not the item's `size` are
    // dropped instead, never served.
    std::optional<std::filesystem::path> pin(const Locked&, const ItemIdentifier& id, const ItemVersion& v,
                                             std::int64_t size, CachePin& pin);
    void release(const CachePin& pin);

    // Moves (or copies across file systems) a file into the cache as the contents of (id, version),
    // pinned for a reader when `pin` is given; then trims the cache to its limit. On failure the file
    // is removed and nothing of it stays in the cache.
    void store(const ItemIdentifier& id, const ItemVersion& v, const std::filesystem::path& file,
               CachePin* pin = nullptr);
    // The file `incoming` becomes the entry of (id, version), read by `readers` handles now; gives
    // their pin. On failure the entry is gone and `incoming` stays.
    CachePin enter(const Locked&, const ItemIdentifier& id, const std::string& version,
                   const std::filesystem::path& incoming, int readers);
    // Removes an entry's files and its place in the index.
    void erase(const Locked&, const std::string& key);
    // The contents cached for (id, from) are those of (id, to) as well: only the item's metadata changed.
    void retag(const ItemIdentifier& id, const ItemVersion& from, const ItemVersion& to);

    // Drops entries least recently used first, none read now, until the cache holds at most its limit.
    void trim() { trim(limit_); }
    // Makes sure `bytes` more fit on the disk above its reserve, dropping cached contents as needed;
    // ENOSPC when they cannot.
    void ensureRoom(std::int64_t bytes);

    // The bytes the cache holds.
    std::int64_t bytes();

private:
    // One file of fetched contents, by its key.
    struct Entry {
        std::string version;  // the content version it holds, in hexadecimal
        std::int64_t size = 0;
        std::uint64_t lastUse = 0;
        std::uint64_t generation = 0;  // tells a pin of these contents from one of contents stored before
        int readers = 0;               // handles open on it now
    };

    // Drops entries as trim() does until the cache holds at most `limit` bytes; returns the bytes freed.
    std::int64_t trim(std::int64_t limit);
    void removeLeftovers();
    void load();

    const std::filesystem::path dir_;
    const std::string domainIdentifier_;
    const std::int64_t diskReserveBytes_;
    std::int64_t limit_ = 0;  // set once at open

    std::mutex mu_;
    std::unordered_map<std::string, Entry> index_;  // under mu_
    std::int64_t bytes_ = 0;                        // under mu_
    std::uint64_t useCounter_ = 0;                  // under mu_
};

}  // namespace qm::fp::fusehost
