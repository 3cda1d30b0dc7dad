#include "Platform/FileProvider/FuseHostImpl.hpp"

namespace qm::fp {
using namespace fusehost;

std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::node(fuse_ino_t ino) {
    auto it = nodes.find(ino);
    return it == nodes.end() ? nullptr : it->second;
}

// Records what an item says; returns its node. Notes a changed version of a cached file.
std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::upsert(const Item& item) {
    auto id = item.itemIdentifier();
    std::shared_ptr<Node> n;
    if (auto it = inoById.find(id); it != inoById.end()) {
        n = nodes[it->second];
    } else {
        n = std::make_shared<Node>();
        n->ino = nextIno++;
        n->id = id;
        nodes[n->ino] = n;
        inoById[id] = n->ino;
    }
    bool changed = n->version != item.itemVersion() || n->size != item.documentSize().value_or(0);
    n->parent = item.parentItemIdentifier();
    n->name = item.filename();
    n->dir = isDirectory(item);
    n->version = item.itemVersion();
    n->size = item.documentSize().value_or(0);
    n->modified = item.contentModificationDate();
    n->created = item.creationDate();
    n->refreshedAt = steady_clock::now();
    n->localOnly = false;
    if (changed && !n->dir && n->kernelCachedVersion && *n->kernelCachedVersion != n->version &&
        n->pendingKey.empty()) {
        fuse_ino_t ino = n->ino;
        queueNotification([this, ino] {
            if (session) fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
        });
    }
    return n;
}

std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::addLocalNode(const ItemIdentifier& parentId, const std::string& name, const std::string& key) {
    auto n = std::make_shared<Node>();
    n->ino = nextIno++;
    n->id = "local:" + key;
    n->parent = parentId;
    n->name = name;
    n->localOnly = true;
    n->pendingKey = key;
    n->modified = system_clock::now();
    n->refreshedAt = steady_clock::now();
    nodes[n->ino] = n;
    inoById[n->id] = n->ino;
    if (auto pit = inoById.find(parentId); pit != inoById.end()) {
        if (auto p = node(pit->second)) p->children[name] = n->ino;
    }
    return n;
}

void FuseHost::Impl::rekey(const std::shared_ptr<Node>& n, const ItemIdentifier& newId) {
    if (n->id == newId) return;
    inoById.erase(n->id);
    // Another node may already hold the identifier (listed meanwhile): this one wins.
    if (auto it = inoById.find(newId); it != inoById.end() && it->second != n->ino) {
        if (auto other = node(it->second)) other->id = "stale:" + other->id;
    }
    n->id = newId;
    inoById[newId] = n->ino;
    if (auto pit = inoById.find(n->parent); pit != inoById.end()) {
        if (auto p = node(pit->second)) p->children[n->name] = n->ino;
    }
}

bool FuseHost::Impl::listingFresh(const Node& d) const {
    return d.listed && steady_clock::now() - d.listedAt < opt.listingTTL;
}

// Reads the directory's listing again when it is stale. Throws the extension's error.
void FuseHost::Impl::ensureListed(fuse_ino_t dirIno, bool force) {
    ItemIdentifier id;
    {
        std::lock_guard lock(mu);
        auto d = node(dirIno);
        if (!d) throw FileProviderError(ErrorCode::noSuchItem);
        if (!d->dir) throw std::system_error(ENOTDIR, std::generic_category());
        if (!force && listingFresh(*d)) return;
        id = d->id;
    }
    readListing(dirIno, id, force);
}

void FuseHost::Impl::readListing(fuse_ino_t dirIno, const ItemIdentifier& id, bool force) {
    std::shared_future<void> underWay;
    std::promise<void> mine;
    bool registered = false;
    {
        std::lock_guard lock(mu);
        auto it = listingsUnderWay.find(dirIno);
        if (it != listingsUnderWay.end() && !force) {
            underWay = it->second;
        } else if (it == listingsUnderWay.end()) {
            listingsUnderWay[dirIno] = mine.get_future().share();
            registered = true;
        }
    }
    // A forced reading never takes one begun before it: what changed meanwhile may be missing there.
    if (underWay.valid()) return underWay.get();
    auto done = [&](std::exception_ptr error) {
        if (!registered) return;
        if (error) {
            mine.set_exception(error);
        } else {
            mine.set_value();
        }
        std::lock_guard lock(mu);
        listingsUnderWay.erase(dirIno);
    };
    try {
        readListingNow(dirIno, id);
    } catch (...) {
        done(std::current_exception());
        throw;
    }
    done(nullptr);
}

void FuseHost::Impl::readListingNow(fuse_ino_t dirIno, const ItemIdentifier& id) {
    // Each page's items are recorded as the page arrives; the children are replaced only once
    // the whole listing has been read.
    std::map<std::string, fuse_ino_t> fresh;
    try {
        listPages(id, [&](std::vector<ItemPtr> items) {
            std::lock_guard lock(mu);
            for (const auto& item : items) {
                auto name = item->filename();
                if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
                auto n = upsert(*item);
                fresh[name] = n->ino;
            }
        });
    } catch (...) {
        // Offline: a folder listed before keeps its last listing for a while.
        std::lock_guard lock(mu);
        auto d = node(dirIno);
        if (!d || !d->listed) throw;
        d->listedAt = steady_clock::now() - opt.listingTTL / 2;
        log().notice("Listing " + d->name + " failed; showing its last listing: " + describe(std::current_exception()));
        return;
    }
    std::lock_guard lock(mu);
    auto d = node(dirIno);
    if (!d) return;
    // Local-only files stay until they are sent; names the server no longer lists go away.
    for (const auto& [name, ino] : d->children) {
        auto n = node(ino);
        if (n && (n->localOnly || !n->pendingKey.empty()) && !fresh.count(name)) {
            fresh[name] = ino;
            continue;
        }
        if (!fresh.count(name) || fresh[name] != ino) {
            std::string gone = name;
            fuse_ino_t parentIno = dirIno;
            queueNotification([this, parentIno, gone] {
                if (session) fuse_lowlevel_notify_inval_entry(session, parentIno, gone.c_str(), gone.size());
            });
        }
    }
    for (const auto& [key, p] : pending) {
        if (!p->create || p->parent != d->id) continue;
        if (auto it = inoById.find("local:" + key); it != inoById.end() && !fresh.count(p->name)) fresh[p->name] = it->second;
    }
    d->children = std::move(fresh);
    d->listed = true;
    d->listedAt = steady_clock::now();
}

void FuseHost::Impl::expireListings() {
    std::lock_guard lock(mu);
    for (auto& [ino, n] : nodes) n->listedAt = {};
}

struct stat FuseHost::Impl::attrOf(const Node& n) {
    struct stat st{};
    st.st_ino = n.ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    if (n.dir) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
        st.st_size = 4096;
    } else {
        st.st_mode = S_IFREG | 0644;
        st.st_nlink = 1;
        st.st_size = n.size;
        if (!n.pendingKey.empty()) {
            struct stat local{};
            if (::stat(pendingData(n.pendingKey).c_str(), &local) == 0) st.st_size = local.st_size;
        }
    }
    st.st_blksize = 1 << 20;
    st.st_blocks = (st.st_size + 511) / 512;
    auto modified = n.modified;
    // A time set on a write not sent yet is the file's time until the server has it.
    if (auto it = pending.find(n.pendingKey); !n.pendingKey.empty() && it != pending.end() && it->second->modified) {
        modified = it->second->modified;
    }
    st.st_mtim = toTimespec(modified);
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    return st;
}

fuse_entry_param FuseHost::Impl::entryOf(const Node& n) {
    fuse_entry_param e{};
    e.ino = n.ino;
    e.generation = 1;
    e.attr = attrOf(n);
    e.attr_timeout = attrTimeout();
    e.entry_timeout = attrTimeout();
    return e;
}

// The item's path below the mount point ("/a/b"), or "" when it is not known here.
std::string FuseHost::Impl::visiblePath(const ItemIdentifier& id) {
    std::lock_guard lock(mu);
    std::vector<std::string> parts;
    ItemIdentifier cur = id;
    for (int depth = 0; depth < 4096 && cur != kRootContainerItemIdentifier; ++depth) {
        auto it = inoById.find(cur);
        if (it == inoById.end()) return "";
        auto n = node(it->second);
        if (!n) return "";
        parts.push_back(n->name);
        cur = n->parent;
    }
    std::string out;
    for (auto i = parts.rbegin(); i != parts.rend(); ++i) out += "/" + *i;
    return out.empty() ? "/" : out;
}

// The child of a directory, after making sure the listing is fresh. Null when absent. While the server
// is away, a folder never listed knows only the names made here: any other is taken as absent, so that
// a program can create it (its send finds out whether the server has one meanwhile).
std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::child(fuse_ino_t parent, const std::string& name) {
    try {
        ensureListed(parent);
    } catch (...) {
        if (!isServerAway(errnoForError(std::current_exception()))) throw;
    }
    std::lock_guard lock(mu);
    auto d = node(parent);
    if (!d) return nullptr;
    auto it = d->children.find(name);
    return it == d->children.end() ? nullptr : node(it->second);
}

}  // namespace qm::fp
