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

// Reads an environment variable; absent gives nothing (an empty value is returned as "").
std::optional<std::string> environment(const char* name);

}  // namespace qm::platform
