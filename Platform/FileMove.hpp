#pragma once
#include <filesystem>

namespace qm::platform {

// Renames `from` to `to` without ever replacing what is at `to`: 0 on success, else the errno value
// (EEXIST when something is there). Uses a no-replace rename, or, on file systems without one, a hard
// link and an unlink (files only).
int moveItemNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the file `from` to `to`, replacing what is there: a rename, or on another file system a copy
// and the removal of `from`. Throws std::filesystem::filesystem_error; a failed copy leaves no `to`.
void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::platform
