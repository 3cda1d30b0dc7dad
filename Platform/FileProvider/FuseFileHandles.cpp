#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/UUID.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <fstream>

namespace qm::fp {
using namespace fusehost;

void FuseHost::Impl::removeChild(fuse_ino_t parent, const std::string& name, bool dir) {
    auto n = child(parent, name);
    if (!n) throw std::system_error(ENOENT, std::generic_category());
    if (dir != n->dir) throw std::system_error(dir ? ENOTDIR : EISDIR, std::generic_category());
    auto sendLock = holdSends(*n);
    ItemIdentifier id;
    ItemVersion version;
    bool localOnly;
    std::string key;
    {
        const TableLock table(nodeTable);
        id = n->id;
        version = n->version;
        localOnly = n->localOnly;
        key = n->pendingKey;
    }
    if (!localOnly) {
        try {
            // Given up but done all the same: the table and the kernel learn it then.
            callDelete(id, version, 0, [life = lifeline, id](std::exception_ptr e) {
                if (!e) onWorker(life, [id](Impl& host) { host.lateDeleted(id); });
            });
        } catch (...) {
            // A send of ours that landed without our hearing of it changed the server's version:
            // when the server holds just what the file was to become, the deletion goes ahead.
            auto err = std::current_exception();
            if (key.empty() || fileProviderErrorCode(err) != ErrorCode::deletionRejected) throw;
            std::shared_ptr<Pending> p;
            {
                const TableLock table(nodeTable);
                if (auto found = pendingWrites.find(table, key)) p = found;
            }
            auto there = p ? alreadyOnTheServer(p, n) : nullptr;
            if (!there) throw;
            callDelete(there->itemIdentifier(), there->itemVersion(), 0);
        }
    }
    const TableLock table(nodeTable);
    if (!key.empty()) dropPending(table, key);
    if (auto p = nodeTable.node(table, parent)) p->children.erase(name);
    nodeTable.ids(table).erase(id);
    n->id = "deleted:" + id;
    n->pendingKey.clear();
    dropCache(id);
}

void FuseHost::Impl::forgetReplaced(const TableLock& table, const std::shared_ptr<Node>& target) {
    if (auto p = nodeTable.node(table, nodeTable.inoOf(table, target->parent).value_or(0))) {
        if (auto it = p->children.find(target->name); it != p->children.end() && it->second == target->ino)
            p->children.erase(it);
    }
    nodeTable.ids(table).erase(target->id);
    dropCache(target->id);
    target->id = "replaced:" + target->id;
    if (!target->pendingKey.empty()) dropPending(table, target->pendingKey);
    target->pendingKey.clear();
}

void FuseHost::Impl::replaceByLocal(const std::shared_ptr<Node>& n, const std::shared_ptr<Node>& target,
                                    fuse_ino_t parent, const std::string& name) {
    std::shared_ptr<Pending> p;
    {
        const TableLock table(nodeTable);
        auto found = pendingWrites.find(table, n->pendingKey);
        if (!found) throw std::system_error(ENOENT, std::generic_category());
        p = found;
        ItemIdentifier targetId = target->id;
        ItemIdentifier targetParent = target->parent;
        std::string targetName = target->name;
        ItemVersion targetVersion = target->version;
        fuse_ino_t targetParentIno = nodeTable.inoOf(table, targetParent).value_or(0);
        forgetReplaced(table, target);
        if (auto old = nodeTable.node(table, parent)) old->children.erase(name);
        nodeTable.ids(table).erase(n->id);
        n->id = targetId;
        nodeTable.ids(table)[targetId] = n->ino;
        n->parent = targetParent;
        n->name = targetName;
        n->localOnly = false;
        n->version = targetVersion;
        if (auto np = nodeTable.node(table, targetParentIno)) np->children[targetName] = n->ino;
        p->create = false;
        p->id = targetId;
        p->parent = targetParent;
        p->name = targetName;
        p->baseVersion = targetVersion;
        p->dirty = true;
        p->nextAttempt = now();
    }
    savePending(*p);
    workCv.notify_all();
}

void FuseHost::Impl::remakeFolder(fuse_ino_t parent, const std::string& name) {
    try {
        ItemTemplate t;
        {
            const TableLock table(nodeTable);
            auto p = nodeTable.node(table, parent);
            if (!p) return;
            t.parent = p->id;
        }
        t.name = name;
        t.type = platform::UTType::folder();
        auto item = callCreate(t, fieldFilename | fieldParentItemIdentifier, std::nullopt);
        const TableLock table(nodeTable);
        auto n = upsert(table, *item);
        if (auto p = nodeTable.node(table, parent)) p->children[item->filename()] = n->ino;
    } catch (...) {
        log().error("A failed rename removed the empty folder " + name + " and it could not be made again: " +
                    describe(std::current_exception()));
    }
}

// Opens a file for the kernel: local contents when a write is pending, else the cached contents of
// the current version, or the download of them when missing. The file's content lock is held
// throughout, and whatever the open held of the cache or a download is let go before it is released.
std::unique_ptr<FuseHost::Impl::Handle> FuseHost::Impl::openFile(fuse_ino_t ino, int flags) {
    const bool write = (flags & O_ACCMODE) != O_RDONLY;
    const bool truncate = (flags & O_TRUNC) != 0;
    auto lock = nodeTable.contentLock(ino);
    std::lock_guard content(*lock);
    const auto target = openTarget(ino);
    auto h = std::make_unique<Handle>();
    h->ino = ino;
    h->writable = write;
    if (!target.pendingKey.empty()) {
        openWorkingCopy(*h, target.pendingKey, write, truncate);
        return h;
    }
    if (target.needRefresh) refreshBeforeOpen(target.id);
    ContentHold hold{this};
    holdContents(target, !(write && truncate), hold);
    if (write) {
        startWorkingCopy(*h, target, hold, truncate);
    } else {
        readContents(*h, target.id, hold);
    }
    return h;
}

FuseHost::Impl::OpenTarget FuseHost::Impl::openTarget(fuse_ino_t ino) {
    const TableLock table(nodeTable);
    OpenTarget t;
    t.node = nodeTable.node(table, ino);
    if (!t.node) throw std::system_error(ENOENT, std::generic_category());
    if (t.node->dir) throw std::system_error(EISDIR, std::generic_category());
    t.id = t.node->id;
    t.pendingKey = t.node->pendingKey;
    t.needRefresh = !t.node->localOnly && t.pendingKey.empty() &&
                    steady_clock::now() - t.node->refreshedAt >= opt.listingTTL && !serverSilent();
    return t;
}

void FuseHost::Impl::openWorkingCopy(Handle& h, const std::string& key, bool write, bool truncate) {
    if (write && truncate) beginChange(key);
    h.fd = ::open(pendingWrites.data(key).c_str(), (write ? O_RDWR : O_RDONLY) | (truncate ? O_TRUNC : 0) | O_CLOEXEC);
    if (h.fd < 0) throw std::system_error(errno, std::generic_category());
    h.pendingKey = key;
    if (!write) return;
    {
        const TableLock table(nodeTable);
        pendingWrites.writerOpened(table, key);
        // A second opener (or one that starts over) writes where it likes: the file goes whole.
        if (auto found = pendingWrites.find(table, key)) abandonStream(table, *found);
    }
    if (truncate) markDirty(key, false);
}

void FuseHost::Impl::refreshBeforeOpen(const ItemIdentifier& id) {
    try {
        auto item = revalidateItem(id);
        const TableLock table(nodeTable);
        upsert(table, *item);
    } catch (...) {
        // Offline, the version last seen still names the cached contents.
        if (errnoForError(std::current_exception()) == ENOENT) throw;
    }
}

FuseHost::Impl::ContentHold::~ContentHold() {
    if (!pin.key.empty()) self->cache.release(pin);
    if (download) self->downloads.leave(download);
}

void FuseHost::Impl::holdContents(const OpenTarget& t, bool oldContentsWanted, ContentHold& hold) {
    std::int64_t size;
    {
        const TableLock table(nodeTable);
        hold.version = t.node->version;
        size = t.node->size;
    }
    if (!oldContentsWanted) {
        // Nothing of the old contents is wanted, nor kept by a download still under way.
        downloads.discard(t.id);
        return;
    }
    hold.download = cachedOrDownload(t.id, hold.version, size, hold.pin);
}

void FuseHost::Impl::readContents(Handle& h, const ItemIdentifier& id, ContentHold& hold) {
    if (hold.download) {
        // The open waits for the first bytes, so a file that cannot be fetched fails here; the reads
        // follow the download.
        downloads.awaitBytes(hold.download, 0);
        h.download = std::exchange(hold.download, nullptr);
        return;
    }
    h.fd = ::open(cache.path(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (h.fd < 0) throw std::system_error(errno, std::generic_category());
    h.cachePin = std::exchange(hold.pin, CachePin{});
}

void FuseHost::Impl::startWorkingCopy(Handle& h, const OpenTarget& t, ContentHold& hold, bool truncate) {
    // A write starts from the whole file, never from part of it.
    std::optional<fs::path> cached;
    ItemVersion version = hold.version;
    if (!truncate) {
        if (hold.download) {
            downloads.awaitStored(hold.download);
            version = hold.download->storedVersion;
        }
        cached = cache.path(t.id);
    }
    auto p = std::make_shared<Pending>();
    p->key = UUID::random().uuidString();
    p->id = t.id;
    p->baseVersion = version;
    {
        const TableLock table(nodeTable);
        p->parent = t.node->parent;
        p->name = t.node->name;
    }
    auto data = pendingWrites.data(p->key);
    try {
        if (cached) fs::copy_file(*cached, data, fs::copy_options::overwrite_existing);
        h.fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (h.fd < 0) throw std::system_error(errno, std::generic_category());
        ::fchmod(h.fd, 0600);
    } catch (...) {
        std::error_code ec;
        fs::remove(data, ec);
        throw;
    }
    h.pendingKey = p->key;
    p->unfinished = truncate;
    if (truncate) markUnfinished(p->key);
    if (truncate) offerStream(*p);
    {
        const TableLock table(nodeTable);
        pendingWrites.add(table, p->key, p);
        t.node->pendingKey = p->key;
        pendingWrites.writerOpened(table, p->key);
    }
    if (truncate) markDirty(p->key, false);
}

// Closes a handle (sending first when asked; returns the server's refusal then). At the last close of
// a working copy: with nothing left to send it becomes the cached contents of its version; with
// something left (the server could not be reached, or nothing was sent yet) its data and record are
// made durable and it is sent from the retry loop.
int FuseHost::Impl::closeHandle(std::unique_ptr<Handle>& h, bool flush) {
    int refused = 0;
    if (flush) {
        try {
            refused = flushHandle(*h);
        } catch (...) {
            refused = errnoForError(std::current_exception());
        }
    }
    if (h->writable && !h->pendingKey.empty()) {
        // A send under way finishes first: what it leaves (landed, or still to send) decides what
        // this close does, and a record written here is never one a landing send just removed.
        std::unique_lock<std::mutex> sendLock;
        {
            std::shared_ptr<Pending> inFlight;
            {
                const TableLock table(nodeTable);
                if (auto found = pendingWrites.find(table, h->pendingKey)) inFlight = found;
            }
            if (inFlight) sendLock = std::unique_lock(inFlight->sendMutex);
        }
        // Openers of the file wait while its working copy moves into the cache; the other
        // operations go on meanwhile.
        auto lock = nodeTable.contentLock(h->ino);
        std::lock_guard content(*lock);
        std::shared_ptr<Pending> done;
        std::shared_ptr<Pending> unsent;
        std::shared_ptr<Pending> finished;  // its last writer closed: a version again
        bool keepCached = false;
        {
            const TableLock table(nodeTable);
            pendingWrites.writerClosed(table, h->pendingKey);
            auto found = pendingWrites.find(table, h->pendingKey);
            if (found && !pendingWrites.openForWrite(table, h->pendingKey)) {
                // An upload still following the writes was not finished by a send: the file goes whole.
                abandonStream(table, *found);
                if (std::exchange(found->unfinished, false)) finished = found;
                if (!found->dirty && !found->sending && !found->create) {
                    done = found;
                    pendingWrites.erase(table, h->pendingKey);
                    auto n = nodeTable.node(table, h->ino);
                    if (n && n->pendingKey == h->pendingKey) n->pendingKey.clear();
                    keepCached = n && n->version == done->baseVersion;
                    if (keepCached) n->kernelCachedVersion.reset();
                } else if (found->dirty) {
                    unsent = found;
                    if (unsent->attempts == 0) unsent->nextAttempt = now();
                }
            }
        }
        if (finished) {
            std::error_code ec;
            fs::remove(pendingWrites.openMark(finished->key), ec);
        }
        if (unsent) {
            try {
                if (h->fd >= 0 && ::fsync(h->fd) != 0) throw std::system_error(errno, std::generic_category());
                savePending(*unsent, true);
            } catch (...) {
                log().error("Cannot make the unsent write of " + unsent->name + " durable: " +
                            describe(std::current_exception()));
            }
            workCv.notify_all();
        }
        if (done) {
            if (keepCached) {
                try {
                    cache.store(done->id, done->baseVersion, pendingWrites.data(done->key));
                } catch (const std::exception&) {
                }
            }
            removePendingFiles(done->key);
        }
    }
    if (h->fd >= 0) ::close(h->fd);
    if (!h->cachePin.key.empty()) cache.release(h->cachePin);
    if (h->download) downloads.leave(h->download);
    h.reset();
    return refused;
}

void FuseHost::Impl::track(Handle* h) {
    std::lock_guard hl(handleMu);
    openHandles.insert(h);
}

}  // namespace qm::fp
