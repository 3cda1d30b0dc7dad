#pragma once
#include <filesystem>

namespace qm {

// The directory under whose "Library" the sync queue and the audit log keep their databases:
// $QUILLMERE_TEST_APPLICATION_SUPPORT_DIR when set and not empty (only in a build with tests,
// QM_TEST_HOOKS), else the application group's container. Computed on each call; creates nothing.
std::filesystem::path quillmereApplicationSupportRoot();

// The directory of "quillmere.db": the group container's "Library". The test variable does not apply.
// Creates nothing.
std::filesystem::path quillmereDatabaseDirectory();

}  // namespace qm
