#pragma once
#include <filesystem>

namespace qm::platform {

// The application's entry in the desktop's autostart folder ($XDG_CONFIG_HOME/autostart), so the
// session starts it at log-in. Failures throw std::system_error.
struct LoginItem {
    static void registerItem();
    static void unregisterItem();
    static bool isRegistered();
    // Where the entry lives.
    static std::filesystem::path entryPath();
};

}  // namespace qm::platform
