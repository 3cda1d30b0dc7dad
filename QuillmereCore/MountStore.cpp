#include "QuillmereCore/MountStore.hpp"

#include "Platform/SQLite.hpp"
#include "QuillmereCore/StorageRoot.hpp"

#include <algorithm>
#include <filesystem>

namespace qm {
namespace {

// The table's columns before `encryption` was added; open() brings an older table up to date.
#define QM_MOUNT_COLUMNS_V1                                                                            \
    "uuid TEXT PRIMARY KEY, displayName TEXT NOT NULL, protocolType TEXT NOT NULL, host TEXT NOT NULL, " \
    "port INTEGER, sharePath TEXT NOT NULL, username TEXT, useTailscale INTEGER NOT NULL DEFAULT 0, "    \
    "useTLS INTEGER NOT NULL DEFAULT 1, isEnabled INTEGER NOT NULL DEFAULT 1, createdAt TEXT NOT NULL"

constexpr const char* kCreateMountsOld = "CREATE TABLE IF NOT EXISTS mounts (" QM_MOUNT_COLUMNS_V1 ")";
constexpr const char* kCreateMountsFull =
    "CREATE TABLE IF NOT EXISTS mounts (" QM_MOUNT_COLUMNS_V1 ", encryption TEXT NOT NULL DEFAULT 'none')";

constexpr const char* kCreateSyncRules =
    "CREATE TABLE IF NOT EXISTS mount_sync_rules ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "mount_uuid TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "policy TEXT NOT NULL DEFAULT 'online_only', "
    "UNIQUE (mount_uuid, path), "
    "FOREIGN KEY (mount_uuid) REFERENCES mounts(uuid) ON DELETE CASCADE)";

void bindMount(sql::Statement& st, const Mount& m) {
    st.bindAll(m.uuid.uuidString(), m.displayName, m.protocolType, m.host, m.port, m.sharePath, m.username,
               m.useTailscale, m.useTLS, m.isEnabled, iso8601::format(m.createdAt), rawValue(m.encryption));
}

}  // namespace

MountStore::MountStore() = default;
MountStore::~MountStore() = default;

MountStore& MountStore::shared() {
    static MountStore* store = new MountStore();
    return *store;
}

std::unique_ptr<MountStore> MountStore::makeForTesting() {
    auto store = std::make_unique<MountStore>();
    auto db = sql::Database::openInMemory();
    db->exec("PRAGMA foreign_keys = ON");
    db->exec(kCreateMountsFull);
    db->exec(kCreateSyncRules);
    store->db_ = std::move(db);
    return store;
}

bool MountStore::isOpen() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

void MountStore::open() {
    std::lock_guard lock(mutex_);
    if (db_) return;
    auto dir = quillmereDatabaseDirectory();
    std::filesystem::create_directories(dir);
    auto db = sql::Database::open(dir / "quillmere.db");
    db->exec("PRAGMA foreign_keys = ON");
    db_ = std::move(db);
    db_->transaction([&] {
        db_->exec(kCreateMountsOld);
        auto cols = db_->tableColumns("mounts");
        auto has = [&](const char* c) { return std::find(cols.begin(), cols.end(), c) != cols.end(); };
        if (!has("useTLS")) db_->exec("ALTER TABLE mounts ADD COLUMN useTLS INTEGER NOT NULL DEFAULT 1");
        if (!has("encryption")) db_->exec("ALTER TABLE mounts ADD COLUMN encryption TEXT NOT NULL DEFAULT 'none'");
        db_->exec(kCreateSyncRules);
    });
}

sql::Database& MountStore::requireOpen() {
    if (!db_) throw MountStoreError::notOpen();
    return *db_;
}

void MountStore::upsert(const Mount& m) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    db.transaction([&] {
        auto update = db.prepare(
            "UPDATE mounts SET displayName = ?2, protocolType = ?3, host = ?4, port = ?5, sharePath = ?6, "
            "username = ?7, useTailscale = ?8, useTLS = ?9, isEnabled = ?10, createdAt = ?11, encryption = ?12 "
            "WHERE uuid = ?1");
        bindMount(update, m);
        update.run();
        if (db.changes() == 0) {
            auto insert = db.prepare(
                "INSERT INTO mounts (uuid, displayName, protocolType, host, port, sharePath, username, "
                "useTailscale, useTLS, isEnabled, createdAt, encryption) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            bindMount(insert, m);
            insert.run();
        }
    });
}

void MountStore::deleteMount(const UUID& uuid) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    db.transaction([&] {
        auto st = db.prepare("DELETE FROM mounts WHERE uuid = ?");
        st.bind(1, uuid.uuidString()).run();
    });
}

std::vector<Mount> MountStore::all() {
    std::lock_guard lock(mutex_);
    if (!db_) return {};
    std::lock_guard dbLock(db_->mutex());
    auto st = db_->prepare("SELECT * FROM mounts ORDER BY createdAt ASC LIMIT 1000");
    std::vector<Mount> out;
    while (st.step()) out.push_back(Mount::fromRow(st));
    return out;
}

std::optional<Mount> MountStore::fetchByUUID(const UUID& uuid) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    std::lock_guard dbLock(db_->mutex());
    auto st = db_->prepare("SELECT * FROM mounts WHERE uuid = ?");
    st.bind(1, uuid.uuidString());
    if (!st.step()) return std::nullopt;
    return Mount::fromRow(st);
}

std::vector<SyncRule> MountStore::syncRules(const UUID& mountUUID) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    std::lock_guard dbLock(db.mutex());
    auto st = db.prepare("SELECT path, policy FROM mount_sync_rules WHERE mount_uuid = ? ORDER BY path LIMIT 10000");
    st.bind(1, mountUUID.uuidString());
    std::vector<SyncRule> out;
    while (st.step()) {
        if (st.columnType(0) != sql::ColumnType::Text || st.columnType(1) != sql::ColumnType::Text) continue;
        auto policy = contentPolicyFromRaw(st.columnText(1));
        if (!policy) continue;
        out.push_back(SyncRule{st.columnText(0), *policy});
    }
    return out;
}

void MountStore::upsertSyncRule(const SyncRule& rule, const UUID& mountUUID) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    db.transaction([&] {
        auto st = db.prepare(
            "INSERT INTO mount_sync_rules (mount_uuid, path, policy) VALUES (?, ?, ?) "
            "ON CONFLICT(mount_uuid, path) DO UPDATE SET policy = excluded.policy");
        st.bindAll(mountUUID.uuidString(), rule.path, rawValue(rule.policy)).run();
    });
}

}  // namespace qm
