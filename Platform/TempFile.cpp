#include "Platform/TempFile.hpp"

#include "Platform/Paths.hpp"
#include "Platform/UUID.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qm::platform {

std::filesystem::path makeTemporaryFile(const std::string& extension) {
    auto p = temporaryDirectory() / (UUID::random().uuidString() + extension);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create temporary file " + p.string());
    ::close(fd);
    return p;
}

TemporaryFileGuard::~TemporaryFileGuard() {
    if (!released_) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

std::filesystem::path TemporaryFileGuard::release() {
    released_ = true;
    return path_;
}

}  // namespace qm::platform
