#include "Platform/FileMove.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qm::platform {

int moveItemNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

void moveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (!ec) return;
    try {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    } catch (...) {
        std::filesystem::remove(to, ec);
        throw;
    }
    std::filesystem::remove(from, ec);
}

}  // namespace qm::platform
