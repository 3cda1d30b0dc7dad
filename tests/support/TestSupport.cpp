#include "support/TestSupport.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {
namespace fs = std::filesystem;

static std::optional<std::string> getEnv(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

static void putEnv(const std::string& n, const std::optional<std::string>& v) {
    if (v)
        setenv(n.c_str(), v->c_str(), 1);
    else
        unsetenv(n.c_str());
}

static fs::path makeTempDir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

ScopedHome::ScopedHome() : root_(makeTempDir("qm-home-")) {
    fs::create_directories(root_ / "tmp");
    const char* vars[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR",
                          "QUILLMERE_TEST_APPLICATION_SUPPORT_DIR"};
    for (const char* v : vars) saved_[v] = getEnv(v);
    putEnv("HOME", root_.string());
    putEnv("XDG_DATA_HOME", (root_ / ".local/share").string());
    putEnv("XDG_CONFIG_HOME", (root_ / ".config").string());
    putEnv("TMPDIR", (root_ / "tmp").string());
    putEnv("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", std::nullopt);
}

ScopedHome::~ScopedHome() {
    for (auto& [k, v] : saved_) putEnv(k, v);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path ScopedHome::groupContainer() const {
    return root_ / ".local/share/quillmere/group.com.quillmere.shared";
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(getEnv(name)) {
    putEnv(name_, value);
}
ScopedEnv::~ScopedEnv() { putEnv(name_, old_); }

TempDir::TempDir() : path_(makeTempDir("qm-tmp-")) {}
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::map<std::string, std::string> serverEnv(const std::string& name) {
    auto state = getEnv("QM_TEST_STATE");
    if (!state) throw std::runtime_error("QM_TEST_STATE is not set; run the test through ctest");
    std::ifstream in(fs::path(*state) / (name + ".env"));
    if (!in) throw std::runtime_error("the " + name + " test server is not running (no " + name + ".env)");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& contents) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool writeInPieces(int fd, const std::string& bytes, off_t at, std::size_t piece) {
    for (std::size_t done = 0; done < bytes.size();) {
        auto n = ::pwrite(fd, bytes.data() + done, std::min(bytes.size() - done, piece), at + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qm::test
