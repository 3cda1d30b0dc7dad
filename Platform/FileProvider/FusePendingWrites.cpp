#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/FileMove.hpp"
#include "Platform/UserNotifications.hpp"

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <fstream>

namespace qm::fp::fusehost {

std::shared_ptr<Pending> FusePendingWrites::find(const Locked&, const std::string& key) const {
    auto it = writes_.find(key);
    return it == writes_.end() ? nullptr : it->second;
}

void FusePendingWrites::writerClosed(const Locked&, const std::string& key) {
    if (--writers_[key] <= 0) writers_.erase(key);
}

int FusePendingWrites::writers(const Locked&, const std::string& key) const {
    auto it = writers_.find(key);
    return it == writers_.end() ? 0 : it->second;
}

}  // namespace qm::fp::fusehost

namespace qm::fp {
using namespace fusehost;

void FuseHost::Impl::savePending(const Pending& p, bool sync) {
    nlohmann::json j = {{"create", p.create},
                        {"id", p.id},
                        {"parent", p.parent},
                        {"name", p.name},
                        {"baseVersion", hex(p.baseVersion.contentVersion)},
                        {"baseMetadataVersion", hex(p.baseVersion.metadataVersion)}};
    if (p.modified) j["modifiedNs"] = duration_cast<nanoseconds>(p.modified->time_since_epoch()).count();
    writeFileReplacing(pendingWrites.record(p.key), j.dump(), sync);
}

Bytes FuseHost::Impl::unhex(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

void FuseHost::Impl::loadPending() {
    std::set<std::string> recorded;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(pendingWrites.dir())) {
        files.push_back(entry.path());
        if (entry.path().extension() != ".json") continue;
        auto key = entry.path().stem().string();
        recorded.insert(key);
        try {
            std::ifstream in(entry.path());
            auto j = nlohmann::json::parse(in);
            if (!fs::exists(pendingWrites.data(key))) continue;
            if (fs::exists(pendingWrites.openMark(key))) {
                keepUnfinished(key, j.at("name").get<std::string>());
                continue;
            }
            auto p = std::make_shared<Pending>();
            p->key = key;
            p->create = j.at("create").get<bool>();
            p->id = j.at("id").get<std::string>();
            p->parent = j.at("parent").get<std::string>();
            p->name = j.at("name").get<std::string>();
            p->baseVersion.contentVersion = unhex(j.at("baseVersion").get<std::string>());
            p->baseVersion.metadataVersion = unhex(j.value("baseMetadataVersion", std::string()));
            if (j.contains("modifiedNs")) {
                p->modified = Date(duration_cast<Date::duration>(nanoseconds(j.at("modifiedNs").get<std::int64_t>())));
            }
            p->dirty = true;
            const TableLock table(nodeTable);
            pendingWrites.add(table, key, p);
            if (p->create) {
                nodeTable.addLocalNode(table, p->parent, p->name, key);
            } else {
                auto n = std::make_shared<Node>();
                n->ino = nodeTable.newIno(table);
                n->id = p->id;
                n->parent = p->parent;
                n->name = p->name;
                n->version = p->baseVersion;
                n->pendingKey = key;
                nodeTable.insert(table, n);
                nodeTable.attach(table, n);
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

void FuseHost::Impl::dropPending(const TableLock& table, const std::string& key) {
    if (auto found = pendingWrites.find(table, key)) abandonStream(table, *found);
    pendingWrites.erase(table, key);
    removePendingFiles(key);
}

// Removes the record and the working copy of a pending write that has left the table.
void FuseHost::Impl::removePendingFiles(const std::string& key) const {
    std::error_code ec;
    fs::remove(pendingWrites.record(key), ec);
    fs::remove(pendingWrites.data(key), ec);
    fs::remove(pendingWrites.openMark(key), ec);
}

ItemTemplate FuseHost::Impl::sendTemplate(const TableLock& table, Pending& p, std::shared_ptr<Node>& n) {
    if (auto found = nodeTable.byId(table, p.create ? "local:" + p.key : p.id)) n = found;
    if (n) {
        p.parent = n->parent;
        p.name = n->name;
    }
    ItemTemplate tmpl;
    tmpl.identifier = p.create ? ItemIdentifier() : p.id;
    tmpl.parent = p.parent;
    tmpl.name = p.name;
    tmpl.type = platform::UTType::forFilenameExtension(platform::UTType::pathExtension(p.name))
                    .value_or(platform::UTType::data());
    tmpl.modified = p.modified;
    return tmpl;
}

// Sends one pending write. Returns the errno value the program that wrote it should see: 0 when it
// landed, was kept for another attempt (the server cannot be reached) or became a conflict copy; the
// cause of a refusal the server will repeat, after which the write is set aside.
int FuseHost::Impl::sendPending(const std::shared_ptr<Pending>& p, bool mustLand) {
    std::lock_guard send(p->sendMutex);
    std::shared_ptr<Node> n;
    ItemTemplate tmpl;
    bool otherWriters;
    steady_clock::time_point started;
    struct Sending {
        Impl* self;
        Pending* p;
        ~Sending() {
            const TableLock table(self->nodeTable);
            p->sending = false;
        }
    };
    {
        const TableLock table(nodeTable);
        if (!pendingWrites.contains(table, p->key)) return 0;  // deleted meanwhile
        p->sending = true;
        started = now();
        tmpl = sendTemplate(table, *p, n);
        p->dirty = false;
        otherWriters = pendingWrites.writers(table, p->key) > 1;
    }
    Sending sendingGuard{this, p.get()};
    auto data = pendingWrites.data(p->key);
    // The extension reads the contents while we send. With another writer still open, a snapshot
    // keeps it from sending torn data; otherwise the working copy itself is sent.
    auto snapshot = data;
    std::error_code ec;
    ItemPtr item;
    try {
        if (otherWriters) {
            snapshot += ".sending";
            fs::copy_file(data, snapshot, fs::copy_options::overwrite_existing);
        }
        tmpl.size = static_cast<std::int64_t>(fs::file_size(snapshot));
        // An upload that followed the writes needs only its end; one that failed is sent whole.
        if (auto st = takeStream(p, tmpl, *tmpl.size, otherWriters)) item = finishStream(st, p->name, *tmpl.size);
        const ItemFields time = tmpl.modified ? fieldContentModificationDate : 0;
        if (!item && p->create) {
            item = callCreate(tmpl, fieldContents | fieldFilename | fieldParentItemIdentifier | time, snapshot);
        } else if (!item) {
            item = callModify(tmpl, p->baseVersion, fieldContents | time, snapshot);
        }
    } catch (...) {
        if (snapshot != data) fs::remove(snapshot, ec);
        return sendFailed(p, n, std::current_exception(), mustLand, started);
    }
    if (snapshot != data) fs::remove(snapshot, ec);
    serverAnswered();
    return landed(p, n, item);
}

int FuseHost::Impl::landed(const std::shared_ptr<Pending>& p, std::shared_ptr<Node> n, const ItemPtr& item) {
    auto data = pendingWrites.data(p->key);
    std::error_code ec;
    bool keep;
    {
        const TableLock table(nodeTable);
        if (n && p->create) nodeTable.rekey(table, n, item->itemIdentifier());
        auto updated = upsert(table, *item);
        n = updated;
        p->create = false;
        p->id = item->itemIdentifier();
        p->baseVersion = item->itemVersion();
        p->attempts = 0;
        p->failingSince.reset();
        p->serverAway = false;
        p->serverFailures = 0;
        p->told = false;
        toldKept.clear();  // the server takes writes again: a later refusal is told again
        // Still open (a close of one of several descriptors) or written again while sending: the
        // working copy stays the file's pending write, based on what was sent. It is sent again when
        // written to, and goes into the content cache at the last close. Its record on disk says what
        // is still to send: nothing, unless it was written again.
        keep = p->dirty || pendingWrites.openForWrite(table, p->key);
        if (keep) {
            updated->pendingKey = p->key;
        } else {
            updated->pendingKey.clear();
            updated->kernelCachedVersion.reset();
            pendingWrites.erase(table, p->key);
        }
    }
    try {
        if (keep && p->dirty) {
            savePending(*p);
        } else if (keep) {
            fs::remove(pendingWrites.record(p->key), ec);
        } else {
            auto lock = nodeTable.contentLock(n->ino);
            std::lock_guard content(*lock);
            cache.store(p->id, p->baseVersion, data);
            removePendingFiles(p->key);
        }
    } catch (...) {
        // It is on the server; only the local copy of it could not be kept.
        if (!keep) removePendingFiles(p->key);
        log().notice("Sent " + p->name + " but could not keep its local copy: " + describe(std::current_exception()));
    }
    return 0;
}

int FuseHost::Impl::sendFailed(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n,
                               const std::exception_ptr& err, bool mustLand, steady_clock::time_point started) {
    auto code = fileProviderErrorCode(err);
    int errnum = errnoForError(err);
    if (code == ErrorCode::syncAnchorExpired || code == ErrorCode::filenameCollision) {
        // An earlier send of ours may have landed without our hearing of it (the connection was lost
        // before the answer came): what the server holds then is exactly what we would send.
        if (auto item = alreadyOnTheServer(p, n)) return landed(p, n, item);
    }
    if (code == ErrorCode::syncAnchorExpired || code == ErrorCode::filenameCollision ||
        (code == ErrorCode::noSuchItem && !p->create)) {
        keepAsConflictCopy(p, n, code == ErrorCode::noSuchItem);
        return 0;
    }
    // A refusal the server will repeat: the write is set aside, or, when that fails, kept here.
    const int refused = isPermanentRefusal(errnum) ? errnum : 0;
    if (refused && setAside(p, n, err)) return refused;
    // The server refused the sign-in or holds a lock: the write waits until it takes it.
    tellKept(p->name, errnum);
    int attempts;
    bool tell = false;
    std::string name;
    ItemIdentifier id;
    {
        const TableLock table(nodeTable);
        const auto at = now();
        p->dirty = true;
        p->attempts += 1;
        attempts = p->attempts;
        if (!p->failingSince) p->failingSince = started;
        p->serverAway = isServerAway(errnum);
        if (p->serverAway) awaitingServer = true;
        if (!p->serverAway) p->serverFailures += 1;
        // Tries are spaced from start to start: one that took long to fail (a server that does not
        // answer) is followed by the next after the pause less the time it took.
        p->nextAttempt = started + retryPause(started - *p->failingSince);
        // A write the server itself keeps failing is told of once: at its third failure, or once it
        // has been failing for ten minutes.
        if (!p->serverAway && !p->told && errnum != EKEYREJECTED && errnum != EROFS &&
            (p->serverFailures >= 3 || at - *p->failingSince >= minutes(10))) {
            p->told = tell = true;
        }
        name = p->name;
        id = n ? n->id : ItemIdentifier();
    }
    auto text = "Could not send " + name + " (kept, will retry): " + describe(err);
    if (attempts == 1) {
        log().error(text);
    } else {
        log().notice(text + " (attempt " + std::to_string(attempts) + ")");
    }
    if (tell) {
        auto shown = id.empty() ? std::string() : visiblePath(id);
        tellFailing(shown.empty() ? name : shown, describe(err));
    }
    return refused ? refused : mustLand ? errnum : 0;
}

// Tells the user once per mount and cause (until a write lands again) that writes wait because the
// server refused the sign-in, or holds a lock on a file.
void FuseHost::Impl::tellKept(const std::string& name, int error) {
    std::string body;
    if (error == EKEYREJECTED) {
        body = domain.displayName +
               ": the server refused the sign-in; your changes are kept and will be sent once it accepts it";
    } else if (error == EROFS) {
        body = domain.displayName + ": " + name +
               " is locked on the server; your changes are kept and will be sent once the lock is released";
    } else {
        return;
    }
    {
        const TableLock table(nodeTable);
        if (!toldKept.insert(error).second) return;
    }
    log().error(body);
    opt.notify("Changes kept", body);
}

milliseconds FuseHost::Impl::retryPause(steady_clock::duration failing) const {
    auto pause = std::max(duration_cast<milliseconds>(failing), opt.retryInitial);
    return std::min(pause, opt.retryMax);
}

void FuseHost::Impl::serverAnswered() {
    if (!awaitingServer.exchange(false)) return;
    {
        const TableLock table(nodeTable);
        const auto at = now();
        for (auto& [key, p] : pendingWrites.all(table)) {
            if (p->serverAway && p->dirty) p->nextAttempt = at;
        }
    }
    workCv.notify_all();
}

void FuseHost::Impl::tellFailing(const std::string& file, const std::string& answer) {
    log().error("The server keeps failing the send of " + file + "; the user is told: " + answer);
    opt.notify("Changes not sent yet", domain.displayName + ": " + file + " could not be sent. The server answered: " +
                                          answer + ". The change is kept and will be sent again.");
}

ItemPtr FuseHost::Impl::alreadyOnTheServer(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n) {
    try {
        ItemIdentifier id = p->id;
        if (p->create) {
            // The item now under the name: read the folder again to learn its identifier.
            fuse_ino_t parentIno = 0;
            {
                const TableLock table(nodeTable);
                parentIno = nodeTable.inoOf(table, p->parent).value_or(0);
            }
            if (!parentIno) return nullptr;
            ensureListed(parentIno, true);
            const TableLock table(nodeTable);
            auto parent = nodeTable.node(table, parentIno);
            if (!parent || !parent->children.count(p->name)) return nullptr;
            auto there = nodeTable.node(table, parent->children[p->name]);
            if (!there || there == n || there->localOnly || there->dir) return nullptr;
            id = there->id;
        }
        std::error_code ec;
        auto size = static_cast<std::int64_t>(fs::file_size(pendingWrites.data(p->key), ec));
        auto [url, item] = callFetch(id, size);
        bool same = sameContents(url, pendingWrites.data(p->key));
        fs::remove(url, ec);
        if (!same) return nullptr;
        log().notice("The server already holds what was to be sent of " + p->name + " (an earlier send landed)");
        return item;
    } catch (...) {
        return nullptr;
    }
}

// The server refused the write for good: the local contents move to "refused" in the domain's local
// data (never over another file there) and the item shows what the server has. When they cannot be
// moved there, nothing changes: the write stays pending (false).
bool FuseHost::Impl::setAside(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n,
                              const std::exception_ptr& err) {
    std::error_code ec;
    fs::path kept;
    auto dir = opt.dataDirectory / "refused";
    int moved = moveAside(p->key, p->name, dir, kept);
    if (moved != 0) {
        log().error("The server refused " + p->name + ": " + describe(err) +
                    "; what was written cannot be set aside (" + std::strerror(moved) + ") and stays to be sent");
        return false;
    }
    {
        const TableLock table(nodeTable);
        pendingWrites.erase(table, p->key);
        if (n && n->pendingKey == p->key) {
            n->pendingKey.clear();
            n->refreshedAt = {};
            n->kernelCachedVersion.reset();
            if (n->localOnly) {
                if (auto parent = nodeTable.byId(table, n->parent)) parent->children.erase(n->name);
                nodeTable.ids(table).erase(n->id);
                n->id = "refused:" + n->id;
                std::string gone = n->name;
                fuse_ino_t parentIno = nodeTable.inoOf(table, n->parent).value_or(0);
                queueNotification([this, parentIno, gone] {
                    if (session && parentIno)
                        fuse_lowlevel_notify_inval_entry(session, parentIno, gone.c_str(), gone.size());
                });
            } else {
                fuse_ino_t ino = n->ino;
                queueNotification([this, ino] {
                    if (session) fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
                });
            }
        }
    }
    // Its new name is on the disk before the record that held it goes.
    if (int failed = platform::syncFolder(dir))
        log().error("Cannot sync " + dir.string() + ": " + std::strerror(failed));
    removePendingFiles(p->key);
    log().error("The server refused " + p->name + ": " + describe(err) + "; it is not sent again. " +
                "What was written is kept in " + kept.string());
    return true;
}

int FuseHost::Impl::moveAside(const std::string& key, const std::string& name, const fs::path& dir,
                              fs::path& kept) const {
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto dot = name.rfind('.');
    auto stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    auto extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    int moved = -1;
    for (int i = 1; i < 10000 && moved != 0; ++i) {
        kept = dir / (i == 1 ? name : stem + " (" + std::to_string(i) + ")" + extension);
        moved = platform::moveItemNoReplace(pendingWrites.data(key), kept);
        if (moved != 0 && moved != EEXIST) break;
    }
    return moved;
}

// The process ended while a program was changing the file: what the working copy holds is no version
// of it (a copy cut short, an edit half written), so it never goes under the file's name. The server
// keeps its file; the bytes stay in the mount's local data.
void FuseHost::Impl::keepUnfinished(const std::string& key, const std::string& name) {
    std::error_code ec;
    if (fs::file_size(pendingWrites.data(key), ec) == 0 && !ec) {
        removePendingFiles(key);
        log().notice("A write of " + name + " was cut short by the end of the folder's process before anything was "
                     "written; it is not sent");
        return;
    }
    fs::path kept;
    int moved = moveAside(key, name, opt.dataDirectory / "unfinished", kept);
    if (moved == 0) {
        removePendingFiles(key);
        log().error("A write of " + name + " was cut short by the end of the folder's process; it is not sent and "
                    "the server keeps its file. What was written is kept in " + kept.string());
    } else {
        // Left where it is, with its record: the next start tries again.
        log().error("A write of " + name +
                    " was cut short by the end of the folder's process; it is not sent. What "
                    "was written is in " +
                    pendingWrites.data(key).string() + " (" + std::strerror(moved) + ")");
    }
}

// The server's item changed (or vanished) since the local edit began: the local contents become a
// new file beside it, under the conflict-copy name (or the same name when the remote one is gone).
void FuseHost::Impl::keepAsConflictCopy(const std::shared_ptr<Pending>& p, const std::shared_ptr<Node>& n,
                                        bool remoteGone) {
    fuse_ino_t parentIno = 0;
    {
        const TableLock table(nodeTable);
        parentIno = nodeTable.inoOf(table, p->parent).value_or(0);
    }
    // The copy's name is one the folder does not hold now: its listing is read again first (a
    // creation's was, just before).
    if (!remoteGone && !p->create && parentIno) {
        try {
            ensureListed(parentIno, true);
        } catch (...) {
        }
    }
    std::string ownName = p->name;
    {
        const TableLock table(nodeTable);
        std::optional<std::string> chosen = p->name;
        if (!remoteGone) {
            auto parent = nodeTable.node(table, parentIno);
            chosen = opt.conflictCopies.name(p->name, [&](const std::string& candidate) {
                return parent && parent->children.count(candidate) > 0;
            });
        }
        if (!chosen) {
            // Every name for a copy is taken: the write stays as it is and is tried again later.
            log().error("Cannot keep the local version of " + p->name +
                        " beside the server's: every name for a copy is taken");
            p->dirty = true;
            p->nextAttempt = now() + opt.retryMax;
            return;
        }
        std::string newName = *chosen;
        if (n) n->pendingKey.clear();
        if (n && !p->create) n->refreshedAt = {};
        if (n && p->create) {
            // The local-only node keeps its inode under its new name.
            if (auto parent = nodeTable.byId(table, n->parent)) {
                parent->children.erase(n->name);
                parent->children[newName] = n->ino;
            }
            n->name = newName;
            n->pendingKey = p->key;
        } else {
            nodeTable.addLocalNode(table, p->parent, newName, p->key);
        }
        if (auto parent = nodeTable.byId(table, p->parent)) parent->listedAt = {};
        log().notice("Kept the local version of " + p->name + " as " + newName + " because the server's copy changed");
        p->create = true;
        p->id.clear();
        p->name = newName;
        p->dirty = true;
        p->attempts = 0;
        p->failingSince.reset();
        p->serverAway = false;
        p->serverFailures = 0;
        p->told = false;
        p->nextAttempt = now();
    }
    try {
        savePending(*p);
    } catch (...) {
        log().error("Cannot record the conflict copy " + p->name + ": " + describe(std::current_exception()));
    }
    if (!remoteGone && opt.conflictCopies.kept) opt.conflictCopies.kept(domain, ownName);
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
        pruneTable();
        streams.joinRetired(false);
        listRootWhileUnknown();
        try {
            sendDue();
        } catch (...) {
            log().error("Sending waiting writes failed: " + describe(std::current_exception()));
        }
    }
}

void FuseHost::Impl::listRootWhileUnknown() {
    {
        const TableLock table(nodeTable);
        auto root = nodeTable.node(table, FUSE_ROOT_ID);
        if (!root || root->listed || now() < nextRootListing) return;
    }
    try {
        ensureListed(FUSE_ROOT_ID);
        // This listing stands in while the server is away; a program's first look reads a fresh one.
        const TableLock table(nodeTable);
        if (auto root = nodeTable.node(table, FUSE_ROOT_ID)) root->listedAt = {};
    } catch (...) {
        const TableLock table(nodeTable);
        const auto at = now();
        if (!rootFailingSince) {
            rootFailingSince = at;
            log().notice("Cannot list the folder's root yet: " + describe(std::current_exception()));
        }
        nextRootListing = at + retryPause(at - *rootFailingSince);
    }
}

void FuseHost::Impl::sendDue() {
    {
        std::vector<std::shared_ptr<Pending>> due;
        {
            const TableLock table(nodeTable);
            const auto at = now();
            for (auto& [key, p] : pendingWrites.all(table)) {
                if (p->dirty && p->nextAttempt <= at && !pendingWrites.openForWrite(table, key)) due.push_back(p);
            }
        }
        for (auto& p : due) {
            if (stopping) break;
            sendPending(p);
        }
    }
}

void FuseHost::Impl::retryAllNow() {
    const TableLock table(nodeTable);
    for (auto& [k, p] : pendingWrites.all(table)) p->nextAttempt = now();
    workCv.notify_all();
}

// Waits until a write of the node that is being sent right now has finished, and keeps the
// node's pending write from being sent while the lock is held. A deletion or rename must not
// race a send: the send would land after it, under the old name, and bring the file back.
std::unique_lock<std::mutex> FuseHost::Impl::holdSends(const Node& n) {
    std::shared_ptr<Pending> p;
    {
        const TableLock table(nodeTable);
        if (auto found = pendingWrites.find(table, n.pendingKey); !n.pendingKey.empty() && found) p = found;
    }
    if (!p) return {};
    return std::unique_lock(p->sendMutex);
}

// Notes that the working copy changed (`written`: by a write or a truncation, not only by opening
// it); the record is written when it turns dirty, outside the table's lock.
void FuseHost::Impl::markDirty(const std::string& key, bool written) {
    std::shared_ptr<Pending> record;
    {
        const TableLock table(nodeTable);
        auto found = pendingWrites.find(table, key);
        if (!found) return;
        if (!found->dirty || (written && found->modified)) record = found;
        found->dirty = true;
        found->written = found->written || written;
        // Written after a program set its time: the time is that of the write, as on a local disk.
        if (written) found->modified.reset();
        found->nextAttempt = now() + opt.retryInitial;
    }
    if (record) savePending(*record);
}

// The mark is an empty file beside the record: making it takes no room on a full disk, and removing
// it never fails for want of room.
void FuseHost::Impl::markUnfinished(const std::string& key) {
    int fd = ::open(pendingWrites.openMark(key).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        log().error("Cannot mark the write of " + key + " as under way: " + std::strerror(errno));
        return;
    }
    ::close(fd);
}

void FuseHost::Impl::beginChange(const std::string& key) {
    {
        const TableLock table(nodeTable);
        auto found = pendingWrites.find(table, key);
        if (!found || found->unfinished) return;
        found->unfinished = true;
    }
    markUnfinished(key);
}

void FuseHost::Impl::endChange(const std::string& key) {
    {
        const TableLock table(nodeTable);
        auto found = pendingWrites.find(table, key);
        if (!found || !found->unfinished || pendingWrites.writers(table, key) > 1) {
            return;
        }
        found->unfinished = false;
    }
    std::error_code ec;
    fs::remove(pendingWrites.openMark(key), ec);
}

// Sends the handle's pending write now when it is dirty, and gives the program the server's refusal.
// A file created and not written yet sends nothing (a shell redirection closes a duplicate of the
// descriptor before it writes); its last close sends it.
int FuseHost::Impl::flushHandle(Handle& h, bool mustLand) {
    if (!h.writable || h.pendingKey.empty()) return 0;
    endChange(h.pendingKey);
    std::shared_ptr<Pending> p;
    bool send;
    {
        const TableLock table(nodeTable);
        auto found = pendingWrites.find(table, h.pendingKey);
        if (!found || (!found->dirty && !found->create)) return 0;
        p = found;
        send = p->dirty && p->written;
    }
    const int sent = send ? sendPending(p, mustLand) : 0;
    // What is still to be sent is on the disk before the program hears that its write is done.
    const int kept = keepDurably(p, h.fd);
    return sent ? sent : kept;
}

// The working copy, the record and their folder on the disk, while the write is still to be sent;
// no send runs meanwhile (a landing one removes the record). 0, or the errno value of the failure.
int FuseHost::Impl::keepDurably(const std::shared_ptr<Pending>& p, int fd) {
    std::lock_guard send(p->sendMutex);
    {
        const TableLock table(nodeTable);
        if (!pendingWrites.contains(table, p->key) || (!p->dirty && !p->create)) return 0;
    }
    try {
        if (fd >= 0 && ::fsync(fd) != 0) throw std::system_error(errno, std::generic_category());
        savePending(*p, true);
        return 0;
    } catch (...) {
        log().error("Cannot make the unsent write of " + p->name + " durable: " + describe(std::current_exception()));
        int err = errnoForError(std::current_exception());
        return err ? err : EIO;
    }
}

}  // namespace qm::fp

namespace qm::fp {
using namespace fusehost;

std::shared_ptr<FuseHost::Impl::Node> FuseHost::Impl::setModificationTime(fuse_ino_t ino, Date time) {
    std::shared_ptr<Node> n;
    {
        const TableLock table(nodeTable);
        n = nodeTable.node(table, ino);
        if (!n) throw std::system_error(ENOENT, std::generic_category());
        // The mount's root is no item of the server's: its time lives here only.
        if (ino == FUSE_ROOT_ID) {
            n->modified = time;
            return n;
        }
    }
    // No send of the file starts or lands meanwhile: the time goes either with the unsent write or
    // to the server by itself, never between the two.
    auto sendLock = holdSends(*n);
    std::shared_ptr<Pending> unsent;
    ItemTemplate t;
    ItemVersion base;
    {
        const TableLock table(nodeTable);
        if (auto found = pendingWrites.find(table, n->pendingKey);
            !n->pendingKey.empty() && found && (found->dirty || found->create)) {
            unsent = found;
            unsent->modified = time;
            if (!unsent->dirty) {
                unsent->dirty = true;
                unsent->nextAttempt = now();
            }
            n->modified = time;
        } else {
            t.identifier = n->id;
            t.parent = n->parent;
            t.name = n->name;
            t.type = n->dir ? platform::UTType::folder()
                            : platform::UTType::forFilenameExtension(platform::UTType::pathExtension(n->name))
                                  .value_or(platform::UTType::data());
            t.modified = time;
            base = n->version;
        }
    }
    if (unsent) {
        savePending(*unsent);
        workCv.notify_all();
        return n;
    }
    auto item = callModify(t, base, fieldContentModificationDate, std::nullopt);
    // The contents did not change, whatever version the server gives the item now.
    if (!n->dir) {
        // A download still under way first, so that its contents land under the new version either way.
        downloads.retag(n->id, base, item->itemVersion());
        cache.retag(n->id, base, item->itemVersion());
    }
    const TableLock table(nodeTable);
    if (n->kernelCachedVersion && *n->kernelCachedVersion == base) n->kernelCachedVersion = item->itemVersion();
    return upsert(table, *item);
}

}  // namespace qm::fp
