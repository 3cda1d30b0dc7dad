#include "QuillmereCore/FileProviderIdentityStore.hpp"

#include "Platform/SQLite.hpp"
#include "Platform/UUID.hpp"
#include "QuillmereCore/StorageRoot.hpp"

#include <filesystem>
#include <string_view>
#include <unordered_map>

namespace qm {
namespace {

constexpr const char* kCreateIdentity =
    "CREATE TABLE IF NOT EXISTS fp_identity ("
    "domain TEXT NOT NULL, "
    "identifier TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "PRIMARY KEY (domain, identifier), "
    "UNIQUE (domain, path))";

constexpr const char* kSelectIdentifier = "SELECT identifier FROM fp_identity WHERE domain = ? AND path = ?";
constexpr const char* kSelectPath = "SELECT path FROM fp_identity WHERE domain = ? AND identifier = ?";
constexpr const char* kInsertIdentifier =
    "INSERT INTO fp_identity (domain, identifier, path) VALUES (?, ?, ?) ON CONFLICT(domain, path) DO NOTHING";

std::optional<std::string> selectOne(sql::Database& db, const char* query, const std::string& a,
                                     const std::string& b) {
    return db.withStatement(query, [&](sql::Statement& st) -> std::optional<std::string> {
        st.bindAll(a, b);
        if (st.step()) return st.columnText(0);
        return std::nullopt;
    });
}

// The text every path strictly below `path` begins with.
std::string childPrefix(const std::string& path) {
    return (!path.empty() && path.back() == '/') ? path : path + "/";
}

}  // namespace

FileProviderIdentityStore::FileProviderIdentityStore() = default;
FileProviderIdentityStore::~FileProviderIdentityStore() = default;

FileProviderIdentityStore& FileProviderIdentityStore::shared() {
    static FileProviderIdentityStore* store = new FileProviderIdentityStore();
    return *store;
}

std::unique_ptr<FileProviderIdentityStore> FileProviderIdentityStore::makeForTesting() {
    auto store = std::make_unique<FileProviderIdentityStore>();
    auto db = sql::Database::openInMemory();
    db->exec(kCreateIdentity);
    store->db_ = std::move(db);
    return store;
}

std::unique_ptr<FileProviderIdentityStore> FileProviderIdentityStore::makeUnopenedForTesting() {
    return std::make_unique<FileProviderIdentityStore>();
}

void FileProviderIdentityStore::open() {
    std::lock_guard lock(mutex_);
    if (db_) return;
    auto dir = quillmereDatabaseDirectory();
    std::filesystem::create_directories(dir);
    auto db = sql::Database::open(dir / "quillmere.db");
    // A listing asks for thousands of identifiers at once: write-ahead logging with syncs at
    // checkpoints keeps each new identifier from costing a journal file and a disk sync.
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=NORMAL");
    // Look-ups of a listing walk the path index in order: a 256 KiB page cache serves them as well
    // as the default 2 MiB would, and the pages stay in the system's file cache anyway.
    db->exec("PRAGMA cache_size=-256");
    db->transaction([&] { db->exec(kCreateIdentity); });
    db_ = std::move(db);
}

sql::Database& FileProviderIdentityStore::requireOpen() {
    if (!db_) throw FileProviderIdentityError::notOpen();
    return *db_;
}

std::string FileProviderIdentityStore::identifier(const std::string& path, const std::string& domain) {
    return identifiers({path}, domain).front();
}

std::vector<std::string> FileProviderIdentityStore::identifiers(const std::vector<std::string>& paths,
                                                                const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    // A page names the same parent for all its items: every distinct path is looked up once, and the
    // look-ups share one read of the database (a statement on its own takes and drops the file's
    // locks each time).
    auto lookUp = [&](std::string_view path) { return selectOne(db, kSelectIdentifier, domain, std::string(path)); };
    std::unordered_map<std::string_view, std::string> found;
    std::vector<std::string_view> missing;
    db.snapshot([&] {
        for (const auto& p : paths) {
            auto [it, first] = found.try_emplace(p);
            if (!first) continue;
            if (auto existing = lookUp(p))
                it->second = std::move(*existing);
            else
                missing.push_back(p);
        }
    });
    if (!missing.empty()) {
        db.transaction([&] {
            auto fresh = UUID::random(missing.size());
            for (std::size_t i = 0; i < missing.size(); ++i) {
                auto p = missing[i];
                auto issued = fresh[i].uuidString();
                db.withStatement(kInsertIdentifier,
                                 [&](sql::Statement& insert) { insert.bindAll(domain, issued, std::string(p)).run(); });
                if (db.changes() == 1) {
                    found[p] = std::move(issued);
                    continue;
                }
                // Another connection issued one since the look-up above: that one holds.
                if (auto existing = lookUp(p)) found[p] = std::move(*existing);
            }
        });
    }
    std::vector<std::string> result;
    result.reserve(paths.size());
    for (const auto& p : paths) result.push_back(found[p]);
    return result;
}

std::optional<std::string> FileProviderIdentityStore::existingIdentifier(const std::string& path,
                                                                          const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    return selectOne(db, kSelectIdentifier, domain, path);
}

std::optional<std::string> FileProviderIdentityStore::path(const std::string& identifier, const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    if (auto p = selectOne(db, kSelectPath, domain, identifier)) return p;
    if (!identifier.empty() && identifier.front() == '/' && identifier.find('\0') == std::string::npos)
        return identifier;
    return std::nullopt;
}

void FileProviderIdentityStore::rebind(const std::string& identifier, const std::string& toPath,
                                       const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    db.transaction([&] {
        auto oldPath = selectOne(db, kSelectPath, domain, identifier);
        db.prepare("DELETE FROM fp_identity WHERE domain = ? AND path = ? AND identifier <> ?")
            .bindAll(domain, toPath, identifier)
            .run();
        db.prepare(
              "INSERT INTO fp_identity (domain, identifier, path) VALUES (?, ?, ?) "
              "ON CONFLICT(domain, identifier) DO UPDATE SET path = excluded.path")
            .bindAll(domain, identifier, toPath)
            .run();
        if (!oldPath || *oldPath == toPath) return;
        // A folder's contents move with it: first drop what stood below the target (the replaced
        // item's contents), then rewrite the paths below the old place.
        std::string oldPrefix = childPrefix(*oldPath);
        std::string newPrefix = childPrefix(toPath);
        db.prepare(
              "DELETE FROM fp_identity WHERE domain = ?1 AND identifier <> ?4 "
              "AND substr(path, 1, length(?2)) = ?2 AND substr(path, 1, length(?3)) <> ?3")
            .bindAll(domain, newPrefix, oldPrefix, identifier)
            .run();
        db.prepare(
              "UPDATE fp_identity SET path = ?2 || substr(path, length(?3) + 1) "
              "WHERE domain = ?1 AND identifier <> ?4 AND substr(path, 1, length(?3)) = ?3")
            .bindAll(domain, newPrefix, oldPrefix, identifier)
            .run();
    });
}

void FileProviderIdentityStore::forget(const std::string& identifier, const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    db.transaction([&] {
        auto oldPath = selectOne(db, kSelectPath, domain, identifier);
        db.prepare("DELETE FROM fp_identity WHERE domain = ? AND identifier = ?").bindAll(domain, identifier).run();
        if (!oldPath) return;
        std::string prefix = childPrefix(*oldPath);
        db.prepare("DELETE FROM fp_identity WHERE domain = ?1 AND substr(path, 1, length(?2)) = ?2")
            .bindAll(domain, prefix)
            .run();
    });
}

}  // namespace qm
