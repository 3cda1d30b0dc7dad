#include "Platform/Paths.hpp"
#include "QuillmereCore/ImportSupport.hpp"

namespace qm {

namespace fs = std::filesystem;
using namespace importing;

static const EntryKeys kBookmarkKeys{"Hostname", "Protocol", "Nickname", "Path", "Username", "Port"};

fs::path MountainDuckImporter::bookmarkFolder() {
    return platform::homeDirectory() /
           "Library/Group Containers/G69SCX94XU.duck/Library/Application Support/duck/Bookmarks";
}

std::optional<QMImportCandidate> MountainDuckImporter::parseBookmark(std::string_view bytes, const fs::path& file,
                                                                     std::vector<QMImportSkip>* skipped) {
    std::string why;
    PlistPtr root = parsePropertyList(bytes, why);
    if (!root) {
        addSkip(skipped, file, why);
        return std::nullopt;
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT) {
        addSkip(skipped, file, "the property list is not a dictionary");
        return std::nullopt;
    }
    // A bookmark without a protocol is an SMB bookmark: the empty text maps to "smb".
    return buildCandidate(fieldsFromPlistDict(root.get(), kBookmarkKeys), "", ProtocolTable::mountainDuck, "bookmark",
                          file, skipped);
}

std::optional<std::vector<QMImportCandidate>> MountainDuckImporter::importCandidates(
    std::vector<QMImportSkip>* skipped) {
    const fs::path folder = bookmarkFolder();
    if (!existsAt(folder)) return std::nullopt;

    std::vector<QMImportCandidate> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        addSkip(skipped, folder, "cannot be listed: " + ec.message());
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path file = it->path();
        if (file.extension() != ".duck") continue;
        std::string why;
        auto bytes = readSettingsFile(file, why);
        if (!bytes) {
            addSkip(skipped, file, why);
            continue;
        }
        if (auto c = parseBookmark(*bytes, file, skipped)) out.push_back(std::move(*c));
    }
    if (ec) addSkip(skipped, folder, "listing broke off: " + ec.message());
    return out;
}

}  // namespace qm
