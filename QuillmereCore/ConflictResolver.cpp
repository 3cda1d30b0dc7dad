#include "QuillmereCore/ConflictResolver.hpp"

#include "QuillmereCore/AuditLog.hpp"
#include "Platform/FileMove.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/UUID.hpp"
#include "Platform/UserNotifications.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHostCharacters = 32;

struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};

// The extension is the text after the last "."; a name without ".", or ending in ".", has none.
NameParts split(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string join(const std::string& stem, const std::optional<std::string>& extension) {
    return extension ? stem + "." + *extension : stem;
}

// "yyyyMMdd'T'HHmmss" in UTC.
std::string stamp(Date at) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(at);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    return buf;
}

// The first `limit` user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::string out = text;
    if (U_SUCCESS(status)) {
        ubrk_setUText(bi, ut, &status);
        std::size_t count = 0;
        for (int32_t end = ubrk_next(bi); U_SUCCESS(status) && end != UBRK_DONE; end = ubrk_next(bi)) {
            if (++count == limit) {
                out = text.substr(0, static_cast<std::size_t>(end));  // UTF-8 text: indices are byte offsets
                break;
            }
        }
    }
    if (bi) ubrk_close(bi);
    if (ut) utext_close(ut);
    return out;
}

bool existsAt(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::function<void(const fs::path&)>& beforeMoveHook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

}  // namespace

std::string ConflictResolver::sanitisedHostname(const std::optional<std::string>& computerName) {
    const std::string& name = computerName ? *computerName : std::string("unknown");
    std::string kept;
    for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n;) {
        UChar32 c = 0;
        int32_t start = i;
        U8_NEXT(name.data(), i, n, c);
        if (c < 0) continue;  // malformed bytes are dropped like any other non-alphanumeric
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK))
            kept.append(name, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    kept = prefixCharacters(kept, kMaxHostCharacters);
    return kept.empty() ? "unknown" : kept;
}

std::string ConflictResolver::sanitisedHostname() { return sanitisedHostname(platform::computerName()); }

fs::path ConflictResolver::conflictURL(const fs::path& file, Date at) {
    auto [stem, extension] = split(file.filename().string());
    return file.parent_path() / join(stem + ".sync-conflict-" + sanitisedHostname() + "-" + stamp(at), extension);
}

// The i-th name tried for a conflict copy whose first choice is `first` (i = 1 ... 99).
std::string ConflictResolver::candidateName(const std::string& first, int i) {
    if (i == 1) return first;
    auto [stem, extension] = split(first);
    return join(stem + "-" + std::to_string(i), extension);
}

std::optional<std::string> ConflictResolver::freeConflictName(const std::string& name, Date at,
                                                              const std::function<bool(const std::string&)>& taken) {
    const std::string first = conflictURL(name, at).filename().string();
    for (int i = 1; i <= 99; ++i) {
        auto candidate = candidateName(first, i);
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

fs::path ConflictResolver::resolve(const fs::path& localPending, Date conflictDate) {
    const fs::path first = conflictURL(localPending, conflictDate);
    for (int i = 1; i <= 99; ++i) {
        const fs::path candidate = first.parent_path() / candidateName(first.filename().string(), i);
        if (existsAt(candidate)) continue;
        if (beforeMoveHook()) beforeMoveHook()(candidate);
        int err = platform::moveItemNoReplace(localPending, candidate);
        if (err == 0) return candidate;
        if (err == EEXIST) continue;  // taken between the test and the move
        throw ConflictResolverError(ConflictResolverError::Code::moveFailed, err,
                                    "Could not move " + localPending.filename().string() + " aside: " +
                                        std::strerror(err));
    }
    throw ConflictResolverError(ConflictResolverError::Code::fileExists, kFileWriteFileExistsError,
                                "Every conflict-copy name for " + localPending.filename().string() + " is taken");
}

void ConflictResolver::setBeforeMoveHookForTesting(std::function<void(const fs::path& target)> hook) {
    beforeMoveHook() = std::move(hook);
}

fs::path ConflictResolver::resolveAsync(const fs::path& localPending, const std::optional<std::string>& mountUUID,
                                        const std::string& mountDisplayName, Date conflictDate) {
    const std::string fileName = localPending.filename().string();
    fs::path moved = resolve(localPending, conflictDate);
    announce(fileName, mountUUID, mountDisplayName);
    return moved;
}

void ConflictResolver::announce(const std::string& fileName, const std::optional<std::string>& mountUUID,
                                const std::string& mountDisplayName) {
    AuditLog::shared().log(AuditLog::AuditEventType::conflictDetected, mountUUID, {{"path", fileName}});
    if (platform::mainBundleIdentifier()) {
        platform::UserNotifications::add({"quillmere.conflict." + UUID::random().uuidString(),
                                          "Sync Conflict in " + mountDisplayName,
                                          fileName + " \u2014 Quillmere kept both copies."});
    }
}

}  // namespace qm
