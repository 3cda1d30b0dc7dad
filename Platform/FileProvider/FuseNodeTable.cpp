#include "Platform/FileProvider/FuseHostImpl.hpp"

namespace qm::fp::fusehost {

FuseNodeTable::FuseNodeTable() {
    auto root = std::make_shared<Node>();
    root->ino = FUSE_ROOT_ID;
    root->id = kRootContainerItemIdentifier;
    root->parent = kRootContainerItemIdentifier;
    root->dir = true;
    nodes_[FUSE_ROOT_ID] = root;
    ids_[root->id] = FUSE_ROOT_ID;
}

std::shared_ptr<Node> FuseNodeTable::node(const Locked&, fuse_ino_t ino) const {
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> FuseNodeTable::addLocalNode(const Locked& table, const ItemIdentifier& parentId,
                                                  const std::string& name, const std::string& key) {
    auto n = std::make_shared<Node>();
    n->ino = nextIno_++;
    n->id = "local:" + key;
    n->parent = parentId;
    n->name = name;
    n->localOnly = true;
    n->pendingKey = key;
    n->modified = system_clock::now();
    n->refreshedAt = steady_clock::now();
    insert(table, n);
    attach(table, n);
    return n;
}

void FuseNodeTable::insert(const Locked& table, const std::shared_ptr<Node>& n) {
    nodes_[n->ino] = n;
    ids_[n->id] = n->ino;
    auto it = waiting_.find(n->id);
    if (it == waiting_.end()) return;
    auto waiting = std::move(it->second);
    waiting_.erase(it);
    for (auto ino : waiting) {
        auto c = node(table, ino);
        if (c && c->parent == n->id) n->children.emplace(c->name, ino);
    }
}

void FuseNodeTable::attach(const Locked& table, const std::shared_ptr<Node>& n) {
    if (auto p = byId(table, n->parent)) {
        p->children[n->name] = n->ino;
    } else {
        waiting_[n->parent].push_back(n->ino);
    }
}

void FuseNodeTable::rekey(const Locked& table, const std::shared_ptr<Node>& n, const ItemIdentifier& newId) {
    if (n->id == newId) return;
    ids_.erase(n->id);
    // Another node may already hold the identifier (listed meanwhile): this one wins.
    if (auto it = ids_.find(newId); it != ids_.end() && it->second != n->ino) {
        if (auto other = node(table, it->second)) other->id = "stale:" + other->id;
    }
    n->id = newId;
    ids_[newId] = n->ino;
    attach(table, n);
}

bool FuseNodeTable::mustKeep(const Node& n) { return n.ino == FUSE_ROOT_ID || n.localOnly || !n.pendingKey.empty(); }

void FuseNodeTable::kernelForgot(const Locked& table, fuse_ino_t ino, std::uint64_t count) {
    auto n = node(table, ino);
    if (!n) return;
    n->lookups -= std::min(count, n->lookups);
    if (n->lookups == 0) releaseNode(table, n);
}

void FuseNodeTable::releaseNode(const Locked& table, const std::shared_ptr<Node>& n) {
    if (n->lookups > 0 || mustKeep(*n)) return;
    dropListing(table, *n);
    // A folder the kernel holds still lists it: it stays as an entry of that listing.
    if (auto pit = ids_.find(n->parent); pit != ids_.end()) {
        auto p = node(table, pit->second);
        if (p && p->listed && (p->lookups > 0 || p->ino == FUSE_ROOT_ID)) {
            if (auto c = p->children.find(n->name); c != p->children.end() && c->second == n->ino) return;
        }
    }
    eraseNode(table, n);
}

void FuseNodeTable::dropListing(const Locked& table, Node& d) {
    d.absent.clear();
    if (!d.dir || d.children.empty()) return;
    auto children = std::move(d.children);
    d.children.clear();
    d.listed = false;
    for (const auto& [name, ino] : children) {
        auto c = node(table, ino);
        if (!c) continue;
        if (c->lookups == 0 && !mustKeep(*c)) {
            dropListing(table, *c);
            eraseNode(table, c);
        } else {
            d.children[name] = ino;  // held by the kernel or a write: still this folder's
        }
    }
}

void FuseNodeTable::eraseNode(const Locked& table, const std::shared_ptr<Node>& n) {
    if (n->ino == FUSE_ROOT_ID) return;
    // What the folder still holds (writes not sent yet) waits for it to come back.
    for (const auto& [name, ino] : n->children) {
        auto c = node(table, ino);
        if (c && c->parent == n->id && mustKeep(*c)) waiting_[n->id].push_back(ino);
    }
    if (auto pit = ids_.find(n->parent); pit != ids_.end()) {
        if (auto p = node(table, pit->second)) {
            if (auto c = p->children.find(n->name); c != p->children.end() && c->second == n->ino) p->children.erase(c);
        }
    }
    if (auto it = ids_.find(n->id); it != ids_.end() && it->second == n->ino) ids_.erase(it);
    if (auto it = contentLocks_.find(n->ino); it != contentLocks_.end() && it->second.use_count() == 1)
        contentLocks_.erase(it);
    nodes_.erase(n->ino);
}

std::shared_ptr<std::mutex> FuseNodeTable::contentLock(fuse_ino_t ino) {
    const Locked table(*this);
    auto& m = contentLocks_[ino];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

std::shared_ptr<Node> FuseNodeTable::byId(const Locked& table, const ItemIdentifier& id) const {
    auto ino = inoOf(table, id);
    return ino ? node(table, *ino) : nullptr;
}

std::optional<fuse_ino_t> FuseNodeTable::inoOf(const Locked&, const ItemIdentifier& id) const {
    auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

}  // namespace qm::fp::fusehost

namespace qm::fp {
using namespace fusehost;

// Records what an item says; returns its node. Notes a changed version of a cached file.
std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::upsert(const TableLock& table, const Item& item) {
    auto id = item.itemIdentifier();
    std::shared_ptr<Node> n;
    if (auto ino = nodeTable.inoOf(table, id)) {
        n = nodeTable.nodes(table)[*ino];
    } else {
        n = std::make_shared<Node>();
        n->ino = nodeTable.newIno(table);
        n->id = id;
        nodeTable.insert(table, n);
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

bool FuseHost::Impl::listingFresh(const Node& d) const {
    return d.listed && steady_clock::now() - d.listedAt < opt.listingTTL;
}

// Reads the directory's listing again when it is stale. Throws the extension's error.
void FuseHost::Impl::ensureListed(fuse_ino_t dirIno, bool force) {
    ItemIdentifier id;
    bool relisting = false;
    {
        const TableLock table(nodeTable);
        auto d = nodeTable.node(table, dirIno);
        if (!d) throw FileProviderError(ErrorCode::noSuchItem);
        if (!d->dir) throw std::system_error(ENOTDIR, std::generic_category());
        if (!force && listingFresh(*d)) return;
        // A server that leaves a check unanswered: the last listing answers meanwhile.
        if (!force && d->listed && serverSilent()) return;
        id = d->id;
        relisting = d->listed;
    }
    readListing(dirIno, id, force, relisting && !force);
}

void FuseHost::Impl::readListing(fuse_ino_t dirIno, const ItemIdentifier& id, bool force, bool revalidation) {
    std::shared_future<void> underWay;
    std::promise<void> mine;
    bool registered = false;
    {
        const TableLock table(nodeTable);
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
        const TableLock table(nodeTable);
        listingsUnderWay.erase(dirIno);
    };
    try {
        readListingNow(dirIno, id, revalidation);
    } catch (...) {
        done(std::current_exception());
        throw;
    }
    done(nullptr);
}

void FuseHost::Impl::readListingNow(fuse_ino_t dirIno, const ItemIdentifier& id, bool revalidation) {
    // Each page's items are recorded as the page arrives; the children are replaced only once
    // the whole listing has been read.
    std::map<std::string, fuse_ino_t> fresh;
    try {
        listPages(
            id,
            [&](std::vector<ItemPtr> items) {
                const TableLock table(nodeTable);
                std::size_t added = 0;
                for (const auto& item : items) {
                    auto name = item->filename();
                    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
                    auto n = upsert(table, *item);
                    added += fresh.insert_or_assign(name, n->ino).second ? 1 : 0;
                }
                return added;
            },
            revalidation);
    } catch (...) {
        // Offline: a folder listed before keeps its last listing for a while.
        const TableLock table(nodeTable);
        auto d = nodeTable.node(table, dirIno);
        if (!d || !d->listed) throw;
        d->listedAt = steady_clock::now() - opt.listingTTL / 2;
        log().notice("Listing " + d->name + " failed; showing its last listing: " + describe(std::current_exception()));
        return;
    }
    const TableLock table(nodeTable);
    auto d = nodeTable.node(table, dirIno);
    if (!d) return;
    // Local-only files stay until they are sent; names the server no longer lists go away.
    for (const auto& [name, ino] : d->children) {
        auto n = nodeTable.node(table, ino);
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
    for (const auto& [key, p] : pendingWrites.all(table)) {
        if (!p->create || p->parent != d->id) continue;
        if (auto ino = nodeTable.inoOf(table, "local:" + key); ino && !fresh.count(p->name)) fresh[p->name] = *ino;
    }
    // Items no longer listed that the kernel does not hold leave the table.
    std::vector<std::shared_ptr<Node>> gone;
    for (const auto& [name, ino] : d->children) {
        auto it = fresh.find(name);
        if (it != fresh.end() && it->second == ino) continue;
        auto n = nodeTable.node(table, ino);
        if (n && n->lookups == 0 && !nodeTable.mustKeep(*n) && n->parent == d->id) gone.push_back(n);
    }
    d->children = std::move(fresh);
    d->absent.clear();
    d->listed = true;
    d->listedAt = steady_clock::now();
    for (auto& n : gone) nodeTable.eraseNode(table, n);
}

void FuseHost::Impl::pruneTable() {
    std::vector<std::pair<fuse_ino_t, std::string>> entries;
    {
        const TableLock table(nodeTable);
        if (nodeTable.nodes(table).size() <= opt.nodeLimit) return;
        // Folders the kernel holds, listed before the last listing period, oldest first; a folder in
        // use stays with the kernel, which drops only what nobody uses.
        const auto recent = steady_clock::now() - opt.listingTTL;
        std::vector<std::shared_ptr<Node>> folders;
        for (const auto& [ino, n] : nodeTable.nodes(table)) {
            if (n->dir && n->listed && n->lookups > 0 && ino != FUSE_ROOT_ID && !n->children.empty() &&
                n->listedAt < recent && !n->askedToForget) {
                folders.push_back(n);
            }
        }
        std::sort(folders.begin(), folders.end(),
                  [](const auto& a, const auto& b) { return a->listedAt < b->listedAt; });
        std::size_t excess = nodeTable.nodes(table).size() - opt.nodeLimit * 3 / 4;
        for (const auto& d : folders) {
            auto parentIno = nodeTable.inoOf(table, d->parent);
            if (!parentIno) continue;
            entries.emplace_back(*parentIno, d->name);
            d->askedToForget = true;
            if (d->children.size() >= excess) break;
            excess -= d->children.size();
        }
    }
    if (!session) return;
    for (const auto& [parent, name] : entries) {
        fuse_lowlevel_notify_inval_entry(session, parent, name.c_str(), name.size());
    }
}

void FuseHost::Impl::expireListings() {
    const TableLock table(nodeTable);
    // What was learned of single names is asked again too.
    for (auto& [ino, n] : nodeTable.nodes(table)) {
        n->listedAt = {};
        n->refreshedAt = {};
        n->absent.clear();
    }
}

struct stat FuseHost::Impl::attrOf(const TableLock& table, const Node& n) {
    struct stat st{};
    st.st_ino = n.ino;
    // Asked once: a listing gives every entry its attributes.
    static const uid_t uid = getuid();
    static const gid_t gid = getgid();
    st.st_uid = uid;
    st.st_gid = gid;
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
            if (::stat(pendingWrites.data(n.pendingKey).c_str(), &local) == 0) st.st_size = local.st_size;
        }
    }
    st.st_blksize = 1 << 20;
    st.st_blocks = (st.st_size + 511) / 512;
    auto modified = n.modified;
    // A time set on a write not sent yet is the file's time until the server has it.
    if (auto found = pendingWrites.find(table, n.pendingKey); !n.pendingKey.empty() && found && found->modified) {
        modified = found->modified;
    }
    st.st_mtim = toTimespec(modified);
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    return st;
}

fuse_entry_param FuseHost::Impl::entryOf(const TableLock& table, const Node& n) {
    fuse_entry_param e{};
    e.ino = n.ino;
    e.generation = 1;
    e.attr = attrOf(table, n);
    e.attr_timeout = attrTimeout();
    e.entry_timeout = attrTimeout();
    return e;
}

// The item's path below the mount point ("/a/b"), or "" when it is not known here.
std::string FuseHost::Impl::visiblePath(const ItemIdentifier& id) {
    const TableLock table(nodeTable);
    std::vector<std::string> parts;
    ItemIdentifier cur = id;
    for (int depth = 0; depth < 4096 && cur != kRootContainerItemIdentifier; ++depth) {
        auto n = nodeTable.byId(table, cur);
        if (!n) return "";
        parts.push_back(n->name);
        cur = n->parent;
    }
    std::string out;
    for (auto i = parts.rbegin(); i != parts.rend(); ++i) out += "/" + *i;
    return out.empty() ? "/" : out;
}

// The child of a directory. A fresh listing answers, and so does what was learned of the name within
// the listing period (a write not sent yet always). Otherwise the server is asked for that one name;
// while it is away (or leaves a check unanswered) what is known answers: a name not known here is
// absent, so that a program can create it (its send finds out whether the server has one meanwhile).
std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::child(fuse_ino_t parent, const std::string& name) {
    if (namesByListing) return childFromListing(parent, name);
    ItemIdentifier parentId;
    bool check = false;
    const auto asked = steady_clock::now();
    {
        const TableLock table(nodeTable);
        auto d = nodeTable.node(table, parent);
        if (!d) throw FileProviderError(ErrorCode::noSuchItem);
        if (!d->dir) throw std::system_error(ENOTDIR, std::generic_category());
        auto it = d->children.find(name);
        auto known = it == d->children.end() ? nullptr : nodeTable.node(table, it->second);
        if (listingFresh(*d)) return known;
        if (known && (nodeTable.mustKeep(*known) || asked - known->refreshedAt < opt.listingTTL)) return known;
        if (auto a = d->absent.find(name); !known && a != d->absent.end() && asked - a->second < opt.listingTTL) {
            return nullptr;
        }
        // Is the name known here (as there or as absent)? Then asking is a check.
        check = known || d->listed;
        if (check && serverSilent()) return known;
        parentId = d->id;
    }
    // What the folder holds under the name now (null: nothing), as known here.
    auto holding = [&](const TableLock& table) -> std::shared_ptr<Node> {
        auto d = nodeTable.node(table, parent);
        if (!d) return nullptr;
        auto it = d->children.find(name);
        return it == d->children.end() ? nullptr : nodeTable.node(table, it->second);
    };
    ItemPtr item;
    try {
        item = callItemNamed(parentId, name, check);
    } catch (...) {
        const int err = errnoForError(std::current_exception());
        if (err == ENOTSUP) {
            namesByListing = true;
            return childFromListing(parent, name);
        }
        const TableLock table(nodeTable);
        auto n = holding(table);
        // As a listing that fails keeps the last one: a check the server does not answer (away, or a
        // refused sign-in whose writes are kept) leaves what is known here.
        if (isServerAway(err) || (check && err != ENOENT)) return n;
        if (err != ENOENT) throw;
        // Gone from the server: a name made here meanwhile, or with a write not sent yet, stays.
        if (n && (nodeTable.mustKeep(*n) || n->refreshedAt > asked)) return n;
        auto d = nodeTable.node(table, parent);
        if (!d) return nullptr;
        noteAbsent(table, *d, name, asked);
        if (!n) return nullptr;
        d->children.erase(name);
        if (n->lookups == 0) {
            nodeTable.dropListing(table, *n);
            nodeTable.eraseNode(table, n);
        }
        return nullptr;
    }
    if (item->filename() != name) return childFromListing(parent, name);
    const TableLock table(nodeTable);
    auto d = nodeTable.node(table, parent);
    if (!d) return nullptr;
    auto before = holding(table);
    // A name made here meanwhile stays what the folder holds until it is sent.
    if (before && before->localOnly) return before;
    auto n = upsert(table, *item);
    if (before && before != n && before->lookups == 0 && !nodeTable.mustKeep(*before)) {
        nodeTable.dropListing(table, *before);
        nodeTable.eraseNode(table, before);
    }
    d->children[name] = n->ino;
    d->absent.erase(name);
    return n;
}

void FuseHost::Impl::noteAbsent(const TableLock&, Node& d, const std::string& name, steady_clock::time_point at) {
    // A program that tries many names keeps only the recent ones here.
    if (d.absent.size() >= kMaxAbsentNames) {
        std::erase_if(d.absent, [&](const auto& a) { return at - a.second >= opt.listingTTL; });
        if (d.absent.size() >= kMaxAbsentNames) d.absent.clear();
    }
    d.absent[name] = at;
}

// The child of a directory, after making sure the listing is fresh. Null when absent. While the server
// is away, a folder never listed knows only the names made here: any other is taken as absent.
std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::childFromListing(fuse_ino_t parent, const std::string& name) {
    try {
        ensureListed(parent);
    } catch (...) {
        if (!isServerAway(errnoForError(std::current_exception()))) throw;
    }
    const TableLock table(nodeTable);
    auto d = nodeTable.node(table, parent);
    if (!d) return nullptr;
    auto it = d->children.find(name);
    return it == d->children.end() ? nullptr : nodeTable.node(table, it->second);
}

}  // namespace qm::fp
