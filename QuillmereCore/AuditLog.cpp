#include "QuillmereCore/AuditLog.hpp"

#include "Platform/ISO8601.hpp"
#include "Platform/SQLite.hpp"
#include "QuillmereCore/RecordCoding.hpp"
#include "QuillmereCore/StorageRoot.hpp"

#include <filesystem>

namespace qm {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS audit ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts TEXT NOT NULL, "
    "event_type TEXT NOT NULL, "
    "mount_uuid TEXT, "
    "details_json TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit(ts);";

constexpr const char* kSelect = "SELECT id, ts, event_type, mount_uuid, details_json FROM audit ";

const std::pair<AuditLog::AuditEventType, const char*> kEventTypes[] = {
    {AuditLog::AuditEventType::conflictDetected, "conflict_detected"},
    {AuditLog::AuditEventType::mountAdded, "mount_added"},
    {AuditLog::AuditEventType::mountRemoved, "mount_removed"},
    {AuditLog::AuditEventType::authFailure, "auth_failure"},
};

}  // namespace

// One writer connection and one reader connection in write-ahead-logging mode, so reads run beside
// a write. Each connection serialises its own use.
struct AuditLog::Pool {
    std::unique_ptr<sql::Database> writer;
    std::unique_ptr<sql::Database> reader;

    std::vector<AuditEvent> read(const std::string& query, const std::function<void(sql::Statement&)>& bind) {
        std::lock_guard lock(reader->mutex());
        auto st = reader->prepare(query);
        bind(st);
        return coding::fetchAll<AuditEvent>(st);
    }
};

std::string rawValue(AuditLog::AuditEventType type) { return coding::rawText(kEventTypes, type); }

std::optional<AuditLog::AuditEventType> auditEventTypeFromRaw(const std::string& raw) {
    return coding::fromRawText(kEventTypes, raw);
}

void to_json(nlohmann::json& j, AuditLog::AuditEventType t) { j = rawValue(t); }

void from_json(const nlohmann::json& j, AuditLog::AuditEventType& t) {
    t = coding::fromJsonRawText(kEventTypes, j, "audit event type");
}

namespace {

// Rows and their JSON form carry the same keys; one reader serves both.
template <class Reader>
AuditLog::AuditEvent readAuditEvent(const Reader& r) {
    return AuditLog::AuditEvent{r.optionalInteger("id"), r.text("ts"), r.text("event_type"),
                                r.optionalText("mount_uuid"), r.optionalText("details_json")};
}

}  // namespace

AuditLog::AuditEvent AuditLog::AuditEvent::fromRow(const sql::Statement& row) {
    return readAuditEvent(coding::RowReader(row, "audit event"));
}

void to_json(nlohmann::json& j, const AuditLog::AuditEvent& e) {
    j = nlohmann::json::object();
    if (e.id) j["id"] = *e.id;
    j["ts"] = e.ts;
    j["event_type"] = e.eventType;
    if (e.mountUUID) j["mount_uuid"] = *e.mountUUID;
    if (e.detailsJSON) j["details_json"] = *e.detailsJSON;
}

void from_json(const nlohmann::json& j, AuditLog::AuditEvent& e) {
    e = readAuditEvent(coding::JsonReader(j, "audit event"));
}

AuditLog::AuditLog(platform::Clock clock) : clock_(std::move(clock)) {}
AuditLog::~AuditLog() = default;

AuditLog& AuditLog::shared() {
    static AuditLog* log = new AuditLog(platform::Clock::system());
    return *log;
}

std::unique_ptr<AuditLog> AuditLog::makeForTesting(platform::Clock clock) {
    return std::unique_ptr<AuditLog>(new AuditLog(std::move(clock)));
}

std::shared_ptr<AuditLog::Pool> AuditLog::currentPool() const {
    std::lock_guard lock(mutex_);
    return pool_;
}

void AuditLog::open() {
    auto dir = quillmereApplicationSupportRoot() / "Library";
    std::filesystem::create_directories(dir);
    auto pool = std::make_shared<Pool>();
    pool->writer = sql::Database::open(dir / "audit.db");
    pool->writer->exec("PRAGMA journal_mode = WAL");
    pool->reader = sql::Database::open(dir / "audit.db");
    {
        std::lock_guard lock(mutex_);
        pool_ = pool;
    }
    pool->writer->transaction([&] { pool->writer->exec(kSchema); });
}

void AuditLog::log(AuditEventType eventType, const std::optional<std::string>& mountUUID, const TextObject& details) {
    auto pool = currentPool();
    if (!pool) return;
    std::string ts = iso8601::formatWithMilliseconds(clock_.now());
    std::optional<std::string> detailsJSON;
    if (!details.empty()) detailsJSON = encodeTextObject(details);
    try {
        pool->writer->transaction([&] {
            pool->writer
                ->prepare("INSERT INTO audit (ts, event_type, mount_uuid, details_json) VALUES (?, ?, ?, ?)")
                .bindAll(ts, rawValue(eventType), mountUUID, detailsJSON)
                .run();
        });
    } catch (...) {
        // The event is lost; logging never fails visibly.
    }
}

std::vector<AuditLog::AuditEvent> AuditLog::recentEvents(int limit) {
    auto pool = currentPool();
    if (!pool) return {};
    return pool->read(std::string(kSelect) + "ORDER BY ts DESC LIMIT ?",
                      [&](sql::Statement& st) { st.bindAll(limit); });
}

std::vector<AuditLog::AuditEvent> AuditLog::recentEvents(const std::string& mountUUID, int limit) {
    auto pool = currentPool();
    if (!pool) return {};
    return pool->read(std::string(kSelect) + "WHERE mount_uuid = ? ORDER BY ts DESC LIMIT ?",
                      [&](sql::Statement& st) { st.bindAll(mountUUID, limit); });
}

void AuditLog::purgeOlderThan(int days) {
    auto pool = currentPool();
    if (!pool) return;
    std::string cutoff =
        iso8601::formatWithMilliseconds(platform::addingSeconds(clock_.now(), static_cast<double>(days) * -86400.0));
    pool->writer->transaction(
        [&] { pool->writer->prepare("DELETE FROM audit WHERE ts < ?").bindAll(cutoff).run(); });
}

}  // namespace qm
