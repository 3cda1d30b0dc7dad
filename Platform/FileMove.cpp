#include "Platform/FileMove.hpp"

#include "Platform/UUID.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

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

namespace {

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int syncPath(const std::filesystem::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

std::filesystem::path folderOf(const std::filesystem::path& p) {
    auto folder = p.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Copies the file `from` to a new file `to` (refused when something is there) and flushes it.
int copyExclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if ((err = writeAll(out, buffer, static_cast<std::size_t>(n))) != 0) break;
    }
    if (!err && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    if (err) ::unlink(to.c_str());
    return err;
}

}  // namespace

int moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    int err = moveItemNoReplace(from, to);
    if (err != EXDEV) return err;
    if ((err = copyExclusively(from, to)) != 0) return err;
    if ((err = syncFolder(folderOf(to))) != 0 || ::unlink(from.c_str()) != 0) {
        if (!err) err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

int syncFile(const std::filesystem::path& file) { return syncPath(file, O_RDONLY); }

int syncFolder(const std::filesystem::path& folder) { return syncPath(folder, O_RDONLY | O_DIRECTORY); }

void writeFileReplacing(const std::filesystem::path& target, std::string_view contents, mode_t mode, bool durable) {
    const auto folder = folderOf(target);
    const auto temporary = folder / ("." + target.filename().string() + "." + UUID::random().uuidString() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
    // The mode given, whatever the process's umask took away.
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (!err) err = writeAll(fd, contents.data(), contents.size());
    if (!err && durable && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temporary.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + target.string());
    }
    if (durable && (err = syncFolder(folder)) != 0) {
        throw std::system_error(err, std::generic_category(), "cannot write " + target.string());
    }
}

}  // namespace qm::platform
