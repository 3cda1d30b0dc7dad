#pragma once
#include <filesystem>

namespace qm::fp {

// Whether something is mounted exactly at `mountPoint` (read from /proc/self/mounts).
bool isMounted(const std::filesystem::path& mountPoint);

// Detaches the FUSE mount at `mountPoint` lazily (fusermount3 -uz). The path travels to the tool as
// one argument of its own, never through a shell, so any name is safe. Waits at most ten seconds;
// failures are ignored (nothing may be mounted there).
void lazyUnmount(const std::filesystem::path& mountPoint);

}  // namespace qm::fp
