#include "QuillmereCore/Mount.hpp"

#include "Platform/SQLite.hpp"

namespace qm {

std::string rawValue(MountEncryption e) {
    switch (e) {
        case MountEncryption::none: return "none";
        case MountEncryption::cryptomator: return "cryptomator";
        case MountEncryption::age: return "age";
    }
    return "none";
}

std::string rawValue(ContentPolicy p) {
    switch (p) {
        case ContentPolicy::onlineOnly: return "online_only";
        case ContentPolicy::alwaysOffline: return "always_offline";
        case ContentPolicy::excluded: return "excluded";
        case ContentPolicy::downloaded: return "Downloaded";
        case ContentPolicy::pinned: return "Pinned";
    }
    return "online_only";
}

std::string rawValue(QMMountProtocol p) {
    switch (p) {
        case QMMountProtocol::smb: return "smb";
        case QMMountProtocol::webdav: return "webdav";
        case QMMountProtocol::sftp: return "sftp";
        case QMMountProtocol::s3: return "s3";
    }
    return "smb";
}

const std::vector<MountEncryption>& allMountEncryptions() {
    static const std::vector<MountEncryption> v{MountEncryption::none, MountEncryption::cryptomator,
                                                MountEncryption::age};
    return v;
}
const std::vector<ContentPolicy>& allContentPolicies() {
    static const std::vector<ContentPolicy> v{ContentPolicy::onlineOnly, ContentPolicy::alwaysOffline,
                                              ContentPolicy::excluded, ContentPolicy::downloaded,
                                              ContentPolicy::pinned};
    return v;
}
const std::vector<QMMountProtocol>& allMountProtocols() {
    static const std::vector<QMMountProtocol> v{QMMountProtocol::smb, QMMountProtocol::webdav, QMMountProtocol::sftp,
                                                QMMountProtocol::s3};
    return v;
}

template <class E>
static std::optional<E> fromRaw(const std::vector<E>& all, const std::string& raw) {
    for (E e : all)
        if (rawValue(e) == raw) return e;
    return std::nullopt;
}

std::optional<MountEncryption> mountEncryptionFromRaw(const std::string& raw) {
    return fromRaw(allMountEncryptions(), raw);
}
std::optional<ContentPolicy> contentPolicyFromRaw(const std::string& raw) {
    return fromRaw(allContentPolicies(), raw);
}
std::optional<QMMountProtocol> mountProtocolFromRaw(const std::string& raw) {
    return fromRaw(allMountProtocols(), raw);
}

void to_json(nlohmann::json& j, const SyncRule& r) { j = {{"path", r.path}, {"policy", rawValue(r.policy)}}; }

void from_json(const nlohmann::json& j, SyncRule& r) {
    if (!j.is_object() || !j.contains("path") || !j.contains("policy") || !j["path"].is_string() ||
        !j["policy"].is_string()) {
        throw DecodingError("sync rule needs the text members \"path\" and \"policy\"");
    }
    auto policy = contentPolicyFromRaw(j["policy"].get<std::string>());
    if (!policy) throw DecodingError("unknown content policy \"" + j["policy"].get<std::string>() + "\"");
    r.path = j["path"].get<std::string>();
    r.policy = *policy;
}

const std::vector<std::string>& Mount::columnNames() {
    static const std::vector<std::string> names{"uuid",         "displayName", "protocolType", "host",
                                                "port",         "sharePath",   "username",     "useTailscale",
                                                "useTLS",       "isEnabled",   "createdAt",    "encryption"};
    return names;
}

namespace {

UUID parseUUID(const std::string& text) {
    auto u = UUID::parse(text);
    if (!u) throw DecodingError("cannot read the mount UUID \"" + text + "\"");
    return *u;
}

Date parseDate(const std::string& text) {
    auto d = iso8601::parse(text);
    if (!d) throw DecodingError("cannot read the date \"" + text + "\"");
    return *d;
}

MountEncryption parseEncryption(const std::string& text) {
    auto e = mountEncryptionFromRaw(text);
    if (!e) throw DecodingError("unknown encryption \"" + text + "\"");
    return *e;
}

}  // namespace

Mount Mount::fromRow(const sql::Statement& row) {
    auto col = [&](const char* name) {
        int i = row.columnIndex(name);
        if (i < 0) throw DecodingError(std::string("row lacks the column ") + name);
        return i;
    };
    auto text = [&](const char* name) {
        int i = col(name);
        if (row.isNull(i)) throw DecodingError(std::string("column ") + name + " is NULL");
        return row.columnText(i);
    };
    auto flag = [&](const char* name) {
        int i = col(name);
        if (row.isNull(i)) throw DecodingError(std::string("column ") + name + " is NULL");
        return row.columnInt64(i) != 0;
    };
    Mount m;
    m.uuid = parseUUID(text("uuid"));
    m.displayName = text("displayName");
    m.protocolType = text("protocolType");
    m.host = text("host");
    if (int i = row.columnIndex("port"); i >= 0) m.port = row.columnOptionalInt64(i);
    m.sharePath = text("sharePath");
    if (int i = row.columnIndex("username"); i >= 0) m.username = row.columnOptionalText(i);
    m.useTailscale = flag("useTailscale");
    m.useTLS = flag("useTLS");
    m.isEnabled = flag("isEnabled");
    m.createdAt = parseDate(text("createdAt"));
    m.encryption = parseEncryption(text("encryption"));
    return m;
}

void to_json(nlohmann::json& j, const Mount& m) {
    j = nlohmann::json::object();
    j["uuid"] = m.uuid.uuidString();
    j["displayName"] = m.displayName;
    j["protocolType"] = m.protocolType;
    j["host"] = m.host;
    if (m.port) j["port"] = *m.port;
    j["sharePath"] = m.sharePath;
    if (m.username) j["username"] = *m.username;
    j["useTailscale"] = m.useTailscale;
    j["useTLS"] = m.useTLS;
    j["isEnabled"] = m.isEnabled;
    j["createdAt"] = iso8601::format(m.createdAt);
    j["encryption"] = rawValue(m.encryption);
}

void from_json(const nlohmann::json& j, Mount& m) {
    if (!j.is_object()) throw DecodingError("mount must be an object");
    auto req = [&](const char* key) -> const nlohmann::json& {
        if (!j.contains(key) || j[key].is_null()) throw DecodingError(std::string("mount lacks \"") + key + "\"");
        return j[key];
    };
    auto str = [&](const char* key) {
        const auto& v = req(key);
        if (!v.is_string()) throw DecodingError(std::string("\"") + key + "\" must be text");
        return v.get<std::string>();
    };
    auto boolean = [&](const char* key) {
        const auto& v = req(key);
        if (!v.is_boolean()) throw DecodingError(std::string("\"") + key + "\" must be a Boolean");
        return v.get<bool>();
    };
    Mount out;
    out.uuid = parseUUID(str("uuid"));
    out.displayName = str("displayName");
    out.protocolType = str("protocolType");
    out.host = str("host");
    if (j.contains("port") && !j["port"].is_null()) {
        if (!j["port"].is_number_integer()) throw DecodingError("\"port\" must be an integer");
        out.port = j["port"].get<std::int64_t>();
    }
    out.sharePath = str("sharePath");
    if (j.contains("username") && !j["username"].is_null()) {
        if (!j["username"].is_string()) throw DecodingError("\"username\" must be text");
        out.username = j["username"].get<std::string>();
    }
    out.useTailscale = boolean("useTailscale");
    out.useTLS = boolean("useTLS");
    out.isEnabled = boolean("isEnabled");
    out.createdAt = parseDate(str("createdAt"));
    out.encryption = parseEncryption(str("encryption"));
    m = std::move(out);
}

std::string QMProtocolIcon::symbol(const std::string& protocolType) {
    if (protocolType == "smb") return "network";
    if (protocolType == "webdav") return "globe";
    if (protocolType == "sftp") return "terminal";
    if (protocolType == "s3") return "cloud";
    return "externaldrive";
}

int QMWizardPorts::port(QMMountProtocol p) {
    switch (p) {
        case QMMountProtocol::smb: return 445;
        case QMMountProtocol::sftp: return 22;
        case QMMountProtocol::webdav: return 443;
        case QMMountProtocol::s3: return 443;
    }
    return 443;
}

}  // namespace qm
