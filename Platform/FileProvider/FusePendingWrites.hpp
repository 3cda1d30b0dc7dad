#pragma once
// The pending writes of the FUSE host: the journal of writes not yet sent, each a working copy and
// its record in the journal's folder, with the writable handles open on each. The host sends them,
// retries them and sets them aside (FusePendingWrites.cpp).
//
// What the lock guards: the writes by key and the count of writers are guarded by the host's table
// lock (FuseNodeTable.hpp), as they change together with the nodes that name them; a method that
// needs it held takes its `Locked` proof. A write's own send lock (Pending::sendMutex) is taken
// before the table's lock, never under it. The files are written with no lock held.

#include "Platform/FileProvider/FuseNodeTable.hpp"
#include "Platform/FileProvider/FuseStreamedUploads.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm::fp::fusehost {

// A write waiting to be sent; its contents live in <data>/pending/<key>.data, its record in
// <data>/pending/<key>.json.
struct Pending {
    std::string key;
    bool create = false;
    ItemIdentifier id;  // modify: the item's identifier
    ItemIdentifier parent;
    std::string name;
    ItemVersion baseVersion;
    bool dirty = false;    // changed since the last attempt was made
    bool sending = false;  // an attempt is under way
    bool written = false;  // data was written or cut, not only opened (a creation starts unwritten)
    // Changed by a writer that has not reached its close or fsync since: a process that ends now
    // leaves no version of the file, only part of one (marked on disk before the change lands).
    bool unfinished = false;
    // A modification time a program set after its last write; it goes with the send.
    std::optional<Date> modified;
    int attempts = 0;
    std::chrono::steady_clock::time_point nextAttempt{};
    // The failures since the write last landed: when the first came, whether the last found the
    // server away, how many were answers of the server's, and whether the user was told.
    std::optional<std::chrono::steady_clock::time_point> failingSince;
    bool serverAway = false;
    int serverFailures = 0;
    bool told = false;
    std::mutex sendMutex;
    // Written from its start by its only opener so far: its upload may follow the writes (under the
    // table's lock).
    std::shared_ptr<FuseStreamedUploads::Stream> stream;
};

class FusePendingWrites {
public:
    using Locked = FuseNodeTable::Locked;

    explicit FusePendingWrites(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // The journal's folder, and a write's files there: its working copy, its record, and its mark
    // while a writer is in the middle of changing it (see Pending::unfinished).
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path data(const std::string& key) const { return dir_ / (key + ".data"); }
    std::filesystem::path record(const std::string& key) const { return dir_ / (key + ".json"); }
    std::filesystem::path openMark(const std::string& key) const { return dir_ / (key + ".open"); }

    // The write of `key`, or null.
    std::shared_ptr<Pending> find(const Locked&, const std::string& key) const;
    bool contains(const Locked&, const std::string& key) const { return writes_.count(key) > 0; }
    void add(const Locked&, const std::string& key, std::shared_ptr<Pending> p) { writes_[key] = std::move(p); }
    void erase(const Locked&, const std::string& key) { writes_.erase(key); }
    std::size_t size(const Locked&) const { return writes_.size(); }
    const std::map<std::string, std::shared_ptr<Pending>>& all(const Locked&) const { return writes_; }

    // A writable handle opened, or closed, on the write of `key`.
    void writerOpened(const Locked&, const std::string& key) { writers_[key] += 1; }
    void writerClosed(const Locked&, const std::string& key);
    // How many writable handles are open on it.
    int writers(const Locked&, const std::string& key) const;
    bool openForWrite(const Locked& table, const std::string& key) const { return writers(table, key) > 0; }

private:
    const std::filesystem::path dir_;
    std::map<std::string, std::shared_ptr<Pending>> writes_;  // under the table's lock
    std::map<std::string, int> writers_;                      // under the table's lock
};

}  // namespace qm::fp::fusehost
