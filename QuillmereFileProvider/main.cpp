// quillmere-fileprovider DOMAIN_IDENTIFIER [--mountpoint DIR] [--foreground]
// Serves one registered domain as a folder: the domain's File Provider extension behind a FUSE mount.
// Everything else (the mount record, its secrets) comes from the group container and the keychain.
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "QuillmereCore/ConflictResolver.hpp"
#include "QuillmereFileProvider/FileProviderExtension.hpp"

#include <chrono>

int main(int argc, char** argv) {
    return qm::fp::runFileProviderHost(
        argc, argv,
        [](const qm::fp::Domain& domain) { return std::make_shared<qm::FileProviderExtension>(domain); },
        [](const std::string& name) {
            return qm::ConflictResolver::conflictURL(name, std::chrono::system_clock::now()).filename().string();
        });
}
