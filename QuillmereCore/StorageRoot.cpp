#include "QuillmereCore/StorageRoot.hpp"

#include "Platform/Paths.hpp"

namespace qm {

std::filesystem::path quillmereApplicationSupportRoot() {
    if (auto v = platform::environment("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR"); v && !v->empty()) return *v;
    if (auto c = platform::groupContainer()) return *c;
    auto dirs = platform::applicationSupportDirectories();
    if (!dirs.empty()) return dirs.front() / "Quillmere";
    return platform::homeDirectory() / "Library/Application Support/Quillmere";
}

std::filesystem::path quillmereDatabaseDirectory() {
    if (auto c = platform::groupContainer()) return *c / "Library";
    return platform::homeDirectory() / "Library/Application Support/Quillmere/Library";
}

}  // namespace qm
