#pragma once
// The node table of the FUSE host: the items the kernel may know, by inode number and by identifier,
// with each folder's listing as last read. A node stays while the kernel holds it (its look-ups not
// yet forgotten), while a folder the kernel holds lists it, or while it holds a write not sent yet.
//
// What the lock guards: the table's lock guards the nodes and both indexes, and with them the host's
// state that changes together with the table (the pending writes and their writers, the listings
// under way: FuseHostImpl.hpp). It is held only through a `Locked`, which a method that needs it held
// takes as its proof. No file is copied, no journal written and no extension called under it.
//
// Lock order: a file's content lock (contentLock), itself handed out under the table's lock but
// held without it, is taken before the table's lock; the content cache's lock, a stream's lock and
// the host worker's lock are taken after it.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include "Platform/FileProvider/FileProvider.hpp"

#include <fuse3/fuse_lowlevel.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm::fp::fusehost {

// One item the kernel may know, by inode number. Identifiers are stable across renames.
struct Node {
    fuse_ino_t ino = 0;
    ItemIdentifier id;
    ItemIdentifier parent;
    std::string name;
    bool dir = false;
    std::int64_t size = 0;
    std::optional<Date> modified;
    std::optional<Date> created;
    ItemVersion version;
    std::chrono::steady_clock::time_point refreshedAt{};
    // Directories: the children by name, as last listed (plus local-only files).
    bool listed = false;
    std::chrono::steady_clock::time_point listedAt{};
    std::map<std::string, fuse_ino_t> children;
    // Names the server said the folder does not hold when asked for them one by one, and when.
    std::map<std::string, std::chrono::steady_clock::time_point> absent;
    // Files: the key of the pending write that holds the local contents, if any.
    std::string pendingKey;
    // Created here and not yet on the server.
    bool localOnly = false;
    // The version whose contents the kernel last cached for this inode.
    std::optional<ItemVersion> kernelCachedVersion;
    // How many times the kernel was given this inode and has not forgotten it.
    std::uint64_t lookups = 0;
    // Folders: the kernel was asked to drop its entry and has not looked it up since.
    bool askedToForget = false;
};

class FuseNodeTable {
public:
    // Proof that the table's lock is held, for as long as it lives.
    class Locked {
    public:
        explicit Locked(const FuseNodeTable& table) : lock_(table.mu_) {}

    private:
        std::lock_guard<std::mutex> lock_;
    };

    // The table holds the root from the start.
    FuseNodeTable();

    std::shared_ptr<Node> node(const Locked&, fuse_ino_t ino) const;
    // The node of the item, or null; its inode number, if the table knows it.
    std::shared_ptr<Node> byId(const Locked& table, const ItemIdentifier& id) const;
    std::optional<fuse_ino_t> inoOf(const Locked&, const ItemIdentifier& id) const;
    // The nodes and the index of identifiers, for the host's walks and changes of the whole table.
    std::unordered_map<fuse_ino_t, std::shared_ptr<Node>>& nodes(const Locked&) { return nodes_; }
    std::unordered_map<ItemIdentifier, fuse_ino_t>& ids(const Locked&) { return ids_; }
    // A number for a new node.
    fuse_ino_t newIno(const Locked&) { return nextIno_++; }
    // Puts a new node in the table under its identifier. A folder takes back the files kept here
    // that name it as their folder (see `attach`).
    void insert(const Locked& table, const std::shared_ptr<Node>& n);
    // Enters the node in its folder's listing. A folder not in the table (the node was found at a
    // start, or the kernel forgot its folder while it holds a write not sent yet) takes it back as
    // soon as it is there again.
    void attach(const Locked& table, const std::shared_ptr<Node>& n);

    // A file made here and not yet on the server, named `name` in the folder `parentId`, its contents
    // the pending write `key`.
    std::shared_ptr<Node> addLocalNode(const Locked& table, const ItemIdentifier& parentId, const std::string& name,
                                       const std::string& key);
    // The node takes the identifier the server gave it.
    void rekey(const Locked& table, const std::shared_ptr<Node>& n, const ItemIdentifier& newId);

    // The kernel was given the node (a look-up, a new entry, an entry of a listing): counted until it
    // forgets it.
    static void kernelLearned(Node& n) {
        n.lookups += 1;
        n.askedToForget = false;
    }
    // The kernel forgot `count` of the node's look-ups; at none it leaves the table (releaseNode).
    void kernelForgot(const Locked& table, fuse_ino_t ino, std::uint64_t count);
    // Whether the table must keep the node although the kernel no longer holds it: the root, a write
    // not sent yet.
    static bool mustKeep(const Node& n);
    // A node the kernel no longer holds: it stays while the listing of a folder the kernel holds names
    // it (without a listing of its own), else it leaves the table with what it listed.
    void releaseNode(const Locked& table, const std::shared_ptr<Node>& n);
    // Drops a folder's listing: the children the kernel does not hold leave the table.
    void dropListing(const Locked& table, Node& d);
    // Takes the node out of the table (and out of its folder's listing).
    void eraseNode(const Locked& table, const std::shared_ptr<Node>& n);

    // The lock that orders opens and closes of one file's contents (taken before the table's lock).
    std::shared_ptr<std::mutex> contentLock(fuse_ino_t ino);

private:
    mutable std::mutex mu_;
    std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes_;     // under mu_
    std::unordered_map<ItemIdentifier, fuse_ino_t> ids_;              // under mu_
    fuse_ino_t nextIno_ = 2;                                          // under mu_
    std::map<fuse_ino_t, std::shared_ptr<std::mutex>> contentLocks_;  // under mu_
    // Nodes that wait for their folder to enter the table, by the folder's identifier.
    std::unordered_map<ItemIdentifier, std::vector<fuse_ino_t>> waiting_;  // under mu_
};

}  // namespace qm::fp::fusehost
