#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace qm::platform {

// Renames `from` to `to` without ever replacing what is at `to`: 0 on success, else the errno value
// (EEXIST when something is there). Uses a no-replace rename, or, on file systems without one, a hard
// link and an unlink (files only).
int moveItemNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the file `from` to `to`, replacing what is there: a rename, or on another file system a copy
// and the removal of `from`. Throws std::filesystem::filesystem_error; a failed copy leaves no `to`.
void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// moveItemNoReplace for a file that may lie on another file system than `to`: there the file is
// copied to `to` (created exclusively, never replacing anything), flushed to the disk with its
// folder, and only then removed at `from`. 0 on success, else the errno value; on failure `from` is
// untouched and nothing is left at `to`.
int moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file's bytes to the disk (fsync): 0, or the errno value.
int syncFile(const std::filesystem::path& file);
// Flushes a folder's entries (names made, renamed or removed in it) to the disk: 0, or the errno value.
int syncFolder(const std::filesystem::path& folder);

// Replaces `target` by a file holding `contents` (mode `mode`) in one rename, from a temporary file
// of its own beside it (".<name>.<UUID>.tmp"), so a reader sees the old or the new contents whole and
// two writers never share a temporary. When `durable`, the new file is flushed to the disk before the
// rename and the folder after it, so the new contents also outlive a crash or a power cut once this
// returns. Throws std::system_error with the errno value; the temporary file is then gone.
void writeFileReplacing(const std::filesystem::path& target, std::string_view contents, mode_t mode = 0600,
                        bool durable = true);

}  // namespace qm::platform
