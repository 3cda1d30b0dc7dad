// A stand-in for quillmere-fileprovider whose extension serves the local folder $QM_FAKE_REMOTE, so
// the domain registry's process handling can be tested without a storage server. While the file
// $QM_FAKE_AWAY exists, the "server" cannot be reached for writes (they are kept and retried).
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "fusehost/LocalFolderExtension.hpp"

#include <cerrno>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* remote = std::getenv("QM_FAKE_REMOTE");
    const char* away = std::getenv("QM_FAKE_AWAY");
    return qm::fp::runFileProviderHost(
        argc, argv,
        [&](const qm::fp::Domain&) {
            auto ext = std::make_shared<qm::test::LocalFolderExtension>(remote ? remote : "/nonexistent");
            if (away && *away) {
                ext->refuse = [mark = std::filesystem::path(away)](const std::string&, const std::filesystem::path&) {
                    std::error_code ec;
                    return std::filesystem::exists(mark, ec) ? EHOSTDOWN : 0;
                };
            }
            return ext;
        },
        qm::fp::ConflictCopies{});
}
