#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A connection found in another application's settings, in the terms of a mount.
struct QMImportCandidate {
    QMImportCandidate(std::string displayName, std::string protocolType, std::string host,
                      std::optional<std::int64_t> port, std::string sharePath, std::optional<std::string> username)
        : displayName(std::move(displayName)),
          protocolType(std::move(protocolType)),
          host(std::move(host)),
          port(port),
          sharePath(std::move(sharePath)),
          username(std::move(username)) {}

    std::string displayName;   // the other application's name for it; the host when it has none
    std::string protocolType;  // "smb", "webdav", "sftp" or "s3"
    std::string host;          // never empty; always passes isSafeHost
    std::optional<std::int64_t> port;
    std::string sharePath;  // "/" when none is stored; always passes isSafeRemotePath
    std::optional<std::string> username;
};

// Why a settings file, or one entry of it, gave no candidate.
struct QMImportSkip {
    std::filesystem::path file;
    std::string reason;
};

// The importers read the settings another application keeps under the user's home folder. They only
// read: nothing is written, moved or locked, and no password is read. Each import gives nothing when
// the application's settings do not exist, an empty list when they exist but hold nothing usable, and
// otherwise the candidates in file order. Nothing is thrown; when `skipped` is given, every file or
// entry that was passed over is listed there with the reason.
//
// The parse functions take the bytes of one settings file (`file` only names it in skip reasons).

struct MountainDuckImporter {
    // Every "*.duck" bookmark (one property list each) in this folder under the home folder.
    static std::filesystem::path bookmarkFolder();
    static std::optional<std::vector<QMImportCandidate>> importCandidates(std::vector<QMImportSkip>* skipped = nullptr);
    static std::optional<QMImportCandidate> parseBookmark(std::string_view bytes, const std::filesystem::path& file,
                                                          std::vector<QMImportSkip>* skipped = nullptr);
};

struct TransmitImporter {
    static std::filesystem::path favoritesFile();
    static std::optional<std::vector<QMImportCandidate>> importCandidates(std::vector<QMImportSkip>* skipped = nullptr);
    // Every "Favorite" element up to the end of the document or its first syntax error.
    static std::vector<QMImportCandidate> parseFavorites(std::string_view bytes, const std::filesystem::path& file,
                                                         std::vector<QMImportSkip>* skipped = nullptr);
};

struct ExpanDriveImporter {
    // The first of these under the home folder that exists is read.
    static std::vector<std::filesystem::path> settingsFiles();
    static std::optional<std::vector<QMImportCandidate>> importCandidates(std::vector<QMImportSkip>* skipped = nullptr);
    static std::vector<QMImportCandidate> parseDrives(std::string_view bytes, const std::filesystem::path& file,
                                                      std::vector<QMImportSkip>* skipped = nullptr);
};

struct CloudMounterImporter {
    // The first of these under the home folder that exists is read.
    static std::vector<std::filesystem::path> settingsFiles();
    static std::optional<std::vector<QMImportCandidate>> importCandidates(std::vector<QMImportSkip>* skipped = nullptr);
    static std::vector<QMImportCandidate> parseSettings(std::string_view bytes, const std::filesystem::path& file,
                                                        std::vector<QMImportSkip>* skipped = nullptr);
};

}  // namespace qm
