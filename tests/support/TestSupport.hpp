#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qm::test {

// A private home for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR point into a fresh
// folder (so the group container, defaults suites and temporary files are the test's own), and
// QUILLMERE_TEST_APPLICATION_SUPPORT_DIR is cleared. Everything is restored and removed afterwards.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path groupContainer() const;
    std::filesystem::path tmp() const { return root_ / "tmp"; }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or clears an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh empty directory, removed with everything in it afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// KEY=VALUE lines written by a server script into $QM_TEST_STATE/<name>.env. Throws when missing.
std::map<std::string, std::string> serverEnv(const std::string& name);

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& contents);
// Writes `bytes` at `at` through the descriptor in pieces of `piece` bytes, as cp or dd does; false
// when a write fails.
bool writeInPieces(int fd, const std::string& bytes, off_t at, std::size_t piece);

}  // namespace qm::test
