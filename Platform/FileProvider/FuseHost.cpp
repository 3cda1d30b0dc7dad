#define FUSE_USE_VERSION 312
#include "Platform/FileProvider/FuseHost.hpp"
#include "Platform/FileProvider/FuseUnmount.hpp"

#include "Platform/Digest.hpp"
#include "Platform/ErrorText.hpp"
#include "Platform/Log.hpp"
#include "Platform/UUID.hpp"

#include <fuse3/fuse_lowlevel.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace qm::fp {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

const platform::Logger& log() {
    static const platform::Logger l("com.quillmere", "fpx");
    return l;
}

std::string hex(const Bytes& b) { return platform::hexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// A file name for a key: the first 16 bytes of its SHA-256, in hexadecimal.
std::string hashName(const std::string& text) { return platform::sha256Hex(text).substr(0, 32); }

std::string describe(const std::exception_ptr& e) { return platform::errorDescription(e); }

bool isDirectory(const Item& item) {
    auto t = item.contentType();
    return t && *t == platform::UTType::folder();
}

timespec toTimespec(std::optional<Date> d) {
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

// Calls an extension request and waits for its completion handler.
template <class Result, class Start>
Result awaitCompletion(Start&& start) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    start(promise, done);
    return future.get();
}

}  // namespace

int errnoForError(const std::exception_ptr& error) {
    auto code = fileProviderErrorCode(error);
    if (!code) return EIO;
    switch (*code) {
        case ErrorCode::noSuchItem: return ENOENT;
        case ErrorCode::notAuthenticated: return EACCES;
        case ErrorCode::directoryNotEmpty: return ENOTEMPTY;
        case ErrorCode::deletionRejected: return EBUSY;
        case ErrorCode::filenameCollision: return EEXIST;
        default: return EIO;
    }
}

// ---------------------------------------------------------------------------------------------------

struct FuseHost::Impl {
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
        steady_clock::time_point refreshedAt{};
        // Directories: the children by name, as last listed (plus local-only files).
        bool listed = false;
        steady_clock::time_point listedAt{};
        std::map<std::string, fuse_ino_t> children;
        // Files: the key of the pending write that holds the local contents, if any.
        std::string pendingKey;
        // Created here and not yet on the server.
        bool localOnly = false;
        // The version whose contents the kernel last cached for this inode.
        std::optional<ItemVersion> kernelCachedVersion;
    };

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
        int attempts = 0;
        steady_clock::time_point nextAttempt{};
        std::mutex sendMutex;
    };

    struct Handle {
        fuse_ino_t ino = 0;
        int fd = -1;
        bool writable = false;
        std::string pendingKey;
    };

    struct DirHandle {
        std::vector<std::tuple<std::string, fuse_ino_t, bool>> entries;
    };

    Domain domain;
    std::shared_ptr<ReplicatedExtension> ext;
    FuseHostOptions opt;

    mutable std::mutex mu;
    std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes;
    std::unordered_map<ItemIdentifier, fuse_ino_t> inoById;
    fuse_ino_t nextIno = 2;
    std::map<std::string, std::shared_ptr<Pending>> pending;
    std::map<fuse_ino_t, std::shared_ptr<std::mutex>> contentLocks;

    // Handles the kernel holds; whatever is left at unmount is released with the host.
    std::mutex handleMu;
    std::set<Handle*> openHandles;
    std::set<DirHandle*> openDirs;

    fuse_session* session = nullptr;
    std::thread loopThread;
    std::atomic<bool> stopping{false};

    // Background work: retries of pending writes and kernel cache invalidations.
    std::mutex workMu;
    std::condition_variable workCv;
    std::deque<std::function<void()>> notifications;
    std::thread worker;
    std::thread controlThread;
    int controlFd = -1;

    Impl(Domain d, std::shared_ptr<ReplicatedExtension> e, FuseHostOptions o)
        : domain(std::move(d)), ext(std::move(e)), opt(std::move(o)) {
        if (!opt.conflictCopyName) {
            opt.conflictCopyName = [](const std::string& name) {
                auto dot = name.rfind('.');
                std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
                std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
                return stem + " (conflict)" + ext;
            };
        }
        fs::create_directories(cacheDir());
        fs::create_directories(pendingDir());
        auto root = std::make_shared<Node>();
        root->ino = FUSE_ROOT_ID;
        root->id = kRootContainerItemIdentifier;
        root->parent = kRootContainerItemIdentifier;
        root->dir = true;
        nodes[FUSE_ROOT_ID] = root;
        inoById[root->id] = FUSE_ROOT_ID;
        loadPending();
    }

    fs::path cacheDir() const { return opt.dataDirectory / "cache"; }
    fs::path pendingDir() const { return opt.dataDirectory / "pending"; }
    fs::path pendingData(const std::string& key) const { return pendingDir() / (key + ".data"); }
    fs::path pendingRecord(const std::string& key) const { return pendingDir() / (key + ".json"); }

    // ---- extension calls, waited for

    ItemPtr callItem(const ItemIdentifier& id) {
        auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>([&](auto p, auto done) {
            ext->item(id, Request{}, [p, done](ItemPtr i, std::exception_ptr e) {
                if (!done->exchange(true)) p->set_value({std::move(i), e});
            });
        });
        if (err) std::rethrow_exception(err);
        if (!item) throw FileProviderError(ErrorCode::noSuchItem);
        return item;
    }

    std::pair<fs::path, ItemPtr> callFetch(const ItemIdentifier& id) {
        using R = std::tuple<std::optional<fs::path>, ItemPtr, std::exception_ptr>;
        auto [url, item, err] = awaitCompletion<R>([&](auto p, auto done) {
            ext->fetchContents(id, std::nullopt, Request{},
                               [p, done](std::optional<fs::path> u, ItemPtr i, std::exception_ptr e) {
                                   if (!done->exchange(true)) p->set_value({std::move(u), std::move(i), e});
                               });
        });
        if (err) std::rethrow_exception(err);
        if (!url || !item) throw FileProviderError(ErrorCode::serverUnreachable);
        return {*url, item};
    }

    ItemPtr callCreate(const ItemTemplate& tmpl, ItemFields fields, const std::optional<fs::path>& contents) {
        auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>([&](auto p, auto done) {
            ext->createItem(tmpl, fields, contents, 0, Request{},
                            [p, done](ItemPtr i, ItemFields, bool, std::exception_ptr e) {
                                if (!done->exchange(true)) p->set_value({std::move(i), e});
                            });
        });
        if (err) std::rethrow_exception(err);
        if (!item) throw FileProviderError(ErrorCode::serverUnreachable);
        return item;
    }

    ItemPtr callModify(const ItemTemplate& tmpl, const ItemVersion& base, ItemFields fields,
                       const std::optional<fs::path>& contents) {
        auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>([&](auto p, auto done) {
            ext->modifyItem(tmpl, base, fields, contents, 0, Request{},
                            [p, done](ItemPtr i, ItemFields, bool, std::exception_ptr e) {
                                if (!done->exchange(true)) p->set_value({std::move(i), e});
                            });
        });
        if (err) std::rethrow_exception(err);
        if (!item) throw FileProviderError(ErrorCode::serverUnreachable);
        return item;
    }

    void callDelete(const ItemIdentifier& id, const ItemVersion& base, DeleteItemOptions options) {
        auto err = awaitCompletion<std::exception_ptr>([&](auto p, auto done) {
            ext->deleteItem(id, base, options, Request{}, [p, done](std::exception_ptr e) {
                if (!done->exchange(true)) p->set_value(e);
            });
        });
        if (err) std::rethrow_exception(err);
    }

    struct CollectObserver : EnumerationObserver {
        std::vector<ItemPtr> items;
        std::promise<std::pair<std::optional<Page>, std::exception_ptr>> finished;
        std::atomic<bool> done{false};
        void didEnumerateItems(std::vector<ItemPtr> page) override {
            for (auto& i : page) items.push_back(std::move(i));
        }
        void finishEnumeratingUpToPage(std::optional<Page> next) override {
            if (!done.exchange(true)) finished.set_value({std::move(next), nullptr});
        }
        void finishEnumeratingWithError(std::exception_ptr e) override {
            if (!done.exchange(true)) finished.set_value({std::nullopt, e});
        }
    };

    // Pages through the container's listing, handing each page on as it arrives (so no more than
    // one page of items is held at a time). Throws the extension's error.
    void listPages(const ItemIdentifier& container, const std::function<void(std::vector<ItemPtr>)>& onPage) {
        auto enumerator = ext->enumerator(container, Request{});
        Page page = initialPageSortedByName();
        for (int guard = 0; guard < 1000000; ++guard) {
            auto obs = std::make_shared<CollectObserver>();
            auto fut = obs->finished.get_future();
            enumerator->enumerateItems(obs, page);
            auto [next, err] = fut.get();
            if (err) std::rethrow_exception(err);
            onPage(std::move(obs->items));
            if (!next) break;
            page = *next;
        }
        enumerator->invalidate();
    }

    // ---- node table (callers hold mu)

    std::shared_ptr<Node> node(fuse_ino_t ino) {
        auto it = nodes.find(ino);
        return it == nodes.end() ? nullptr : it->second;
    }

    // Records what an item says; returns its node. Notes a changed version of a cached file.
    std::shared_ptr<Node> upsert(const Item& item) {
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

    std::shared_ptr<Node> addLocalNode(const ItemIdentifier& parentId, const std::string& name, const std::string& key) {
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

    void rekey(const std::shared_ptr<Node>& n, const ItemIdentifier& newId) {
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

    // ---- listings

    bool listingFresh(const Node& d) const {
        return d.listed && steady_clock::now() - d.listedAt < opt.listingTTL;
    }

    // Reads the directory's listing again when it is stale. Throws the extension's error.
    void ensureListed(fuse_ino_t dirIno, bool force = false) {
        ItemIdentifier id;
        {
            std::lock_guard lock(mu);
            auto d = node(dirIno);
            if (!d) throw FileProviderError(ErrorCode::noSuchItem);
            if (!d->dir) throw std::system_error(ENOTDIR, std::generic_category());
            if (!force && listingFresh(*d)) return;
            id = d->id;
        }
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

    void expireListings() {
        std::lock_guard lock(mu);
        for (auto& [ino, n] : nodes) n->listed = false;
    }

    // ---- attributes

    struct stat attrOf(const Node& n) {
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
        st.st_mtim = toTimespec(n.modified);
        st.st_ctim = st.st_mtim;
        st.st_atim = st.st_mtim;
        return st;
    }

    double attrTimeout() const { return duration<double>(opt.listingTTL).count() / 2; }

    fuse_entry_param entryOf(const Node& n) {
        fuse_entry_param e{};
        e.ino = n.ino;
        e.generation = 1;
        e.attr = attrOf(n);
        e.attr_timeout = attrTimeout();
        e.entry_timeout = attrTimeout();
        return e;
    }

    // ---- content cache

    fs::path cachePath(const ItemIdentifier& id) const { return cacheDir() / (hashName(domain.identifier + "\n" + id) + ".data"); }
    fs::path cacheMeta(const ItemIdentifier& id) const { return cacheDir() / (hashName(domain.identifier + "\n" + id) + ".version"); }

    std::optional<fs::path> cachedContents(const ItemIdentifier& id, const ItemVersion& v) {
        std::ifstream in(cacheMeta(id));
        std::string stored;
        if (!in || !std::getline(in, stored)) return std::nullopt;
        if (stored != hex(v.contentVersion)) return std::nullopt;
        if (!fs::exists(cachePath(id))) return std::nullopt;
        return cachePath(id);
    }

    // Moves (or copies across file systems) a file into the cache as the contents of (id, version).
    void storeInCache(const ItemIdentifier& id, const ItemVersion& v, const fs::path& file) {
        auto dst = cachePath(id);
        auto tmp = dst;
        tmp += ".incoming";
        std::error_code ec;
        fs::rename(file, tmp, ec);
        if (ec) {
            fs::copy_file(file, tmp, fs::copy_options::overwrite_existing);
            fs::remove(file, ec);
        }
        fs::rename(tmp, dst);
        std::ofstream(cacheMeta(id), std::ios::trunc) << hex(v.contentVersion) << "\n";
    }

    void dropCache(const ItemIdentifier& id) {
        std::error_code ec;
        fs::remove(cachePath(id), ec);
        fs::remove(cacheMeta(id), ec);
    }

    std::shared_ptr<std::mutex> contentLock(fuse_ino_t ino) {
        std::lock_guard lock(mu);
        auto& m = contentLocks[ino];
        if (!m) m = std::make_shared<std::mutex>();
        return m;
    }

    // ---- pending writes

    void savePending(const Pending& p) {
        nlohmann::json j = {{"create", p.create},
                            {"id", p.id},
                            {"parent", p.parent},
                            {"name", p.name},
                            {"baseVersion", hex(p.baseVersion.contentVersion)},
                            {"baseMetadataVersion", hex(p.baseVersion.metadataVersion)}};
        auto tmp = pendingRecord(p.key);
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << j.dump();
            out.flush();
            if (!out) throw std::system_error(EIO, std::generic_category(), "cannot record a pending write");
        }
        fs::rename(tmp, pendingRecord(p.key));
    }

    static Bytes unhex(const std::string& s) {
        Bytes b;
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        return b;
    }

    void loadPending() {
        std::set<std::string> recorded;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(pendingDir())) {
            files.push_back(entry.path());
            if (entry.path().extension() != ".json") continue;
            auto key = entry.path().stem().string();
            recorded.insert(key);
            try {
                std::ifstream in(entry.path());
                auto j = nlohmann::json::parse(in);
                if (!fs::exists(pendingData(key))) continue;
                auto p = std::make_shared<Pending>();
                p->key = key;
                p->create = j.at("create").get<bool>();
                p->id = j.at("id").get<std::string>();
                p->parent = j.at("parent").get<std::string>();
                p->name = j.at("name").get<std::string>();
                p->baseVersion.contentVersion = unhex(j.at("baseVersion").get<std::string>());
                p->baseVersion.metadataVersion = unhex(j.value("baseMetadataVersion", std::string()));
                p->dirty = true;
                pending[key] = p;
                if (p->create) {
                    addLocalNode(p->parent, p->name, key);
                } else {
                    auto n = std::make_shared<Node>();
                    n->ino = nextIno++;
                    n->id = p->id;
                    n->parent = p->parent;
                    n->name = p->name;
                    n->version = p->baseVersion;
                    n->pendingKey = key;
                    nodes[n->ino] = n;
                    inoById[n->id] = n->ino;
                }
                log().notice("Found a write of " + p->name + " that was not sent yet; it will be sent again");
            } catch (const std::exception& e) {
                log().error("Cannot read the pending write " + key + ": " + e.what());
            }
        }
        // A working copy without a record holds nothing unsent (it was sent, or never changed); a
        // record being written when the process ended was never in force.
        for (const auto& f : files) {
            auto name = f.filename().string();
            if (recorded.count(name.substr(0, name.find('.'))) && f.extension() != ".tmp") continue;
            std::error_code ec;
            fs::remove(f, ec);
        }
    }

    void dropPending(const std::string& key) {
        pending.erase(key);
        removePendingFiles(key);
    }

    // Removes the record and the working copy of a pending write that has left the table.
    void removePendingFiles(const std::string& key) const {
        std::error_code ec;
        fs::remove(pendingRecord(key), ec);
        fs::remove(pendingData(key), ec);
    }

    // Sends one pending write. Returns true when it reached the server (or needs nothing more).
    bool sendPending(const std::shared_ptr<Pending>& p) {
        std::lock_guard send(p->sendMutex);
        std::shared_ptr<Node> n;
        ItemTemplate tmpl;
        struct Sending {
            Impl* self;
            Pending* p;
            ~Sending() {
                std::lock_guard lock(self->mu);
                p->sending = false;
            }
        };
        {
            std::lock_guard lock(mu);
            if (!pending.count(p->key)) return true;  // deleted meanwhile
            p->sending = true;
            if (auto it = inoById.find(p->create ? "local:" + p->key : p->id); it != inoById.end()) n = node(it->second);
            if (n) {
                p->parent = n->parent;
                p->name = n->name;
            }
            tmpl.identifier = p->create ? ItemIdentifier() : p->id;
            tmpl.parent = p->parent;
            tmpl.name = p->name;
            tmpl.type = platform::UTType::forFilenameExtension(platform::UTType::pathExtension(p->name))
                            .value_or(platform::UTType::data());
            p->dirty = false;
        }
        Sending sendingGuard{this, p.get()};
        auto data = pendingData(p->key);
        // The extension reads the contents while we send. With another writer still open, a snapshot
        // keeps it from sending torn data; otherwise the working copy itself is sent.
        bool otherWriters;
        {
            std::lock_guard lock(mu);
            auto it = writersByKey.find(p->key);
            otherWriters = it != writersByKey.end() && it->second > 1;
        }
        auto snapshot = data;
        std::error_code ec;
        if (otherWriters) {
            snapshot += ".sending";
            fs::copy_file(data, snapshot, fs::copy_options::overwrite_existing, ec);
            if (ec) return false;
        }
        tmpl.size = static_cast<std::int64_t>(fs::file_size(snapshot, ec));
        try {
            ItemPtr item;
            if (p->create) {
                item = callCreate(tmpl, fieldContents | fieldFilename | fieldParentItemIdentifier, snapshot);
            } else {
                item = callModify(tmpl, p->baseVersion, fieldContents, snapshot);
            }
            std::lock_guard lock(mu);
            if (n && p->create) rekey(n, item->itemIdentifier());
            auto updated = upsert(*item);
            p->create = false;
            p->id = item->itemIdentifier();
            p->baseVersion = item->itemVersion();
            p->attempts = 0;
            if (snapshot != data) fs::remove(snapshot, ec);
            if (p->dirty || openForWrite(p->key)) {
                // Still open (a close of one of several descriptors) or written again while sending:
                // the working copy stays the file's pending write, based on what was sent. It is sent
                // again when written to, and goes into the content cache at the last close. Its
                // record on disk says what is still to send: nothing, unless it was written again.
                updated->pendingKey = p->key;
                if (p->dirty) {
                    savePending(*p);
                } else {
                    fs::remove(pendingRecord(p->key), ec);
                }
                return !p->dirty;
            }
            updated->pendingKey.clear();
            storeInCache(p->id, p->baseVersion, data);
            updated->kernelCachedVersion.reset();
            dropPending(p->key);
            return true;
        } catch (...) {
            auto err = std::current_exception();
            if (snapshot != data) fs::remove(snapshot, ec);
            auto code = fileProviderErrorCode(err);
            std::lock_guard lock(mu);
            if (code == ErrorCode::syncAnchorExpired || code == ErrorCode::filenameCollision ||
                (code == ErrorCode::noSuchItem && !p->create)) {
                keepAsConflictCopy(p, n, code == ErrorCode::noSuchItem);
                return false;
            }
            p->dirty = true;
            p->attempts += 1;
            auto delay = opt.retryInitial * (1 << std::min(p->attempts - 1, 16));
            if (delay > opt.retryMax) delay = opt.retryMax;
            p->nextAttempt = steady_clock::now() + delay;
            log().error("Could not send " + p->name + " (will retry): " + describe(err));
            return false;
        }
    }

    // The server's item changed (or vanished) since the local edit began: the local contents become a
    // new file beside it, under the conflict-copy name (or the same name when the remote one is gone).
    void keepAsConflictCopy(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n, bool remoteGone) {
        std::string newName = remoteGone ? p->name : opt.conflictCopyName(p->name);
        if (n) n->pendingKey.clear();
        if (n && !p->create) {
            n->listed = false;
            n->refreshedAt = {};
        }
        if (n && p->create) {
            // The local-only node keeps its inode under its new name.
            if (auto parentIt = inoById.find(n->parent); parentIt != inoById.end()) {
                if (auto parent = node(parentIt->second)) {
                    parent->children.erase(n->name);
                    parent->children[newName] = n->ino;
                }
            }
            n->name = newName;
            n->pendingKey = p->key;
        } else {
            addLocalNode(p->parent, newName, p->key);
        }
        if (auto parentIt = inoById.find(p->parent); parentIt != inoById.end()) {
            if (auto parent = node(parentIt->second)) parent->listed = false;
        }
        log().notice("Kept the local version of " + p->name + " as " + newName + " because the server's copy changed");
        p->create = true;
        p->id.clear();
        p->name = newName;
        p->dirty = true;
        p->attempts = 0;
        p->nextAttempt = steady_clock::now();
        savePending(*p);
        workCv.notify_all();
    }

    // ---- background worker

    void queueNotification(std::function<void()> f) {
        {
            std::lock_guard lock(workMu);
            notifications.push_back(std::move(f));
        }
        workCv.notify_all();
    }

    void workerLoop() {
        while (!stopping) {
            std::deque<std::function<void()>> todo;
            {
                std::unique_lock lock(workMu);
                workCv.wait_for(lock, milliseconds(200), [&] { return stopping || !notifications.empty(); });
                todo.swap(notifications);
            }
            for (auto& f : todo) f();
            std::vector<std::shared_ptr<Pending>> due;
            {
                std::lock_guard lock(mu);
                auto now = steady_clock::now();
                for (auto& [key, p] : pending) {
                    if (p->dirty && p->nextAttempt <= now && !openForWrite(key)) due.push_back(p);
                }
            }
            for (auto& p : due) {
                if (stopping) break;
                sendPending(p);
            }
        }
    }

    std::map<std::string, int> writersByKey;  // open writable handles per pending key (under mu)
    bool openForWrite(const std::string& key) const {
        auto it = writersByKey.find(key);
        return it != writersByKey.end() && it->second > 0;
    }

    // ---- control socket

    void controlLoop() {
        while (!stopping) {
            int c = ::accept(controlFd, nullptr, nullptr);
            if (c < 0) {
                if (stopping) return;
                if (errno == EINTR) continue;
                return;
            }
            char buf[512];
            auto n = ::read(c, buf, sizeof buf - 1);
            std::string cmd = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
            while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
            std::string reply = "ok\n";
            if (cmd == "signal") {
                expireListings();
            } else if (cmd == "reimport") {
                expireListings();
                retryAllNow();
            } else if (cmd == "ping") {
            } else if (cmd.rfind("path ", 0) == 0) {
                reply = visiblePath(cmd.substr(5)) + "\n";
            } else if (cmd == "pending") {
                std::lock_guard lock(mu);
                reply = std::to_string(pending.size()) + "\n";
            } else if (cmd == "stop") {
                (void)!::write(c, reply.data(), reply.size());
                ::close(c);
                requestExit();
                return;
            } else {
                reply = "unknown command\n";
            }
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    // The item's path below the mount point ("/a/b"), or "" when it is not known here.
    std::string visiblePath(const ItemIdentifier& id) {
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

    void retryAllNow() {
        std::lock_guard lock(mu);
        for (auto& [k, p] : pending) p->nextAttempt = steady_clock::now();
        workCv.notify_all();
    }

    void requestExit() {
        stopping = true;
        if (session) fuse_session_exit(session);
        // Wake the loop, which is blocked reading the device.
        std::thread([mp = opt.mountPoint] { lazyUnmount(mp); }).detach();
    }

    void startControlSocket() {
        if (!opt.controlSocket) return;
        fs::create_directories(opt.controlSocket->parent_path());
        std::error_code ec;
        fs::remove(*opt.controlSocket, ec);
        controlFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        auto path = opt.controlSocket->string();
        if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long: " + path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(controlFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(controlFd, 8) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot listen on " + path);
        }
        ::chmod(path.c_str(), 0600);
        controlThread = std::thread([this] { controlLoop(); });
    }

    // ---- FUSE operations

    static Impl* self(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

    template <class F>
    static void guarded(fuse_req_t req, F&& f) {
        try {
            f();
        } catch (const std::system_error& e) {
            fuse_reply_err(req, e.code().value() ? e.code().value() : EIO);
        } catch (...) {
            fuse_reply_err(req, errnoForError(std::current_exception()));
        }
    }

    static bool badName(const char* name) {
        std::string n(name);
        return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos;
    }

    // The child of a directory, after making sure the listing is fresh. Null when absent.
    std::shared_ptr<Node> child(fuse_ino_t parent, const std::string& name) {
        ensureListed(parent);
        std::lock_guard lock(mu);
        auto d = node(parent);
        if (!d) return nullptr;
        auto it = d->children.find(name);
        return it == d->children.end() ? nullptr : node(it->second);
    }

    static void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        auto* s = self(req);
        guarded(req, [&] {
            auto n = s->child(parent, name);
            if (!n) {
                fuse_entry_param e{};
                e.ino = 0;
                e.entry_timeout = 0;
                fuse_reply_entry(req, &e);
                return;
            }
            std::lock_guard lock(s->mu);
            auto e = s->entryOf(*n);
            fuse_reply_entry(req, &e);
        });
    }

    static void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        auto* s = self(req);
        guarded(req, [&] {
            std::lock_guard lock(s->mu);
            auto n = s->node(ino);
            if (!n) throw std::system_error(ENOENT, std::generic_category());
            auto st = s->attrOf(*n);
            fuse_reply_attr(req, &st, s->attrTimeout());
        });
    }

    static void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
        auto* s = self(req);
        guarded(req, [&] {
            if (toSet & FUSE_SET_ATTR_SIZE) {
                if (fi) {
                    auto* h = reinterpret_cast<Handle*>(fi->fh);
                    if (!h->writable) throw std::system_error(EBADF, std::generic_category());
                    if (::ftruncate(h->fd, attr->st_size) != 0) throw std::system_error(errno, std::generic_category());
                    s->markDirty(h->pendingKey);
                } else {
                    // truncate(2) on a path: open for writing, cut, send.
                    auto h = s->openFile(ino, O_WRONLY);
                    int rc = ::ftruncate(h->fd, attr->st_size);
                    int err = errno;
                    if (rc == 0) s->markDirty(h->pendingKey);
                    s->closeHandle(h, true);
                    if (rc != 0) throw std::system_error(err, std::generic_category());
                }
            }
            std::lock_guard lock(s->mu);
            auto n = s->node(ino);
            if (!n) throw std::system_error(ENOENT, std::generic_category());
            if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
                n->modified = (toSet & FUSE_SET_ATTR_MTIME_NOW)
                                  ? system_clock::now()
                                  : Date(duration_cast<Date::duration>(seconds(attr->st_mtim.tv_sec) +
                                                                       nanoseconds(attr->st_mtim.tv_nsec)));
            }
            auto st = s->attrOf(*n);
            fuse_reply_attr(req, &st, s->attrTimeout());
        });
    }

    static void opReaddirOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        auto* s = self(req);
        guarded(req, [&] {
            s->ensureListed(ino);
            auto dh = std::make_unique<DirHandle>();
            std::lock_guard lock(s->mu);
            auto d = s->node(ino);
            if (!d) throw std::system_error(ENOENT, std::generic_category());
            dh->entries.emplace_back(".", ino, true);
            dh->entries.emplace_back("..", ino, true);
            for (const auto& [name, cino] : d->children) {
                auto c = s->node(cino);
                if (c) dh->entries.emplace_back(name, cino, c->dir);
            }
            {
                std::lock_guard hl(s->handleMu);
                s->openDirs.insert(dh.get());
            }
            fi->fh = reinterpret_cast<std::uint64_t>(dh.release());
            fuse_reply_open(req, fi);
        });
    }

    // Replies to a directory read with the handle's entries from `off` on, as many as fit in `size`
    // bytes. `add` writes one entry into the buffer it is given (as fuse_add_direntry does) and gives
    // the size the entry needs.
    template <class Add>
    static void replyEntries(fuse_req_t req, size_t size, off_t off, const DirHandle& dh, Add add) {
        std::vector<char> buf(size);
        size_t used = 0;
        for (auto i = static_cast<size_t>(off); i < dh.entries.size(); ++i) {
            size_t need = add(buf.data() + used, size - used, dh.entries[i], static_cast<off_t>(i + 1));
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buf.data(), used);
    }

    static void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
        replyEntries(req, size, off, *reinterpret_cast<DirHandle*>(fi->fh),
                     [req](char* buf, size_t rest, const auto& entry, off_t next) {
                         const auto& [name, ino, dir] = entry;
                         struct stat st{};
                         st.st_ino = ino;
                         st.st_mode = dir ? S_IFDIR : S_IFREG;
                         return fuse_add_direntry(req, buf, rest, name.c_str(), &st, next);
                     });
    }

    // Entries with their attributes: the kernel learns every child's entry with the listing, so
    // `ls -l` or a file manager needs no look-up per child. "." and ".." carry no entry.
    static void opReaddirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
        auto* s = self(req);
        std::lock_guard lock(s->mu);
        replyEntries(req, size, off, *reinterpret_cast<DirHandle*>(fi->fh),
                     [req, s](char* buf, size_t rest, const auto& entry, off_t next) {
                         const auto& [name, ino, dir] = entry;
                         fuse_entry_param e{};
                         auto n = name == "." || name == ".." ? nullptr : s->node(ino);
                         if (n) {
                             e = s->entryOf(*n);
                         } else {
                             e.attr.st_ino = ino;
                             e.attr.st_mode = dir ? S_IFDIR : S_IFREG;
                         }
                         return fuse_add_direntry_plus(req, buf, rest, name.c_str(), &e, next);
                     });
    }

    static void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
        {
            std::lock_guard hl(self(req)->handleMu);
            self(req)->openDirs.erase(dh);
        }
        delete dh;
        fuse_reply_err(req, 0);
    }

    static void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
        auto* s = self(req);
        guarded(req, [&] {
            if (badName(name)) throw std::system_error(EINVAL, std::generic_category());
            if (s->child(parent, name)) throw std::system_error(EEXIST, std::generic_category());
            ItemTemplate t;
            {
                std::lock_guard lock(s->mu);
                auto p = s->node(parent);
                if (!p) throw std::system_error(ENOENT, std::generic_category());
                t.parent = p->id;
            }
            t.name = name;
            t.type = platform::UTType::folder();
            auto item = s->callCreate(t, fieldFilename | fieldParentItemIdentifier, std::nullopt);
            std::lock_guard lock(s->mu);
            auto n = s->upsert(*item);
            n->dir = true;
            n->listed = false;
            if (auto p = s->node(parent)) p->children[item->filename()] = n->ino;
            auto e = s->entryOf(*n);
            fuse_reply_entry(req, &e);
        });
    }

    // Waits until a write of the node that is being sent right now has finished, and keeps the
    // node's pending write from being sent while the lock is held. A deletion or rename must not
    // race a send: the send would land after it, under the old name, and bring the file back.
    std::unique_lock<std::mutex> holdSends(const Node& n) {
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lock(mu);
            if (auto it = pending.find(n.pendingKey); !n.pendingKey.empty() && it != pending.end()) p = it->second;
        }
        if (!p) return {};
        return std::unique_lock(p->sendMutex);
    }

    void removeChild(fuse_ino_t parent, const std::string& name, bool dir) {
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

    static void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
        auto* s = self(req);
        guarded(req, [&] {
            s->removeChild(parent, name, false);
            fuse_reply_err(req, 0);
        });
    }

    static void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
        auto* s = self(req);
        guarded(req, [&] {
            s->removeChild(parent, name, true);
            fuse_reply_err(req, 0);
        });
    }

    static void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                         const char* newName, unsigned int flags) {
        auto* s = self(req);
        guarded(req, [&] {
            if (badName(newName)) throw std::system_error(EINVAL, std::generic_category());
            if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) throw std::system_error(EINVAL, std::generic_category());
            auto n = s->child(parent, name);
            if (!n) throw std::system_error(ENOENT, std::generic_category());
            if (auto target = s->child(newParent, newName); target && target != n) {
                if (flags & RENAME_NOREPLACE) throw std::system_error(EEXIST, std::generic_category());
                if (target->dir != n->dir) throw std::system_error(target->dir ? EISDIR : ENOTDIR, std::generic_category());
                s->removeChild(newParent, newName, target->dir);
            }
            auto sendLock = s->holdSends(*n);
            ItemTemplate t;
            ItemVersion base;
            bool localOnly;
            ItemFields fields = 0;
            {
                std::lock_guard lock(s->mu);
                auto np = s->node(newParent);
                if (!np) throw std::system_error(ENOENT, std::generic_category());
                t.identifier = n->id;
                t.parent = np->id;
                t.name = newName;
                t.type = n->dir ? platform::UTType::folder() : platform::UTType::data();
                base = n->version;
                localOnly = n->localOnly;
                if (t.parent != n->parent) fields |= fieldParentItemIdentifier;
                if (t.name != n->name) fields |= fieldFilename;
            }
            if (!localOnly && fields) {
                auto item = s->callModify(t, base, fields, std::nullopt);
                std::lock_guard lock(s->mu);
                if (auto p = s->node(parent)) p->children.erase(name);
                auto updated = s->upsert(*item);
                if (updated != n) s->rekey(n, item->itemIdentifier());
                n->parent = t.parent;
                n->name = item->filename();
                if (auto np = s->node(newParent)) np->children[n->name] = n->ino;
            } else {
                std::lock_guard lock(s->mu);
                if (auto p = s->node(parent)) p->children.erase(name);
                n->parent = t.parent;
                n->name = newName;
                if (auto np = s->node(newParent)) np->children[n->name] = n->ino;
                if (!n->pendingKey.empty()) {
                    if (auto it = s->pending.find(n->pendingKey); it != s->pending.end()) {
                        it->second->parent = t.parent;
                        it->second->name = newName;
                        s->savePending(*it->second);
                    }
                }
            }
            fuse_reply_err(req, 0);
        });
    }

    // Opens a file for the kernel: local contents when a write is pending, else the cached contents of
    // the current version, fetched whole when missing.
    std::unique_ptr<Handle> openFile(fuse_ino_t ino, int flags) {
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

    void markDirtyLocked(const std::string& key) {
        auto it = pending.find(key);
        if (it == pending.end()) return;
        if (!it->second->dirty) {
            it->second->dirty = true;
            savePending(*it->second);
        }
        it->second->nextAttempt = steady_clock::now() + opt.retryInitial;
    }

    void markDirty(const std::string& key) {
        std::lock_guard g(mu);
        markDirtyLocked(key);
    }

    // Sends the handle's pending write now when it is dirty.
    void flushHandle(Handle& h) {
        if (!h.writable || h.pendingKey.empty()) return;
        std::shared_ptr<Pending> p;
        {
            std::lock_guard g(mu);
            auto it = pending.find(h.pendingKey);
            if (it == pending.end() || !it->second->dirty) return;
            p = it->second;
        }
        sendPending(p);
    }

    void closeHandle(std::unique_ptr<Handle>& h, bool flush) {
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

    static void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        auto* s = self(req);
        guarded(req, [&] {
            auto h = s->openFile(ino, fi->flags);
            {
                std::lock_guard lock(s->mu);
                auto n = s->node(ino);
                fi->keep_cache = n && !h->writable && h->pendingKey.empty() && n->kernelCachedVersion &&
                                 *n->kernelCachedVersion == n->version;
                if (n && h->pendingKey.empty()) n->kernelCachedVersion = n->version;
                if (n && !h->pendingKey.empty()) n->kernelCachedVersion.reset();
            }
            s->track(h.get());
            fi->fh = reinterpret_cast<std::uint64_t>(h.release());
            fuse_reply_open(req, fi);
        });
    }

    static void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
        auto* s = self(req);
        guarded(req, [&] {
            if (badName(name)) throw std::system_error(EINVAL, std::generic_category());
            if (auto existing = s->child(parent, name)) {
                if (fi->flags & O_EXCL) throw std::system_error(EEXIST, std::generic_category());
                auto h = s->openFile(existing->ino, fi->flags | O_TRUNC);
                std::lock_guard lock(s->mu);
                auto e = s->entryOf(*existing);
                s->track(h.get());
                fi->fh = reinterpret_cast<std::uint64_t>(h.release());
                fuse_reply_create(req, &e, fi);
                return;
            }
            auto p = std::make_shared<Pending>();
            p->key = UUID::random().uuidString();
            p->create = true;
            p->name = name;
            p->dirty = true;
            auto data = s->pendingData(p->key);
            int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) throw std::system_error(errno, std::generic_category());
            auto h = std::make_unique<Handle>();
            h->fd = fd;
            h->writable = true;
            h->pendingKey = p->key;
            std::lock_guard lock(s->mu);
            auto parentNode = s->node(parent);
            if (!parentNode) {
                ::close(fd);
                throw std::system_error(ENOENT, std::generic_category());
            }
            p->parent = parentNode->id;
            p->nextAttempt = steady_clock::now() + s->opt.retryInitial;
            s->savePending(*p);
            s->pending[p->key] = p;
            auto n = s->addLocalNode(p->parent, name, p->key);
            h->ino = n->ino;
            s->writersByKey[p->key] += 1;
            auto e = s->entryOf(*n);
            s->track(h.get());
            fi->fh = reinterpret_cast<std::uint64_t>(h.release());
            fuse_reply_create(req, &e, fi);
        });
    }

    void track(Handle* h) {
        std::lock_guard hl(handleMu);
        openHandles.insert(h);
    }

    static void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
        auto* h = reinterpret_cast<Handle*>(fi->fh);
        fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
        buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        buf.buf[0].fd = h->fd;
        buf.buf[0].pos = off;
        fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
    }

    static void opWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
        auto* s = self(req);
        auto* h = reinterpret_cast<Handle*>(fi->fh);
        if (!h->writable) {
            fuse_reply_err(req, EBADF);
            return;
        }
        size_t done = 0;
        while (done < size) {
            auto n = ::pwrite(h->fd, data + done, size - done, off + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                fuse_reply_err(req, errno);
                return;
            }
            done += static_cast<size_t>(n);
        }
        s->markDirty(h->pendingKey);
        fuse_reply_write(req, done);
    }

    static void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        auto* s = self(req);
        auto* h = reinterpret_cast<Handle*>(fi->fh);
        guarded(req, [&] {
            s->flushHandle(*h);
            fuse_reply_err(req, 0);
        });
    }

    static void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
        auto* h = reinterpret_cast<Handle*>(fi->fh);
        fuse_reply_err(req, ::fsync(h->fd) == 0 ? 0 : errno);
    }

    static void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        auto* s = self(req);
        std::unique_ptr<Handle> h(reinterpret_cast<Handle*>(fi->fh));
        {
            std::lock_guard hl(s->handleMu);
            s->openHandles.erase(h.get());
        }
        s->closeHandle(h, false);
        fuse_reply_err(req, 0);
    }

    static void opStatfs(fuse_req_t req, fuse_ino_t) {
        struct statvfs st{};
        st.f_bsize = 65536;
        st.f_frsize = 65536;
        st.f_blocks = 1ull << 30;
        st.f_bfree = 1ull << 30;
        st.f_bavail = 1ull << 30;
        st.f_files = 1ull << 30;
        st.f_ffree = 1ull << 30;
        st.f_namemax = 255;
        fuse_reply_statfs(req, &st);
    }

    static void opRefuse(fuse_req_t req) { fuse_reply_err(req, EPERM); }
    static void opSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { opRefuse(req); }
    static void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { opRefuse(req); }
    static void opMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { opRefuse(req); }
    static void opForget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }

    static void opInit(void* userdata, fuse_conn_info* conn) {
        (void)userdata;
        if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
        if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
        conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
        // Every listing brings its entries' attributes (not only the first batch of it).
        if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
        conn->max_write = 1u << 20;
        conn->max_readahead = 1u << 20;
    }

    fuse_lowlevel_ops ops() {
        fuse_lowlevel_ops o{};
        o.init = opInit;
        o.lookup = opLookup;
        o.forget = opForget;
        o.getattr = opGetattr;
        o.setattr = opSetattr;
        o.opendir = opReaddirOpen;
        o.readdir = opReaddir;
        o.readdirplus = opReaddirPlus;
        o.releasedir = opReleasedir;
        o.mkdir = opMkdir;
        o.unlink = opUnlink;
        o.rmdir = opRmdir;
        o.rename = opRename;
        o.open = opOpen;
        o.create = opCreate;
        o.read = opRead;
        o.write = opWrite;
        o.flush = opFlush;
        o.fsync = opFsync;
        o.release = opRelease;
        o.statfs = opStatfs;
        o.symlink = opSymlink;
        o.link = opLink;
        o.mknod = opMknod;
        return o;
    }

    void mount() {
        fs::create_directories(opt.mountPoint);
        std::vector<std::string> args = {"quillmere-fileprovider", "-o",
                                         "fsname=quillmere,subtype=quillmere,auto_unmount,default_permissions"};
        if (opt.debug) args.push_back("-d");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        auto o = ops();
        session = fuse_session_new(&fargs, &o, sizeof o, this);
        fuse_opt_free_args(&fargs);
        if (!session) throw std::runtime_error("cannot start the FUSE session");
        if (fuse_session_mount(session, opt.mountPoint.c_str()) != 0) {
            fuse_session_destroy(session);
            session = nullptr;
            throw std::runtime_error("cannot mount at " + opt.mountPoint.string());
        }
    }

    void startThreads() {
        worker = std::thread([this] { workerLoop(); });
        startControlSocket();
    }

    int loop() {
        fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, 16);
        int rc = fuse_session_loop_mt(session, cfg);
        fuse_loop_cfg_destroy(cfg);
        return rc;
    }

    void teardown() {
        stopping = true;
        workCv.notify_all();
        if (controlFd >= 0) {
            ::shutdown(controlFd, SHUT_RDWR);
            ::close(controlFd);
            controlFd = -1;
        }
        if (controlThread.joinable()) controlThread.join();
        if (worker.joinable()) worker.join();
        if (session) {
            fuse_session_unmount(session);
            fuse_session_destroy(session);
            session = nullptr;
        }
        std::lock_guard hl(handleMu);
        for (auto* d : openDirs) delete d;
        openDirs.clear();
        for (auto* h : openHandles) {
            if (h->fd >= 0) ::close(h->fd);
            delete h;
        }
        openHandles.clear();
        if (opt.controlSocket) {
            std::error_code ec;
            fs::remove(*opt.controlSocket, ec);
        }
    }
};

FuseHost::FuseHost(Domain domain, std::shared_ptr<ReplicatedExtension> extension, FuseHostOptions options)
    : impl_(std::make_unique<Impl>(std::move(domain), std::move(extension), std::move(options))) {}

FuseHost::~FuseHost() {
    if (impl_->session) stop();
}

int FuseHost::run() {
    impl_->mount();
    if (!impl_->opt.foreground) fuse_daemonize(0);
    impl_->startThreads();
    int rc = impl_->loop();
    impl_->teardown();
    impl_->ext->invalidate();
    return rc == 0 ? 0 : 1;
}

void FuseHost::start() {
    impl_->mount();
    impl_->startThreads();
    impl_->loopThread = std::thread([this] { impl_->loop(); });
}

void FuseHost::stop() {
    if (!impl_->session) return;
    impl_->stopping = true;
    fuse_session_exit(impl_->session);
    // The loop is blocked reading the device; unmounting ends that read.
    lazyUnmount(impl_->opt.mountPoint);
    if (impl_->loopThread.joinable()) impl_->loopThread.join();
    impl_->teardown();
}

void FuseHost::signalEnumerator() { impl_->expireListings(); }

std::size_t FuseHost::pendingWriteCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pending.size();
}

void FuseHost::retryPendingNow() {
    std::vector<std::shared_ptr<Impl::Pending>> all;
    {
        std::lock_guard lock(impl_->mu);
        for (auto& [k, p] : impl_->pending) all.push_back(p);
    }
    for (auto& p : all) impl_->sendPending(p);
}

}  // namespace qm::fp
