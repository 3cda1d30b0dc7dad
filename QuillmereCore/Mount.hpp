#pragma once
#include "Platform/ISO8601.hpp"
#include "Platform/UUID.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {

namespace sql {
class Statement;
}

// Raised when a stored row or a serialised object cannot be read as a mount or a rule.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class MountEncryption { none, cryptomator, age };
enum class ContentPolicy { onlineOnly, alwaysOffline, excluded, downloaded, pinned };
enum class QMMountProtocol { smb, webdav, sftp, s3 };

// Raw values and their inverse (exact, case-sensitive, whole text).
std::string rawValue(MountEncryption e);
std::string rawValue(ContentPolicy p);
std::string rawValue(QMMountProtocol p);
std::optional<MountEncryption> mountEncryptionFromRaw(const std::string& raw);
std::optional<ContentPolicy> contentPolicyFromRaw(const std::string& raw);
std::optional<QMMountProtocol> mountProtocolFromRaw(const std::string& raw);
const std::vector<MountEncryption>& allMountEncryptions();
const std::vector<ContentPolicy>& allContentPolicies();
const std::vector<QMMountProtocol>& allMountProtocols();

struct SyncRule {
    std::string path;
    ContentPolicy policy = ContentPolicy::onlineOnly;
    friend bool operator==(const SyncRule&, const SyncRule&) = default;
};

void to_json(nlohmann::json& j, const SyncRule& r);
void from_json(const nlohmann::json& j, SyncRule& r);  // throws DecodingError

// One configured remote location. A plain value; code that tells mounts apart compares `uuid`.
struct Mount {
    UUID uuid;
    std::string displayName;
    std::string protocolType;  // raw value of a QMMountProtocol, held as free text
    std::string host;
    std::optional<std::int64_t> port;
    std::string sharePath;
    std::optional<std::string> username;
    bool useTailscale = false;
    bool useTLS = true;
    bool isEnabled = true;
    Date createdAt;
    MountEncryption encryption = MountEncryption::none;
    std::vector<SyncRule> syncRules;  // not stored in the row; empty in every mount read from a store

    // The twelve column values in table order.
    static const std::vector<std::string>& columnNames();
    // Reads a row by column name; throws DecodingError.
    static Mount fromRow(const sql::Statement& row);
};

void to_json(nlohmann::json& j, const Mount& m);
void from_json(const nlohmann::json& j, Mount& m);  // throws DecodingError

// The symbol image per protocol type text (exact comparison).
struct QMProtocolIcon {
    static std::string symbol(const std::string& protocolType);
};

// The port the mount wizard proposes per protocol.
struct QMWizardPorts {
    static int port(QMMountProtocol p);
};

}  // namespace qm
