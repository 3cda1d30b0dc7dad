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
        std::lock_guard lock(mu);
        id = n->id;
        version = n->version;
        localOnly = n->localOnly;
        key = n->pendingKey;
    }
    if (!localOnly) callDelete(id, version, 0);
    std::lock_guard lock(mu);
    if (!key.empty()) dropPending(key);
    if (auto p = node(parent)) p->children.erase(name);
    inoById.erase(id);
    n->id = "deleted:" + id;
    n->pendingKey.clear();
    dropCache(id);
}

// Opens a file for the kernel: local contents when a write is pending, else the cached contents of
// the current version, fetched whole when missing.
std::unique_ptr<FuseHost::Impl::Handle> FuseHost::Impl::openFile(fuse_ino_t ino, int flags) {
    bool write = (flags & O_ACCMODE) != O_RDONLY;
    bool truncate = (flags & O_TRUNC) != 0;
    auto lock = contentLock(ino);
    std::lock_guard content(*lock);
    std::shared_ptr<Node> n;
    ItemIdentifier id;
    std::string key;
    bool needRefresh;
    {
        std::lock_guard g(mu);
        n = node(ino);
        if (!n) throw std::system_error(ENOENT, std::generic_category());
        if (n->dir) throw std::system_error(EISDIR, std::generic_category());
        id = n->id;
        key = n->pendingKey;
        needRefresh = !n->localOnly && key.empty() && steady_clock::now() - n->refreshedAt >= opt.listingTTL;
    }
    auto h = std::make_unique<Handle>();
    h->ino = ino;
    h->writable = write;
    if (!key.empty()) {
        h->fd = ::open(pendingData(key).c_str(), (write ? O_RDWR : O_RDONLY) | (truncate ? O_TRUNC : 0) | O_CLOEXEC);
        if (h->fd < 0) throw std::system_error(errno, std::generic_category());
        h->pendingKey = key;
        if (write) {
            std::lock_guard g(mu);
            writersByKey[key] += 1;
            if (truncate) markDirtyLocked(key);
        }
        return h;
    }
    if (needRefresh) {
        auto item = callItem(id);
        std::lock_guard g(mu);
        upsert(*item);
    }
    ItemVersion version;
    {
        std::lock_guard g(mu);
        version = n->version;
    }
    std::optional<fs::path> cached;
    if (!(write && truncate)) {
        cached = cachedContents(id, version);
        if (!cached) {
            auto [url, item] = callFetch(id);
            std::lock_guard g(mu);
            upsert(*item);
            version = item->itemVersion();
            storeInCache(id, version, url);
            cached = cachePath(id);
        }
    }
    if (!write) {
        h->fd = ::open(cached->c_str(), O_RDONLY | O_CLOEXEC);
        if (h->fd < 0) throw std::system_error(errno, std::generic_category());
        return h;
    }
    // A write starts a local working copy, the pending write of this file.
    auto p = std::make_shared<Pending>();
    p->key = UUID::random().uuidString();
    p->id = id;
    p->baseVersion = version;
    {
        std::lock_guard g(mu);
        p->parent = n->parent;
        p->name = n->name;
    }
    auto data = pendingData(p->key);
    if (cached) {
        fs::copy_file(*cached, data, fs::copy_options::overwrite_existing);
    } else {
        std::ofstream(data, std::ios::trunc).flush();
    }
    ::chmod(data.c_str(), 0600);
    h->fd = ::open(data.c_str(), O_RDWR | O_CLOEXEC);
    if (h->fd < 0) throw std::system_error(errno, std::generic_category());
    h->pendingKey = p->key;
    std::lock_guard g(mu);
    pending[p->key] = p;
    n->pendingKey = p->key;
    writersByKey[p->key] += 1;
    if (truncate) markDirtyLocked(p->key);
    return h;
}

void FuseHost::Impl::closeHandle(std::unique_ptr<Handle>& h, bool flush) {
    if (flush) {
        try {
            flushHandle(*h);
        } catch (...) {
        }
    }
    if (h->fd >= 0) ::close(h->fd);
    if (h->writable && !h->pendingKey.empty()) {
        // Openers of the file wait while its working copy moves into the cache; the other
        // operations go on meanwhile.
        auto lock = contentLock(h->ino);
        std::lock_guard content(*lock);
        std::shared_ptr<Pending> done;
        bool cache = false;
        {
            std::lock_guard g(mu);
            if (--writersByKey[h->pendingKey] <= 0) writersByKey.erase(h->pendingKey);
            // At the last close, a working copy with nothing left to send becomes the cached
            // contents of the version it is based on.
            if (auto it = pending.find(h->pendingKey); it != pending.end() && !it->second->dirty &&
                                                       !it->second->sending && !it->second->create &&
                                                       !openForWrite(h->pendingKey)) {
                done = it->second;
                pending.erase(it);
                auto n = node(h->ino);
                if (n && n->pendingKey == h->pendingKey) n->pendingKey.clear();
                cache = n && n->version == done->baseVersion;
                if (cache) n->kernelCachedVersion.reset();
            }
        }
        if (done) {
            if (cache) {
                try {
                    storeInCache(done->id, done->baseVersion, pendingData(done->key));
                } catch (const std::exception&) {
                }
            }
            removePendingFiles(done->key);
        }
    }
    h.reset();
}

void FuseHost::Impl::track(Handle* h) {
    std::lock_guard hl(handleMu);
    openHandles.insert(h);
}

}  // namespace qm::fp
