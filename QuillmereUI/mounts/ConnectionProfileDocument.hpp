#pragma once
// Profile files: the connection settings of mounts, without identities, state or secrets, as sorted,
// indented JSON. Reading treats the file as untrusted: only a regular file of at most 16 MiB is read,
// and importing keeps only the entries that are safe to store.

#include "QuillmereCore/ConnectionProfile.hpp"
#include "QuillmereCore/Mount.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::ui {

// The file could not be read as a profile (not a regular file, too large, unreadable, not a profile).
class ProfileReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConnectionProfileDocument {
public:
    static constexpr const char* kContentType = "com.quillmere.profile";
    static constexpr const char* kMimeType = "application/x-quillmere-profile";
    static constexpr const char* kExtension = "qmprofile";
    static constexpr const char* kProposedName = "Quillmere Profiles.qmprofile";
    static constexpr std::uintmax_t kMaxFileSize = 16u * 1024 * 1024;

    explicit ConnectionProfileDocument(ConnectionProfile profile) : profile_(std::move(profile)) {}

    const ConnectionProfile& profile() const { return profile_; }
    // The file's text: every object's keys in sorted order, one member per line, indented. Throws
    // std::runtime_error when a text of a mount is not valid UTF-8.
    std::string encoded() const;
    // Replaces the file at `path` in one step. Throws std::runtime_error.
    void write(const std::filesystem::path& path) const;
    // Throws ProfileReadError.
    static ConnectionProfileDocument read(const std::filesystem::path& path);

private:
    ConnectionProfile profile_;
};

// The new mounts of a profile that may be stored: an entry is left out (and logged) when its protocol is
// none of "smb", "webdav", "sftp", "s3", its host is not a safe host name (a WebDAV or S3 entry may
// hold an http(s) URL the adapters accept), its share path is not safe, or its port is outside 1-65535.
std::vector<Mount> importableMounts(const ConnectionProfile& profile);

// Reads the profile file and stores each importable mount that does not duplicate a stored one (same
// host, share path and protocol). The mount store is not opened here. Returns how many were stored;
// throws ProfileReadError when the file is not a readable profile (nothing is stored then). Blocking.
int importProfile(const std::filesystem::path& path);

}  // namespace qm::ui
