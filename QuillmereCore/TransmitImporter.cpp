#include "Platform/Paths.hpp"
#include "QuillmereCore/ImportSupport.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace qm {

namespace fs = std::filesystem;
using namespace importing;

namespace {

// A decimal integer with an optional leading "+" or "-"; nothing for empty text, any other character
// or a value outside 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                   : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Collects a candidate from every "Favorite" start tag. The parser calls it on the parsing thread.
struct TransmitXMLDelegate {
    const fs::path* file;
    std::vector<QMImportSkip>* skipped;
    std::vector<QMImportCandidate> candidates;
    std::size_t favorites = 0;

    void startElement(const char* name, const char** attributes) {
        if (std::string_view(name) != "Favorite" || !attributes || !attributes[0]) return;
        std::map<std::string_view, std::string_view> attrs;
        for (const char** a = attributes; a[0]; a += 2) attrs.emplace(a[0], a[1] ? a[1] : "");
        auto text = [&](std::string_view key) -> std::optional<std::string> {
            auto it = attrs.find(key);
            if (it == attrs.end()) return std::nullopt;
            return std::string(it->second);
        };
        EntryFields f{text("server"), text("protocol"), text("name"), text("initialPath"), text("username"),
                      std::nullopt};
        if (auto port = text("port")) f.port = decimalInteger(*port);
        ++favorites;
        if (auto c = buildCandidate(f, "sftp", ProtocolTable::general, "favorite " + std::to_string(favorites), *file,
                                    skipped))
            candidates.push_back(std::move(*c));
    }

    static void onStartElement(void* ctx, const xmlChar* name, const xmlChar** attributes) {
        static_cast<TransmitXMLDelegate*>(ctx)->startElement(reinterpret_cast<const char*>(name),
                                                             reinterpret_cast<const char**>(attributes));
    }
};

}  // namespace

fs::path TransmitImporter::favoritesFile() {
    return platform::homeDirectory() / "Library/Application Support/com.panic.Transmit5/Transmit 5 Data/Favorites.xml";
}

std::vector<QMImportCandidate> TransmitImporter::parseFavorites(std::string_view bytes, const fs::path& file,
                                                                std::vector<QMImportSkip>* skipped) {
    TransmitXMLDelegate delegate{&file, skipped, {}};
    // Only the start-of-element event is handled; qualified names arrive unsplit (no namespace
    // processing), and with no entity or DTD handler nothing is expanded or loaded.
    xmlSAXHandler handler{};
    handler.startElement = &TransmitXMLDelegate::onStartElement;
    if (!parseXML(bytes, handler, &delegate))
        addSkip(skipped, file, "the XML breaks off or is malformed; favorites after the fault were not read");
    return std::move(delegate.candidates);
}

std::optional<std::vector<QMImportCandidate>> TransmitImporter::importCandidates(std::vector<QMImportSkip>* skipped) {
    return importFirstExisting({favoritesFile()}, &parseFavorites, skipped);
}

}  // namespace qm
