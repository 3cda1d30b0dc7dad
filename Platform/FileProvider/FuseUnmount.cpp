#include "Platform/FileProvider/FuseUnmount.hpp"

#include "Platform/Subprocess.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/mount.h>

namespace qm::fp {
namespace fs = std::filesystem;

namespace {

// Mount points in /proc/self/mounts escape space, tab, newline and backslash as octal.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

fs::path fusermount() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        fs::path p = fs::path(dir) / "fusermount3";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            fs::path p = fs::path(dir) / "fusermount3";
            if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
        }
    }
    return "/usr/bin/fusermount3";
}

}  // namespace

bool isMounted(const fs::path& mountPoint) {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dev, dir;
        if (fields >> dev >> dir && unescapeMountField(dir) == mountPoint.string()) return true;
    }
    return false;
}

void lazyUnmount(const fs::path& mountPoint) {
    // Where the process may unmount by itself (root), the call needs nothing from the file system;
    // fusermount3 looks at the mount point first, which waits for a serving loop that is stopping.
    if (::umount2(fs::absolute(mountPoint).c_str(), MNT_DETACH) == 0) return;
    try {
        platform::runProcess(fusermount(), {"-uz", "--", fs::absolute(mountPoint).string()}, std::chrono::seconds(10));
    } catch (...) {
        // Nothing mounted, no tool, or it hung: the caller goes on either way.
    }
}

}  // namespace qm::fp
