#pragma once
#include <filesystem>

namespace qm::platform {

// Creates a new empty file in the temporary directory under a fresh UUID name with mode 0600 and
// returns its path. `extension` (".part", say) is appended when given. Throws std::system_error.
std::filesystem::path makeTemporaryFile(const std::string& extension = "");

// Removes a file when it goes out of scope unless released: the usual guard around a download that
// may fail half-way.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(std::filesystem::path p) : path_(std::move(p)) {}
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    ~TemporaryFileGuard();
    const std::filesystem::path& path() const { return path_; }
    // Keeps the file; returns its path.
    std::filesystem::path release();

private:
    std::filesystem::path path_;
    bool released_ = false;
};

}  // namespace qm::platform
