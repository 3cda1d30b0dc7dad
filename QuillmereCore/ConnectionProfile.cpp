#include "QuillmereCore/ConnectionProfile.hpp"

#include <chrono>
#include <limits>

namespace qm {

namespace {

constexpr const char* kVersionKey = "quillmereProfileVersion";
constexpr const char* kMountsKey = "mounts";

// Field readers over one JSON object, each naming the key it failed on.
class ObjectReader {
public:
    ObjectReader(const nlohmann::json& object, std::string where) : object_(object), where_(std::move(where)) {
        if (!object_.is_object()) fail("must be a JSON object");
    }

    const nlohmann::json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    const nlohmann::json& required(const char* key) const {
        const auto* v = find(key);
        if (!v) fail(std::string("lacks \"") + key + "\"");
        if (v->is_null()) fail(std::string("has null in \"") + key + "\"");
        return *v;
    }

    std::string text(const char* key) const {
        const auto& v = required(key);
        if (!v.is_string()) fail(std::string("\"") + key + "\" must be text");
        return v.get<std::string>();
    }

    bool boolean(const char* key) const {
        const auto& v = required(key);
        if (!v.is_boolean()) fail(std::string("\"") + key + "\" must be true or false");
        return v.get<bool>();
    }

    std::int64_t integer(const nlohmann::json& v, const char* key) const {
        bool fits = v.is_number_integer() &&
                    (!v.is_number_unsigned() ||
                     v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (!fits) fail(std::string("\"") + key + "\" must be a 64-bit integer");
        return v.get<std::int64_t>();
    }

    std::optional<std::int64_t> optionalInteger(const char* key) const {
        const auto* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return integer(*v, key);
    }

    std::optional<std::string> optionalText(const char* key) const {
        const auto* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) fail(std::string("\"") + key + "\" must be text");
        return v->get<std::string>();
    }

    [[noreturn]] void fail(const std::string& what) const { throw DecodingError(where_ + " " + what); }

private:
    const nlohmann::json& object_;
    std::string where_;
};

}  // namespace

ConnectionProfile::ProfileMount::ProfileMount(std::string displayName, std::string protocolType, std::string host,
                                              std::optional<std::int64_t> port, std::string sharePath,
                                              std::optional<std::string> username, bool useTailscale, bool useTLS)
    : displayName_(std::move(displayName)),
      protocolType_(std::move(protocolType)),
      host_(std::move(host)),
      port_(port),
      sharePath_(std::move(sharePath)),
      username_(std::move(username)),
      useTailscale_(useTailscale),
      useTLS_(useTLS) {}

ConnectionProfile::ConnectionProfile(std::int64_t quillmereProfileVersion, std::vector<ProfileMount> mounts)
    : version_(quillmereProfileVersion), mounts_(std::move(mounts)) {}

ConnectionProfile ConnectionProfile::from(const std::vector<Mount>& mounts) {
    std::vector<ProfileMount> entries;
    entries.reserve(mounts.size());
    for (const auto& m : mounts) {
        entries.emplace_back(m.displayName, m.protocolType, m.host, m.port, m.sharePath, m.username, m.useTailscale,
                             m.useTLS);
    }
    return ConnectionProfile(1, std::move(entries));
}

std::vector<Mount> ConnectionProfile::toMounts() const {
    std::vector<Mount> out;
    out.reserve(mounts_.size());
    for (const auto& e : mounts_) {
        Mount m;
        m.uuid = UUID::random();
        m.displayName = e.displayName();
        m.protocolType = e.protocolType();
        m.host = e.host();
        m.port = e.port();
        m.sharePath = e.sharePath();
        m.username = e.username();
        m.useTailscale = e.useTailscale();
        m.useTLS = e.useTLS();
        m.isEnabled = true;
        m.createdAt = std::chrono::system_clock::now();
        m.encryption = MountEncryption::none;
        out.push_back(std::move(m));
    }
    return out;
}

nlohmann::ordered_json ConnectionProfile::toJSON() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : mounts_) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["displayName"] = e.displayName();
        j["protocolType"] = e.protocolType();
        j["host"] = e.host();
        if (e.port()) j["port"] = *e.port();
        j["sharePath"] = e.sharePath();
        if (e.username()) j["username"] = *e.username();
        j["useTailscale"] = e.useTailscale();
        j["useTLS"] = e.useTLS();
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc[kVersionKey] = version_;
    doc[kMountsKey] = std::move(list);
    return doc;
}

std::string ConnectionProfile::encode(int indent) const {
    // Invalid UTF-8 in a text field is replaced rather than refused: encoding cannot fail.
    return toJSON().dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ConnectionProfile ConnectionProfile::fromJSON(const nlohmann::json& document) {
    ObjectReader top(document, "the profile");
    std::int64_t version = top.integer(top.required(kVersionKey), kVersionKey);
    const auto& list = top.required(kMountsKey);
    if (!list.is_array()) top.fail("\"mounts\" must be an array");

    std::vector<ProfileMount> entries;
    entries.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        ObjectReader r(list[i], "mount " + std::to_string(i + 1));
        entries.emplace_back(r.text("displayName"), r.text("protocolType"), r.text("host"),
                             r.optionalInteger("port"), r.text("sharePath"), r.optionalText("username"),
                             r.boolean("useTailscale"), r.boolean("useTLS"));
    }
    return ConnectionProfile(version, std::move(entries));
}

ConnectionProfile ConnectionProfile::decode(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(std::string("the profile is not JSON: ") + e.what());
    }
    return fromJSON(doc);
}

}  // namespace qm
