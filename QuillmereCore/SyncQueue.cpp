#include "QuillmereCore/SyncQueue.hpp"

#include "Platform/SQLite.hpp"
#include "QuillmereCore/RecordCoding.hpp"
#include "QuillmereCore/StorageRoot.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

namespace qm {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS pending_ops ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "item_id TEXT NOT NULL, "
    "op_type TEXT NOT NULL, "
    "payload_json TEXT NOT NULL, "
    "retry_count INTEGER NOT NULL DEFAULT 0, "
    "next_attempt_at TEXT NOT NULL, "
    "last_error TEXT, "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_pending_next ON pending_ops(next_attempt_at) WHERE retry_count < 10;"
    "CREATE TABLE IF NOT EXISTS dead_letter ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "item_id TEXT NOT NULL, "
    "op_type TEXT NOT NULL, "
    "payload_json TEXT NOT NULL, "
    "failed_at TEXT NOT NULL, "
    "final_error TEXT NOT NULL);";

constexpr const char* kPendingColumns =
    "SELECT id, item_id, op_type, payload_json, retry_count, next_attempt_at, last_error, created_at FROM pending_ops ";

constexpr double kDeferSeconds = 60;
constexpr double kMaxRetryDelay = 60;

const std::pair<SyncQueue::SyncOpType, const char*> kOpTypes[] = {
    {SyncQueue::SyncOpType::upload, "upload"},
    {SyncQueue::SyncOpType::deleteItem, "delete"},
    {SyncQueue::SyncOpType::move, "move"},
    {SyncQueue::SyncOpType::mkdir, "mkdir"},
};

}  // namespace

std::string rawValue(SyncQueue::SyncOpType type) { return coding::rawText(kOpTypes, type); }

std::optional<SyncQueue::SyncOpType> syncOpTypeFromRaw(const std::string& raw) {
    return coding::fromRawText(kOpTypes, raw);
}

// ---- records

namespace {

// Rows and their JSON form carry the same keys; one reader serves both.
template <class Reader>
SyncQueue::PendingOp readPendingOp(const Reader& r) {
    return SyncQueue::PendingOp{r.optionalInteger("id"),
                                r.text("item_id"),
                                r.text("op_type"),
                                r.text("payload_json"),
                                static_cast<int>(r.integer("retry_count")),
                                r.text("next_attempt_at"),
                                r.optionalText("last_error"),
                                r.text("created_at")};
}

template <class Reader>
SyncQueue::DeadLetterOp readDeadLetter(const Reader& r) {
    return SyncQueue::DeadLetterOp{r.optionalInteger("id"), r.text("item_id"),   r.text("op_type"),
                                   r.text("payload_json"),  r.text("failed_at"), r.text("final_error")};
}

}  // namespace

SyncQueue::PendingOp SyncQueue::PendingOp::fromRow(const sql::Statement& row) {
    return readPendingOp(coding::RowReader(row, "pending operation"));
}

SyncQueue::DeadLetterOp SyncQueue::DeadLetterOp::fromRow(const sql::Statement& row) {
    return readDeadLetter(coding::RowReader(row, "dead letter"));
}

void to_json(nlohmann::json& j, SyncQueue::SyncOpType t) { j = rawValue(t); }

void from_json(const nlohmann::json& j, SyncQueue::SyncOpType& t) {
    t = coding::fromJsonRawText(kOpTypes, j, "operation type");
}

void to_json(nlohmann::json& j, const SyncQueue::PendingOp& op) {
    j = nlohmann::json::object();
    if (op.id) j["id"] = *op.id;
    j["item_id"] = op.itemID;
    j["op_type"] = op.opType;
    j["payload_json"] = op.payloadJSON;
    j["retry_count"] = op.retryCount;
    j["next_attempt_at"] = op.nextAttemptAt;
    if (op.lastError) j["last_error"] = *op.lastError;
    j["created_at"] = op.createdAt;
}

void from_json(const nlohmann::json& j, SyncQueue::PendingOp& op) {
    op = readPendingOp(coding::JsonReader(j, "pending operation"));
}

void to_json(nlohmann::json& j, const SyncQueue::DeadLetterOp& op) {
    j = nlohmann::json::object();
    if (op.id) j["id"] = *op.id;
    j["item_id"] = op.itemID;
    j["op_type"] = op.opType;
    j["payload_json"] = op.payloadJSON;
    j["failed_at"] = op.failedAt;
    j["final_error"] = op.finalError;
}

void from_json(const nlohmann::json& j, SyncQueue::DeadLetterOp& op) {
    op = readDeadLetter(coding::JsonReader(j, "dead letter"));
}

SyncQueue::SyncEvent::SyncEvent(std::string mountUUID_, std::string itemID_, std::string opType_, std::string outcome_,
                                std::int64_t bytesTransferred_, Date timestamp_)
    : id(UUID::random()),
      mountUUID(std::move(mountUUID_)),
      itemID(std::move(itemID_)),
      opType(std::move(opType_)),
      outcome(std::move(outcome_)),
      bytesTransferred(bytesTransferred_),
      timestamp(timestamp_) {}

// ---- queue

SyncQueue::Environment SyncQueue::Environment::system() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mutex = std::make_shared<std::mutex>();
    return Environment{platform::Clock::system(), [engine, mutex](double low, double high) {
                           std::lock_guard lock(*mutex);
                           // nextafter makes the upper end reachable: the interval is closed.
                           return std::uniform_real_distribution<double>(
                               low, std::nextafter(high, std::numeric_limits<double>::max()))(*engine);
                       }};
}

SyncQueue::SyncQueue(Environment environment) : env_(std::move(environment)) {}
SyncQueue::~SyncQueue() = default;

SyncQueue& SyncQueue::shared() {
    static SyncQueue* queue = new SyncQueue(Environment::system());
    return *queue;
}

std::unique_ptr<SyncQueue> SyncQueue::makeForTesting(Environment environment) {
    return std::unique_ptr<SyncQueue>(new SyncQueue(std::move(environment)));
}

sql::Database& SyncQueue::requireOpen() {
    if (!db_) throw SyncQueueError::notOpen();
    return *db_;
}

std::string SyncQueue::stamp(double secondsFromNow) const {
    return iso8601::formatWithMilliseconds(platform::addingSeconds(env_.clock.now(), secondsFromNow));
}

void SyncQueue::open() {
    std::lock_guard lock(mutex_);
    auto dir = quillmereApplicationSupportRoot() / "Library";
    std::filesystem::create_directories(dir);
    db_ = sql::Database::open(dir / "sync-queue.db");
    db_->transaction([&] { db_->exec(kSchema); });
}

void SyncQueue::enqueue(const std::string& itemID, SyncOpType opType, const TextObject& payload) {
    std::string payloadJSON = encodeTextObject(payload);
    std::lock_guard lock(mutex_);
    std::string now = stamp();
    auto& db = requireOpen();
    db.transaction([&] {
        db.prepare(
              "INSERT INTO pending_ops (item_id, op_type, payload_json, retry_count, next_attempt_at, created_at) "
              "VALUES (?, ?, ?, 0, ?, ?)")
            .bindAll(itemID, rawValue(opType), payloadJSON, now, now)
            .run();
    });
}

std::vector<SyncQueue::PendingOp> SyncQueue::dueOps(int limit) {
    std::lock_guard lock(mutex_);
    std::string now = stamp();
    auto& db = requireOpen();
    std::lock_guard dbLock(db.mutex());
    auto st = db.prepare(std::string(kPendingColumns) +
                         "WHERE next_attempt_at <= ? AND retry_count < 10 ORDER BY next_attempt_at ASC LIMIT ?");
    st.bindAll(now, limit);
    return coding::fetchAll<PendingOp>(st);
}

void SyncQueue::writeByID(const char* statement, std::int64_t id, const std::optional<std::string>& text) {
    auto& db = requireOpen();
    db.transaction([&] {
        auto st = db.prepare(statement);
        if (text)
            st.bindAll(*text, id);
        else
            st.bindAll(id);
        st.run();
    });
}

void SyncQueue::markSucceeded(std::int64_t id) {
    std::lock_guard lock(mutex_);
    writeByID("DELETE FROM pending_ops WHERE id = ?", id);
}

void SyncQueue::markFailed(std::int64_t id, const std::string& error) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    db.transaction([&] {
        auto select = db.prepare(std::string(kPendingColumns) + "WHERE id = ?");
        select.bindAll(id);
        if (!select.step()) return;
        PendingOp op = PendingOp::fromRow(select);
        int failures = op.retryCount + 1;
        if (failures >= kMaxFailures) {
            db.prepare(
                  "INSERT INTO dead_letter (item_id, op_type, payload_json, failed_at, final_error) "
                  "VALUES (?, ?, ?, ?, ?)")
                .bindAll(op.itemID, op.opType, op.payloadJSON, stamp(), error)
                .run();
            db.prepare("DELETE FROM pending_ops WHERE id = ?").bindAll(id).run();
            return;
        }
        double delay = std::min(std::pow(2.0, failures), kMaxRetryDelay) * env_.uniform(0.8, 1.2);
        db.prepare("UPDATE pending_ops SET retry_count = ?, next_attempt_at = ?, last_error = ? WHERE id = ?")
            .bindAll(failures, stamp(delay), error, id)
            .run();
    });
}

void SyncQueue::deferOp(std::int64_t id) {
    std::lock_guard lock(mutex_);
    writeByID("UPDATE pending_ops SET next_attempt_at = ? WHERE id = ?", id, stamp(kDeferSeconds));
}

std::int64_t SyncQueue::countRows(const char* statement) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    std::lock_guard dbLock(db.mutex());
    auto st = db.prepare(statement);
    if (!st.step() || st.isNull(0)) return 0;
    return st.columnInt64(0);
}

int SyncQueue::deadLetterCount() { return static_cast<int>(countRows("SELECT COUNT(*) FROM dead_letter")); }

std::int64_t SyncQueue::pendingCount() { return countRows("SELECT COUNT(*) FROM pending_ops"); }

std::vector<SyncQueue::DeadLetterOp> SyncQueue::deadLetterItems(int limit) {
    std::lock_guard lock(mutex_);
    auto& db = requireOpen();
    std::lock_guard dbLock(db.mutex());
    auto st = db.prepare(
        "SELECT id, item_id, op_type, payload_json, failed_at, final_error FROM dead_letter "
        "ORDER BY failed_at DESC LIMIT ?");
    st.bindAll(limit);
    return coding::fetchAll<DeadLetterOp>(st);
}

void SyncQueue::dismissDeadLetter(std::int64_t id) {
    std::lock_guard lock(mutex_);
    writeByID("DELETE FROM dead_letter WHERE id = ?", id);
}

}  // namespace qm
