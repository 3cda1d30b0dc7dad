#include "Platform/FileProvider/FuseHostImpl.hpp"

#include <nlohmann/json.hpp>
#include <fstream>

namespace qm::fp {
using namespace fusehost;

void FuseHost::Impl::savePending(const Pending& p) {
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

Bytes FuseHost::Impl::unhex(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

void FuseHost::Impl::loadPending() {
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

void FuseHost::Impl::dropPending(const std::string& key) {
    pending.erase(key);
    removePendingFiles(key);
}

// Removes the record and the working copy of a pending write that has left the table.
void FuseHost::Impl::removePendingFiles(const std::string& key) const {
    std::error_code ec;
    fs::remove(pendingRecord(key), ec);
    fs::remove(pendingData(key), ec);
}

// Sends one pending write. Returns true when it reached the server (or needs nothing more).
bool FuseHost::Impl::sendPending(const std::shared_ptr<Pending>& p) {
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
void FuseHost::Impl::keepAsConflictCopy(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n, bool remoteGone) {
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

void FuseHost::Impl::queueNotification(std::function<void()> f) {
    {
        std::lock_guard lock(workMu);
        notifications.push_back(std::move(f));
    }
    workCv.notify_all();
}

void FuseHost::Impl::workerLoop() {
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

bool FuseHost::Impl::openForWrite(const std::string& key) const {
    auto it = writersByKey.find(key);
    return it != writersByKey.end() && it->second > 0;
}

void FuseHost::Impl::retryAllNow() {
    std::lock_guard lock(mu);
    for (auto& [k, p] : pending) p->nextAttempt = steady_clock::now();
    workCv.notify_all();
}

// Waits until a write of the node that is being sent right now has finished, and keeps the
// node's pending write from being sent while the lock is held. A deletion or rename must not
// race a send: the send would land after it, under the old name, and bring the file back.
std::unique_lock<std::mutex> FuseHost::Impl::holdSends(const Node& n) {
    std::shared_ptr<Pending> p;
    {
        std::lock_guard lock(mu);
        if (auto it = pending.find(n.pendingKey); !n.pendingKey.empty() && it != pending.end()) p = it->second;
    }
    if (!p) return {};
    return std::unique_lock(p->sendMutex);
}

void FuseHost::Impl::markDirtyLocked(const std::string& key) {
    auto it = pending.find(key);
    if (it == pending.end()) return;
    if (!it->second->dirty) {
        it->second->dirty = true;
        savePending(*it->second);
    }
    it->second->nextAttempt = steady_clock::now() + opt.retryInitial;
}

void FuseHost::Impl::markDirty(const std::string& key) {
    std::lock_guard g(mu);
    markDirtyLocked(key);
}

// Sends the handle's pending write now when it is dirty.
void FuseHost::Impl::flushHandle(Handle& h) {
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

}  // namespace qm::fp
