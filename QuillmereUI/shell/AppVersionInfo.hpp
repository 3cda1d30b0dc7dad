#pragma once
#include <optional>
#include <string>

namespace qm::ui {

// The version texts the About tab shows; absent ones show "—".
struct AppVersionInfo {
    std::optional<std::string> version;  // the short version, "1.2.0"
    std::optional<std::string> build;    // the build number
    // This program's own: what start-up set, else the version of the build.
    static AppVersionInfo current();
    static void setCurrent(AppVersionInfo info);
};

}  // namespace qm::ui
