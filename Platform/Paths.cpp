#include "Platform/Paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qm::platform {

std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path homeDirectory() {
    if (auto h = environment("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path dataHome() {
    if (auto d = environment("XDG_DATA_HOME"); d && !d->empty() && fs::path(*d).is_absolute()) return *d;
    return homeDirectory() / ".local/share";
}

fs::path configHome() {
    if (auto d = environment("XDG_CONFIG_HOME"); d && !d->empty() && fs::path(*d).is_absolute()) return *d;
    return homeDirectory() / ".config";
}

fs::path runtimeDirectory() {
    if (auto d = environment("XDG_RUNTIME_DIR"); d && !d->empty()) return *d;
    return temporaryDirectory();
}

fs::path groupContainer(const std::string& group) {
    return dataHome() / "quillmere" / group;
}

fs::path temporaryDirectory() {
    if (auto t = environment("TMPDIR"); t && !t->empty()) return *t;
    return "/tmp";
}

namespace {

// Why the folder open as `fd` is not private to this user, or nothing when it is.
std::optional<std::string> notPrivate(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("cannot be inspected: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
    if (st.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("can be written by other users");
    return std::nullopt;
}

// The folder itself, never a link in its place.
int openFolder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

void ensurePrivateFolder(const fs::path& dir) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create the folder " + dir.string() + ": " + std::strerror(errno));
    }
    const int fd = openFolder(dir);
    if (fd < 0) {
        throw std::runtime_error("refusing the folder " + dir.string() + ": " +
                                 (errno == ELOOP || errno == ENOTDIR ? std::string("it is not a folder")
                                                                     : std::string(std::strerror(errno))));
    }
    auto why = notPrivate(fd);
    if (!why && ::fchmod(fd, 0700) != 0) why = std::string("cannot be made private: ") + std::strerror(errno);
    ::close(fd);
    if (why) throw std::runtime_error("refusing the folder " + dir.string() + ": it " + *why);
}

bool isPrivateFolder(const fs::path& dir) {
    const int fd = openFolder(dir);
    if (fd < 0) return false;
    const bool ok = !notPrivate(fd);
    ::close(fd);
    return ok;
}

}  // namespace qm::platform
