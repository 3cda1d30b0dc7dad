/*
 * Keeps a remote file tree in one map from path text to node, so that tests can run the adapter
 * contract without a server. The put and read helpers touch the map directly and work without a
 * connection, while the operations from enumerate to stat lock the mutex, count the call and only
 * then require a connection, so refused calls are counted too. Writes stamp nodes with fresh
 * entity tags, which uploads compare to detect conflicts. Queued changes are separate from the
 * tree: editing a node announces nothing to watch().
 */
#include "fileprovider/FakeAdapter.hpp"

#include "Platform/TempFile.hpp"

#include <fstream>
#include <sstream>

namespace qm::test {

namespace {
std::string key(const QMPath& p) { return p.description(); }
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw QMAdapterError::localIOError("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

// The root has to exist from the start, because upload, mkdir and move look up the parent node
// before adding anything below it. Its tag has no quotes, so it can't equal one made by newEtag().
FakeAdapter::FakeAdapter() { nodes_["/"] = Node{true, "", "root", std::chrono::system_clock::now()}; }

// The counter is raised before use, giving "e1", then "e2", with the quotes as part of the tag. No
// tag is handed out twice, so rewriting a file with equal contents still changes its version. The
// caller holds mutex_.
std::string FakeAdapter::newEtag() { return "\"e" + std::to_string(++etagCounter_) + "\""; }

void FakeAdapter::putFile(const std::string& path, const std::string& contents) {
    std::lock_guard lock(mutex_);
    // Replaces whatever node was there and checks no parent, so a test can place /a/b without /a.
    nodes_[QMPath::fromString(path).description()] = Node{false, contents, newEtag(), std::chrono::system_clock::now()};
}
void FakeAdapter::putDirectory(const std::string& path) {
    std::lock_guard lock(mutex_);
    nodes_[QMPath::fromString(path).description()] = Node{true, "", newEtag(), std::chrono::system_clock::now()};
}
bool FakeAdapter::exists(const std::string& path) {
    std::lock_guard lock(mutex_);
    return nodes_.count(QMPath::fromString(path).description()) > 0;
}
std::string FakeAdapter::contents(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A missing path throws std::out_of_range from at(), not an adapter error.
    return nodes_.at(QMPath::fromString(path).description()).contents;
}
std::optional<std::string> FakeAdapter::etag(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(QMPath::fromString(path).description());
    if (it == nodes_.end()) return std::nullopt;
    return it->second.etag;
}
void FakeAdapter::queueChange(QMChange change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(change));
}
void FakeAdapter::failChangeStream(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    streamError_ = error;
}
int FakeAdapter::calls(const std::string& op) {
    std::lock_guard lock(mutex_);
    // Asking for an operation that was never called inserts a zero and returns it.
    return calls_[op];
}
int FakeAdapter::totalRemoteCalls() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [op, c] : calls_) {
        // Connection handling is left out: one connect, two stats and one upload give 3.
        if (op != "connect" && op != "disconnect") n += c;
    }
    return n;
}

void FakeAdapter::count(const std::string& op) { ++calls_[op]; }
void FakeAdapter::requireConnected() {
    if (!connected_) throw QMAdapterError::notConnected();
}

void FakeAdapter::connect() {
    std::lock_guard lock(mutex_);
    count("connect");
    connected_ = true;
}
void FakeAdapter::disconnect() noexcept {
    std::lock_guard lock(mutex_);
    ++calls_["disconnect"];
    connected_ = false;
}

// Expects mutex_ to be held already. The mutex is not recursive, so locking here would deadlock
// the operations that call this. The key must be in the map, otherwise at() throws.
QMItemMetadata FakeAdapter::metadata(const std::string& k) {
    const Node& n = nodes_.at(k);
    QMItemMetadata m;
    m.path = QMPath::fromString(k);
    m.name = m.path.name();
    m.isDirectory = n.isDirectory;
    m.size = static_cast<std::int64_t>(n.contents.size());
    m.modifiedAt = n.modified;
    m.version = QMVersion{n.etag, n.modified};
    return m;
}

QMEnumeration FakeAdapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    std::lock_guard lock(mutex_);
    count("enumerate");
    requireConnected();
    auto it = nodes_.find(key(path));
    if (it == nodes_.end()) throw QMAdapterError::serverError(404, "not found");
    if (!it->second.isDirectory) throw QMAdapterError::serverError(400, "not a folder");
    std::vector<QMItemMetadata> items;
    for (auto& [k, n] : nodes_) {
        const QMPath p = QMPath::fromString(k);
        // Comparing parents keeps direct children only: listing /a yields /a/b but not /a/b/c. The
        // root is skipped before its parent is asked for. The map is sorted by key, so an
        // unchanged tree lists in the same order for each page.
        if (!p.isRoot() && p.parent() == path) items.push_back(metadata(k));
    }
    return QMEnumeration::page(items, cursor, pageSize);
}

QMFetchResult FakeAdapter::fetch(const QMPath& path, const std::optional<ByteRange>&) {
    std::lock_guard lock(mutex_);
    count("fetch");
    requireConnected();
    auto it = nodes_.find(key(path));
    if (it == nodes_.end()) throw QMAdapterError::serverError(404, "not found");
    auto file = platform::makeTemporaryFile();
    // The range is ignored and the full contents are written. The stream is a temporary that
    // closes at the end of this statement, so the data is flushed before the path is returned.
    std::ofstream(file, std::ios::binary) << it->second.contents;
    return QMFetchResult{file, metadata(key(path)).version};
}

QMPutResult FakeAdapter::upload(const QMPath& path, const std::filesystem::path& contents,
                                const std::optional<QMVersion>& modifyVersion) {
    std::lock_guard lock(mutex_);
    count("upload");
    requireConnected();
    if (!nodes_.count(key(path.parent()))) throw QMAdapterError::serverError(404, "no parent");
    auto it = nodes_.find(key(path));
    // A conflict needs an expected tag and an existing node. If the node carries "e2" and the
    // caller expects "e1", the error reports the version with "e2". With no node at the path, the
    // upload creates the file whatever version was named.
    if (checksVersions && modifyVersion && modifyVersion->etag && it != nodes_.end() &&
        it->second.etag != *modifyVersion->etag) {
        throw QMAdapterError::conflict(path, metadata(key(path)).version);
    }
    // The right side is evaluated before the map is indexed, so an unreadable local file throws
    // without leaving an empty node or using up a tag.
    nodes_[key(path)] = Node{false, slurp(contents), newEtag(), std::chrono::system_clock::now()};
    return QMPutResult{metadata(key(path)).version};
}

void FakeAdapter::deleteItem(const QMPath& path, const std::optional<QMVersion>&) {
    std::lock_guard lock(mutex_);
    count("delete");
    requireConnected();
    const std::string k = key(path);
    if (!nodes_.count(k)) throw QMAdapterError::serverError(404, "not found");
    // The trailing slash limits the match to descendants: deleting /a removes /a/b but leaves /ab.
    const std::string prefix = k + "/";
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->first == k || it->first.rfind(prefix, 0) == 0) {
            // erase() returns the next iterator, because the erased one is no longer valid.
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
}

void FakeAdapter::move(const QMPath& from, const QMPath& to) {
    std::lock_guard lock(mutex_);
    count("move");
    requireConnected();
    const std::string f = key(from), t = key(to);
    if (!nodes_.count(f)) throw QMAdapterError::serverError(404, "not found");
    // Moving an item onto itself succeeds without change. This must precede the target check,
    // which would otherwise report the item as its own obstacle.
    if (f == t) return;
    if (nodes_.count(t)) throw QMAdapterError::serverError(412, "target exists");
    if (!nodes_.count(key(to.parent()))) throw QMAdapterError::serverError(409, "no parent");
    std::map<std::string, Node> moved;
    const std::string prefix = f + "/";
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->first == f || it->first.rfind(prefix, 0) == 0) {
            // Only the leading path is exchanged: moving /a to /b turns /a/x into /b plus /x.
            // Nodes are copied whole, so tags and times survive the move. They are collected aside
            // so that the loop doesn't meet renamed entries.
            moved[t + it->first.substr(f.size())] = it->second;
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
    nodes_.insert(moved.begin(), moved.end());
}

void FakeAdapter::mkdir(const QMPath& path) {
    std::lock_guard lock(mutex_);
    count("mkdir");
    requireConnected();
    // The existing node is checked before the parent, so making the root again reports 405.
    if (nodes_.count(key(path))) throw QMAdapterError::serverError(405, "exists");
    if (!nodes_.count(key(path.parent()))) throw QMAdapterError::serverError(409, "no parent");
    nodes_[key(path)] = Node{true, "", newEtag(), std::chrono::system_clock::now()};
}

QMItemMetadata FakeAdapter::stat(const QMPath& path) {
    std::lock_guard lock(mutex_);
    count("stat");
    requireConnected();
    if (!nodes_.count(key(path))) throw QMAdapterError::serverError(404, "not found");
    return metadata(key(path));
}

AsyncStream<QMChange> FakeAdapter::watch() const {
    std::lock_guard lock(mutex_);
    AsyncStream<QMChange> stream;
    // Copies the queue without emptying it, so a later stream repeats these changes. A change
    // queued after this call reaches only streams opened later.
    for (const auto& c : changes_) stream.yield(c);
    stream.finish(streamError_);
    return stream;
}

}  // namespace qm::test
