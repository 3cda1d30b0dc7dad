#include "Platform/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace qm::platform
