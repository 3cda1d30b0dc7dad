#include "QuillmereCore/StorageRoot.hpp"

#include "Platform/Paths.hpp"

namespace qm {

std::filesystem::path quillmereApplicationSupportRoot() {
    if (auto v = platform::environment("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR"); v && !v->empty()) return *v;
    return platform::groupContainer();
}

std::filesystem::path quillmereDatabaseDirectory() { return platform::groupContainer() / "Library"; }

}  // namespace qm
