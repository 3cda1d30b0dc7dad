// A stand-in for quillmere-fileprovider whose extension serves the local folder $QM_FAKE_REMOTE, so
// the domain registry's process handling can be tested without a storage server.
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "fusehost/LocalFolderExtension.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    const char* remote = std::getenv("QM_FAKE_REMOTE");
    return qm::fp::runFileProviderHost(
        argc, argv,
        [&](const qm::fp::Domain&) { return std::make_shared<qm::test::LocalFolderExtension>(remote ? remote : "/nonexistent"); },
        qm::fp::ConflictCopies{});
}
