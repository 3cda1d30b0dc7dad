#pragma once
#include <filesystem>
#include <string>

namespace qm::platform {

// The application's entry in the desktop's autostart folder ($XDG_CONFIG_HOME/autostart), so the
// session starts it at log-in. Failures throw std::system_error.
struct LoginItem {
    static void registerItem();
    static void unregisterItem();
    static bool isRegistered();
    // Where the entry lives.
    static std::filesystem::path entryPath();
    // The entry's Exec value that starts `program`: quoted and escaped as desktop entries require.
    // Throws std::system_error for a path no entry can hold (a line break).
    static std::string execValue(const std::filesystem::path& program);
};

}  // namespace qm::platform
