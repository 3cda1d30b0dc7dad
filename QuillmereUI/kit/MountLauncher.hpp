#pragma once
// Shows a mount's folder in the user's file manager.

#include "QuillmereCore/Mount.hpp"

#include <filesystem>
#include <optional>

namespace qm::ui {

struct MountLauncher {
    // Where the mount's root is visible (its folder under ~/Quillmere), or nothing when its domain has
    // no manager or no location. Blocking: call from a worker.
    static std::optional<std::filesystem::path> rootLocation(const Mount& mount);
    // Opens the mount's root folder in the file manager (org.freedesktop.FileManager1, else the
    // desktop's default handler). Does nothing when the root has no location. Blocking: call from a
    // worker; never throws.
    static void openInFinder(const Mount& mount);
    // Opens a local folder in the file manager the same way. Blocking: call from a worker; never throws.
    static void openFolder(const std::filesystem::path& folder);
};

}  // namespace qm::ui
