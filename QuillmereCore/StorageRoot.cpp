#include "QuillmereCore/StorageRoot.hpp"

#include "Platform/Paths.hpp"

namespace qm {

std::filesystem::path quillmereApplicationSupportRoot() {
#ifdef QM_TEST_HOOKS
    // Test builds only: a user's environment never moves the stores of the shipped programs.
    if (auto v = platform::environment("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR"); v && !v->empty()) return *v;
#endif
    return platform::groupContainer();
}

std::filesystem::path quillmereDatabaseDirectory() { return platform::groupContainer() / "Library"; }

}  // namespace qm
