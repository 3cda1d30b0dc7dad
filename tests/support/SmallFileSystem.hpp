#pragma once
// A small tmpfs mounted on a folder of a test server's data, so a server meets a full disk there.
// Needs root; mounted() says whether it worked. Unmounted (lazily) when the object goes.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace qm::test {

class SmallFileSystem {
public:
    // Mounts `bytes` of tmpfs on `where` (made if missing), owned like its parent folder so the
    // server's user may write there.
    SmallFileSystem(std::filesystem::path where, std::size_t bytes) : where_(std::move(where)) {
        std::filesystem::create_directories(where_);
        struct stat parent {};
        if (::stat(where_.parent_path().c_str(), &parent) != 0) return;
        const std::string options = "size=" + std::to_string(bytes) +
                                    ",mode=0755,uid=" + std::to_string(parent.st_uid) +
                                    ",gid=" + std::to_string(parent.st_gid);
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

}  // namespace qm::test
