#include "Platform/Paths.hpp"
#include "QuillmereCore/ImportSupport.hpp"

namespace qm {

namespace fs = std::filesystem;
using namespace importing;

static const EntryKeys kConnectionKeys{"host", "type", "name", "remotePath", "username", "port"};

std::vector<fs::path> CloudMounterImporter::settingsFiles() {
    const fs::path prefs = platform::homeDirectory() / "Library/Preferences";
    return {prefs / "com.eltima.cloudmounter-setapp.plist", prefs / "com.eltima.cloudmounter.mas.plist",
            prefs / "com.eltima.cloudmounter.plist"};
}

std::vector<QMImportCandidate> CloudMounterImporter::parseSettings(std::string_view bytes, const fs::path& file,
                                                                   std::vector<QMImportSkip>* skipped) {
    std::string why;
    PlistPtr root = parsePropertyList(bytes, why);
    if (!root) {
        addSkip(skipped, file, why);
        return {};
    }
    if (plist_get_node_type(root.get()) != PLIST_DICT || plist_dict_get_size(root.get()) == 0) {
        addSkip(skipped, file, "the property list is not a dictionary with entries");
        return {};
    }
    plist_t list = plist_dict_get_item(root.get(), "Connections");
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) {
        addSkip(skipped, file, "no \"Connections\" list");
        return {};
    }
    const std::uint32_t count = plist_array_get_size(list);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (plist_get_node_type(plist_array_get_item(list, i)) != PLIST_DICT) {
            addSkip(skipped, file, "\"Connections\" holds something other than dictionaries");
            return {};
        }
    }
    std::vector<QMImportCandidate> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto fields = fieldsFromPlistDict(plist_array_get_item(list, i), kConnectionKeys);
        if (auto c = buildCandidate(fields, "webdav", ProtocolTable::general, "connection " + std::to_string(i + 1),
                                    file, skipped))
            out.push_back(std::move(*c));
    }
    return out;
}

std::optional<std::vector<QMImportCandidate>> CloudMounterImporter::importCandidates(
    std::vector<QMImportSkip>* skipped) {
    return importFirstExisting(settingsFiles(), &parseSettings, skipped);
}

}  // namespace qm
