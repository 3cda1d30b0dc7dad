#pragma once
#include "QuillmereCore/Mount.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The portable description of a set of mounts that the user exports to a file and imports elsewhere.
// It carries how to reach each location and nothing else: no identity, no state, no secret.
class ConnectionProfile {
public:
    class ProfileMount {
    public:
        ProfileMount(std::string displayName, std::string protocolType, std::string host,
                     std::optional<std::int64_t> port, std::string sharePath, std::optional<std::string> username,
                     bool useTailscale, bool useTLS);

        const std::string& displayName() const { return displayName_; }
        const std::string& protocolType() const { return protocolType_; }
        const std::string& host() const { return host_; }
        const std::optional<std::int64_t>& port() const { return port_; }
        const std::string& sharePath() const { return sharePath_; }
        const std::optional<std::string>& username() const { return username_; }
        bool useTailscale() const { return useTailscale_; }
        bool useTLS() const { return useTLS_; }

    private:
        std::string displayName_;
        std::string protocolType_;
        std::string host_;
        std::optional<std::int64_t> port_;
        std::string sharePath_;
        std::optional<std::string> username_;
        bool useTailscale_;
        bool useTLS_;
    };

    ConnectionProfile(std::int64_t quillmereProfileVersion, std::vector<ProfileMount> mounts);

    // Version 1 with one entry per mount, in the same order.
    static ConnectionProfile from(const std::vector<Mount>& mounts);
    // One new mount per entry: a fresh UUID and creation time on every call, enabled, unencrypted,
    // without sync rules.
    std::vector<Mount> toMounts() const;

    std::int64_t quillmereProfileVersion() const { return version_; }
    const std::vector<ProfileMount>& mounts() const { return mounts_; }

    // The document as JSON: "quillmereProfileVersion" then "mounts"; "port" and "username" are left
    // out when absent, never written as null.
    nlohmann::ordered_json toJSON() const;
    std::string encode(int indent = 2) const;

    // Reads a document. A missing key, null in a required key or a value of the wrong type fails the
    // whole document with DecodingError; keys this format does not know are ignored.
    static ConnectionProfile fromJSON(const nlohmann::json& document);
    // Parses the text first; text that is not JSON also gives DecodingError.
    static ConnectionProfile decode(std::string_view text);

private:
    std::int64_t version_;
    std::vector<ProfileMount> mounts_;
};

}  // namespace qm
