#pragma once
#include "Platform/Clock.hpp"
#include "Platform/ISO8601.hpp"
#include "Platform/UUID.hpp"
#include "QuillmereCore/TextObjectJSON.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {

namespace sql {
class Database;
class Statement;
}  // namespace sql

class SyncQueueError : public std::runtime_error {
public:
    enum class Case { notOpen };
    static SyncQueueError notOpen() { return SyncQueueError(); }
    Case kind() const { return Case::notOpen; }
    friend bool operator==(const SyncQueueError&, const SyncQueueError&) { return true; }

private:
    SyncQueueError() : std::runtime_error("the sync queue is not open") {}
};

// The persistent list of remote operations waiting for another try ("sync-queue.db" under the
// storage root's "Library": tables `pending_ops` and `dead_letter`). Both programs open the same
// file through their own connection: the extension enqueues, the application drains. A failed
// operation waits min(2^n, 60) seconds × a random factor in [0.8, 1.2] after its n-th failure; its
// 10th failure moves it to the dead letters, where it stays until dismissed. Time stamps are the
// 24-character UTC text with milliseconds, so SQL compares them as text. Every operation but open()
// throws SyncQueueError::notOpen() until open() has succeeded; database errors reach the caller.
class SyncQueue {
public:
    enum class SyncOpType { upload, deleteItem, move, mkdir };

    // One row of `pending_ops`.
    struct PendingOp {
        std::optional<std::int64_t> id;
        std::string itemID;
        std::string opType;  // raw value of a SyncOpType, held as text
        std::string payloadJSON;
        int retryCount = 0;
        std::string nextAttemptAt;
        std::optional<std::string> lastError;
        std::string createdAt;

        static constexpr const char* databaseTableName = "pending_ops";
        // Reads a row by column name; throws DecodingError.
        static PendingOp fromRow(const sql::Statement& row);
        friend bool operator==(const PendingOp&, const PendingOp&) = default;
    };

    // One row of `dead_letter`.
    struct DeadLetterOp {
        std::optional<std::int64_t> id;
        std::string itemID;
        std::string opType;
        std::string payloadJSON;
        std::string failedAt;
        std::string finalError;

        static constexpr const char* databaseTableName = "dead_letter";
        static DeadLetterOp fromRow(const sql::Statement& row);
        friend bool operator==(const DeadLetterOp&, const DeadLetterOp&) = default;
    };

    // One outcome of one queued operation, broadcast in memory and never stored.
    struct SyncEvent {
        UUID id;  // fresh for every event
        std::string mountUUID;
        std::string itemID;
        std::string opType;
        std::string outcome;
        std::int64_t bytesTransferred = 0;
        Date timestamp;

        SyncEvent(std::string mountUUID, std::string itemID, std::string opType, std::string outcome,
                  std::int64_t bytesTransferred, Date timestamp);
    };

    // Where time and chance come from; tests substitute both.
    struct Environment {
        platform::Clock clock;
        // A number drawn uniformly from the closed interval [low, high].
        std::function<double(double low, double high)> uniform;
        static Environment system();
    };

    static SyncQueue& shared();
    // A queue of its own, not opened, over the same file as shared() once opened.
    static std::unique_ptr<SyncQueue> makeForTesting(Environment environment = Environment::system());

    // Creates the directory and opens a fresh connection (replacing any earlier one), then creates
    // what is missing of the schema.
    void open();
    // Adds one operation, due at once.
    void enqueue(const std::string& itemID, SyncOpType opType, const TextObject& payload);
    // Operations due now, earliest due first, at most `limit` (a negative limit: all).
    std::vector<PendingOp> dueOps(int limit);
    void markSucceeded(std::int64_t id);
    // Counts one failure: reschedules, or at the 10th moves the operation to the dead letters.
    void markFailed(std::int64_t id, const std::string& error);
    // Puts the operation off by 60 seconds without counting a failure.
    void deferOp(std::int64_t id);
    int deadLetterCount();
    // Every queued operation, due now or waiting for a later attempt.
    std::int64_t pendingCount();
    // The most recently failed first, at most `limit`.
    std::vector<DeadLetterOp> deadLetterItems(int limit);
    void dismissDeadLetter(std::int64_t id);

    static constexpr int kMaxFailures = 10;

    ~SyncQueue();

private:
    explicit SyncQueue(Environment environment);
    sql::Database& requireOpen();
    // The single number a counting statement gives (0 for null).
    std::int64_t countRows(const char* statement);
    // Runs one statement over the row `id` (bound last, after `text` when given) in a transaction.
    void writeByID(const char* statement, std::int64_t id, const std::optional<std::string>& text = std::nullopt);
    std::string stamp(double secondsFromNow = 0) const;

    Environment env_;
    std::mutex mutex_;
    std::unique_ptr<sql::Database> db_;
};

std::string rawValue(SyncQueue::SyncOpType type);
// Exact, case-sensitive; any other text gives nothing.
std::optional<SyncQueue::SyncOpType> syncOpTypeFromRaw(const std::string& raw);

void to_json(nlohmann::json& j, SyncQueue::SyncOpType t);
void from_json(const nlohmann::json& j, SyncQueue::SyncOpType& t);  // throws DecodingError
void to_json(nlohmann::json& j, const SyncQueue::PendingOp& op);
void from_json(const nlohmann::json& j, SyncQueue::PendingOp& op);  // throws DecodingError
void to_json(nlohmann::json& j, const SyncQueue::DeadLetterOp& op);
void from_json(const nlohmann::json& j, SyncQueue::DeadLetterOp& op);  // throws DecodingError

}  // namespace qm
