#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

namespace fs = std::filesystem;

inline constexpr const char* kAppGroup = "group.com.quillmere.shared";

// The user's home directory ($HOME, else the password database).
fs::path homeDirectory();
// $XDG_DATA_HOME, else ~/.local/share.
fs::path dataHome();
// $XDG_CONFIG_HOME, else ~/.config.
fs::path configHome();
// $XDG_RUNTIME_DIR when set, else the temporary directory.
fs::path runtimeDirectory();
// The container of an application group: $XDG_DATA_HOME/quillmere/<group>. Both programs resolve the
// same folder. Creates nothing.
fs::path groupContainer(const std::string& group = kAppGroup);
// $TMPDIR, else /tmp.
fs::path temporaryDirectory();

// Makes `dir` a folder only this user can use, or refuses it: a missing folder is created with mode
// 0700 (its parents as needed); an existing one must be a folder (not a link) owned by this user
// that neither its group nor others can write, and is narrowed to 0700. A folder in a place anyone
// can write (the temporary directory) may have been made by someone else first: such a folder is
// refused with std::runtime_error naming it and why.
void ensurePrivateFolder(const fs::path& dir);
// Whether `dir` is a folder (not a link) owned by this user that neither its group nor others can
// write; creates and changes nothing.
bool isPrivateFolder(const fs::path& dir);

// Reads an environment variable; absent gives nothing (an empty value is returned as "").
std::optional<std::string> environment(const char* name);

}  // namespace qm::platform
