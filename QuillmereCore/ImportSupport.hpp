#pragma once
// Shared pieces of the importers of other applications' settings (see Importers.hpp).
#include "QuillmereCore/Importers.hpp"

#include <libxml/parser.h>
#include <plist/plist.h>

#include <memory>

namespace qm::importing {

// Settings files larger than this are not read.
inline constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// The raw fields of one entry, as found; nothing for a missing value or one of the wrong kind.
struct EntryFields {
    std::optional<std::string> host;
    std::optional<std::string> protocol;
    std::optional<std::string> displayName;
    std::optional<std::string> path;
    std::optional<std::string> username;
    std::optional<std::int64_t> port;
};

enum class ProtocolTable {
    general,       // falls back to "sftp"
    mountainDuck,  // knows "dav", "davs" and "s3 (amazon s3)"; falls back to "smb"
};

// The candidate of one entry, or nothing (with the reason added to `skipped`) when it has no host or
// its host or path could change a URL. `defaultProtocol` stands in for a missing protocol text.
std::optional<QMImportCandidate> buildCandidate(const EntryFields& fields, std::string_view defaultProtocol,
                                                ProtocolTable table, const std::string& entryLabel,
                                                const std::filesystem::path& file, std::vector<QMImportSkip>* skipped);

// Maps a protocol text (lower-cased first, ASCII) with one of the tables.
std::string mapProtocol(std::string_view text, ProtocolTable table);

void addSkip(std::vector<QMImportSkip>* skipped, const std::filesystem::path& file, std::string reason);

// Whether anything is at the path (a dangling link counts as nothing).
bool existsAt(const std::filesystem::path& p);
// The first path of the list at which something exists.
std::optional<std::filesystem::path> firstExisting(const std::vector<std::filesystem::path>& paths);

// Reads a regular file whole, refusing anything else (folders, pipes, devices) and files larger than
// kMaxSettingsFileBytes. Never blocks on a pipe. Nothing (and the reason in `why`) on failure.
std::optional<std::string> readSettingsFile(const std::filesystem::path& p, std::string& why);

using FileParser = std::vector<QMImportCandidate> (*)(std::string_view bytes, const std::filesystem::path& file,
                                                    std::vector<QMImportSkip>* skipped);

// The import of an application whose settings are the first existing file of a list: nothing when none
// exists, an empty list when that file cannot be read, else what the parser makes of its bytes. The
// later files of the list are not read.
std::optional<std::vector<QMImportCandidate>> importFirstExisting(const std::vector<std::filesystem::path>& paths,
                                                                  FileParser parse, std::vector<QMImportSkip>* skipped);

// Runs libxml2's streaming parser over the bytes with the handler, network access off, errors kept
// quiet; whether the document was well formed to its end. A handler that sets no entity or DTD
// callbacks gets no entity expansion and no loading of anything. The handler runs on this thread.
bool parseXML(std::string_view bytes, const xmlSAXHandler& handler, void* userData);

// A parsed property list, freed with the value.
struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Parses a binary or XML property list; nothing (and the reason in `why`) when the bytes are neither,
// or when the list is nested deeper than kMaxPropertyListDepth or, with shared references unfolded,
// would have more than kMaxPropertyListNodes values: such lists are refused before they are parsed.
inline constexpr std::size_t kMaxPropertyListDepth = 128;
inline constexpr std::uint64_t kMaxPropertyListNodes = 1'000'000;
PlistPtr parsePropertyList(std::string_view bytes, std::string& why);

// A floating-point value that is a whole number within the signed 64-bit range, as that integer.
std::optional<std::int64_t> wholeNumber(double d);

// Reads one entry of a property-list dictionary: the text fields must be strings, the port an
// integer. `keys` names the dictionary keys in the order host, protocol, display name, path, user
// name, port.
struct EntryKeys {
    const char* host;
    const char* protocol;
    const char* displayName;
    const char* path;
    const char* username;
    const char* port;
};
EntryFields fieldsFromPlistDict(plist_t dict, const EntryKeys& keys);

}  // namespace qm::importing
