#pragma once
#include "Platform/Clock.hpp"
#include "QuillmereCore/TextObjectJSON.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

namespace sql {
class Statement;
}

// A durable, time-ordered record of notable events ("audit.db" under the storage root's "Library",
// table `audit`, write-ahead logging: one writer beside concurrent readers). Before open() writes are
// ignored, reads give nothing and purges do nothing. Time stamps are the 24-character UTC text with
// milliseconds.
class AuditLog {
public:
    enum class AuditEventType { conflictDetected, mountAdded, mountRemoved, authFailure };

    // One row of `audit`.
    struct AuditEvent {
        std::optional<std::int64_t> id;
        std::string ts;
        std::string eventType;  // raw value of an AuditEventType, held as text
        std::optional<std::string> mountUUID;
        std::optional<std::string> detailsJSON;

        static constexpr const char* databaseTableName = "audit";
        // Reads a row by column name; throws DecodingError.
        static AuditEvent fromRow(const sql::Statement& row);
        friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
    };

    static AuditLog& shared();
    // A log of its own, not opened, over the same file as shared() once opened.
    static std::unique_ptr<AuditLog> makeForTesting(platform::Clock clock = platform::Clock::system());

    // Creates the directory and a fresh pool (replacing any earlier one), then creates what is
    // missing of the schema.
    void open();
    // Appends one event; never fails visibly (an event that cannot be written is lost).
    void log(AuditEventType eventType, const std::optional<std::string>& mountUUID, const TextObject& details);
    // The newest events first, at most `limit` (a negative limit: all).
    std::vector<AuditEvent> recentEvents(int limit);
    // The same for one mount; the text is compared exactly.
    std::vector<AuditEvent> recentEvents(const std::string& mountUUID, int limit);
    // Deletes the events stamped before now minus `days` × 86400 seconds.
    void purgeOlderThan(int days);

    ~AuditLog();

private:
    struct Pool;
    explicit AuditLog(platform::Clock clock);
    std::shared_ptr<Pool> currentPool() const;

    platform::Clock clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<Pool> pool_;
};

std::string rawValue(AuditLog::AuditEventType type);
// Exact, case-sensitive; any other text gives nothing.
std::optional<AuditLog::AuditEventType> auditEventTypeFromRaw(const std::string& raw);

void to_json(nlohmann::json& j, AuditLog::AuditEventType t);
void from_json(const nlohmann::json& j, AuditLog::AuditEventType& t);  // throws DecodingError
void to_json(nlohmann::json& j, const AuditLog::AuditEvent& e);
void from_json(const nlohmann::json& j, AuditLog::AuditEvent& e);  // throws DecodingError

}  // namespace qm
