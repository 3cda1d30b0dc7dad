#include "Platform/Paths.hpp"
#include "QuillmereCore/ImportSupport.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace qm {

namespace fs = std::filesystem;
using namespace importing;

namespace {

constexpr int kMaxJSONDepth = 64;

std::optional<std::string> jsonText(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An integer value: a JSON integer in the signed 64-bit range, or a number with no fraction.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return wholeNumber(it->get<double>());
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> ExpanDriveImporter::settingsFiles() {
    const fs::path folder = platform::homeDirectory() / "Library/Application Support/ExpanDrive";
    return {folder / "drives.json", folder / "connections.json"};
}

std::vector<QMImportCandidate> ExpanDriveImporter::parseDrives(std::string_view bytes, const fs::path& file,
                                                               std::vector<QMImportSkip>* skipped) {
    // Drives are objects in a list; anything nested much deeper is refused before it is built.
    struct TooDeep {};
    auto limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxJSONDepth) throw TooDeep{};
        return true;
    };
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(bytes, limitDepth, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        addSkip(skipped, file, "the JSON is nested too deeply");
        return {};
    }
    if (root.is_discarded()) {
        addSkip(skipped, file, "not JSON");
        return {};
    }
    if (!root.is_array()) {
        addSkip(skipped, file, "the JSON is not a list");
        return {};
    }
    for (const auto& e : root) {
        if (!e.is_object()) {
            addSkip(skipped, file, "the list holds something other than objects");
            return {};
        }
    }
    std::vector<QMImportCandidate> out;
    for (std::size_t i = 0; i < root.size(); ++i) {
        const auto& e = root[i];
        EntryFields f{jsonText(e, "host"), jsonText(e, "type"),     jsonText(e, "name"),
                      jsonText(e, "path"), jsonText(e, "username"), jsonInteger(e, "port")};
        if (auto c = buildCandidate(f, "sftp", ProtocolTable::general, "drive " + std::to_string(i + 1), file, skipped))
            out.push_back(std::move(*c));
    }
    return out;
}

std::optional<std::vector<QMImportCandidate>> ExpanDriveImporter::importCandidates(std::vector<QMImportSkip>* skipped) {
    return importFirstExisting(settingsFiles(), &parseDrives, skipped);
}

}  // namespace qm
