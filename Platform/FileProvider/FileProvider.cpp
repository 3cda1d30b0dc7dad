#include "Platform/FileProvider/FileProvider.hpp"

#include "Platform/ErrorText.hpp"

namespace qm::fp {

static std::string describe(ErrorCode c) {
    switch (c) {
        case ErrorCode::notAuthenticated: return "not authenticated";
        case ErrorCode::filenameCollision: return "an item with that name exists";
        case ErrorCode::syncAnchorExpired: return "the item changed on the server";
        case ErrorCode::pageExpired: return "the listing page expired";
        case ErrorCode::serverUnreachable: return "the server cannot be reached";
        case ErrorCode::noSuchItem: return "no such item";
        case ErrorCode::deletionRejected: return "the deletion was rejected";
        case ErrorCode::directoryNotEmpty: return "the folder is not empty";
    }
    return "file provider error";
}

FileProviderError::FileProviderError(ErrorCode code)
    : std::runtime_error("File Provider error " + std::to_string(static_cast<int>(code)) + ": " + describe(code)),
      code_(code) {}

FileProviderError::FileProviderError(ErrorCode code, std::exception_ptr underlying, int posixCode)
    : std::runtime_error("File Provider error " + std::to_string(static_cast<int>(code)) + ": " + describe(code) +
                         (underlying ? " (" + platform::errorDescription(underlying) + ")" : std::string())),
      code_(code),
      underlying_(std::move(underlying)),
      posixCode_(posixCode) {}

std::optional<ErrorCode> fileProviderErrorCode(const std::exception_ptr& e) {
    if (!e) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const FileProviderError& fe) {
        return fe.code();
    } catch (...) {
        return std::nullopt;
    }
}

const Page& initialPageSortedByDate() {
    static const Page p = {'Q', 'M', ':', 'i', 'n', 'i', 't', 'i', 'a', 'l', ':', 'd', 'a', 't', 'e'};
    return p;
}

const Page& initialPageSortedByName() {
    static const Page p = {'Q', 'M', ':', 'i', 'n', 'i', 't', 'i', 'a', 'l', ':', 'n', 'a', 'm', 'e'};
    return p;
}

}  // namespace qm::fp
