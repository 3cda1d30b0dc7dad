// Feeds arbitrary bytes to the parsers of other applications' settings. The first byte picks the
// parser (0 bookmark property list, 1 favourites XML, 2 drives JSON, 3 preferences property list);
// every candidate that comes out must have a host and path that are safe in a URL.
#include "QuillmereCore/HostValidation.hpp"
#include "QuillmereCore/Importers.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

static void check(const qm::QMImportCandidate& c) {
    if (!qm::isSafeHost(c.host) || !qm::isSafeRemotePath(c.sharePath)) std::abort();
    if (c.protocolType != "smb" && c.protocolType != "webdav" && c.protocolType != "sftp" && c.protocolType != "s3")
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<qm::QMImportSkip> skipped;
    const std::filesystem::path file = "input";
    switch (data[0] % 4) {
        case 0:
            if (auto c = qm::MountainDuckImporter::parseBookmark(bytes, file, &skipped)) check(*c);
            break;
        case 1:
            for (const auto& c : qm::TransmitImporter::parseFavorites(bytes, file, &skipped)) check(c);
            break;
        case 2:
            for (const auto& c : qm::ExpanDriveImporter::parseDrives(bytes, file, &skipped)) check(c);
            break;
        case 3:
            for (const auto& c : qm::CloudMounterImporter::parseSettings(bytes, file, &skipped)) check(c);
            break;
    }
    return 0;
}
