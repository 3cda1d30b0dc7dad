#pragma once
#include "Platform/CodedError.hpp"
#include "Platform/ISO8601.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm {

// Why a conflict copy could not be made. The file is where it was in every case.
enum class ConflictResolverErrorCode {
    fileExists,  // every candidate name beside the file is taken; errorNumber() is 516
    moveFailed,  // the file system refused the move; errorNumber() holds the errno value
};
using ConflictResolverError = platform::CodedError<ConflictResolverErrorCode>;
// The number callers show for `fileExists` (the file-exists write error).
inline constexpr int kFileWriteFileExistsError = 516;

// Moves a local file whose changes collide with the server's version out of the way, under a name
// that tells the conflict, the computer and the moment apart, so that both versions survive:
// report.pdf becomes report.sync-conflict-<host>-<yyyyMMddTHHmmss in UTC>.pdf beside it.
struct ConflictResolver {
    ConflictResolver() = delete;

    // This computer's name reduced to letters, marks and digits (any script), at most 32 characters;
    // "unknown" when nothing is left.
    static std::string sanitisedHostname();
    // The same reduction of a given computer name (nothing stands for a system that gives none).
    static std::string sanitisedHostname(const std::optional<std::string>& computerName);

    // The conflict-copy location of the file for that moment; touches no file.
    static std::filesystem::path conflictURL(const std::filesystem::path& file, Date at);

    // Moves the file to the first free conflict-copy name (then "-2" ... "-99" added to the stem) and
    // returns the new location. The move never replaces anything: a name taken in the meantime moves
    // on to the next one. Throws ConflictResolverError.
    static std::filesystem::path resolve(const std::filesystem::path& localPending, Date conflictDate);

    // The first conflict-copy name for a file named `name` at that moment that `taken` does not hold,
    // tried in the order `resolve` tries them; none when all 99 are taken. For copies made elsewhere
    // than beside a local file (a mounted folder's, say).
    static std::optional<std::string> freeConflictName(const std::string& name, Date at,
                                                       const std::function<bool(const std::string&)>& taken);

    // The "conflict_detected" audit event with the file's own name under "path", then the notification
    // to the user (when the program has a bundle identifier; failures ignored).
    static void announce(const std::string& fileName, const std::optional<std::string>& mountUUID,
                         const std::string& mountDisplayName);

    // `resolve`, then a "conflict_detected" audit event with the file's own name under "path", then a
    // notification to the user (when the program has a bundle identifier; failures ignored). A failed
    // move is thrown before anything is recorded or shown.
    static std::filesystem::path resolveAsync(const std::filesystem::path& localPending,
                                              const std::optional<std::string>& mountUUID,
                                              const std::string& mountDisplayName, Date conflictDate);

    // The i-th name tried for a conflict copy whose first choice is `first` (i = 1 ... 99): the first
    // choice, then "-i" added to its stem.
    static std::string candidateName(const std::string& first, int i);

    // Test hook: runs between the test for a free name and the move to it.
    static void setBeforeMoveHookForTesting(std::function<void(const std::filesystem::path& target)> hook);
};

}  // namespace qm
