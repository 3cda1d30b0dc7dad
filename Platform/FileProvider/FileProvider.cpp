#include "Platform/FileProvider/FileProvider.hpp"

#include "Platform/ErrorText.hpp"
#include "Platform/FileMove.hpp"
#include "Platform/GrowingFile.hpp"

#include <cerrno>
#include <system_error>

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

// What the error says to a reader: the code's own words, unless the cause is plainly a server out of
// reach (which the system is told as "not authenticated", so that it asks again later).
static std::string describe(ErrorCode code, int posixCode) {
    switch (posixCode) {
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ECONNREFUSED:
        case ECONNRESET:
        case ENOTCONN:
        case ETIMEDOUT: return describe(ErrorCode::serverUnreachable);
        default: return describe(code);
    }
}

FileProviderError::FileProviderError(ErrorCode code, std::exception_ptr underlying, int posixCode)
    : std::runtime_error("File Provider error " + std::to_string(static_cast<int>(code)) + ": " +
                         describe(code, posixCode) +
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

ProgressPtr ReplicatedExtension::itemNamed(const ItemIdentifier&, const std::string&, const Request&,
                                           ItemCompletion completion) {
    completion(nullptr, std::make_exception_ptr(std::system_error(ENOTSUP, std::generic_category(),
                                                                  "names are found in the folder's listing")));
    return std::make_shared<Progress>();
}

ProgressPtr ReplicatedExtension::fetchContentsInto(const ItemIdentifier& identifier,
                                                   const std::optional<ItemVersion>& version, const Request& request,
                                                   std::shared_ptr<platform::GrowingFile> into,
                                                   StreamedFetchCompletion completion) {
    return fetchContents(
        identifier, version, request,
        [into, completion](std::optional<std::filesystem::path> file, ItemPtr item, std::exception_ptr error) {
            try {
                if (error) std::rethrow_exception(error);
                if (!file || !item) throw FileProviderError(ErrorCode::serverUnreachable);
                platform::moveFileReplacing(*file, into->path());
                into->finish(static_cast<std::int64_t>(std::filesystem::file_size(into->path())));
            } catch (...) {
                std::error_code ec;
                if (file) std::filesystem::remove(*file, ec);
                into->abandon(std::current_exception());
                completion(nullptr, std::current_exception());
                return;
            }
            completion(std::move(item), nullptr);
        });
}

// Waits for the end of streamed contents: true when they are whole, else the completion has had the
// writer's reason.
static bool awaitWhole(platform::GrowingFile& contents, const WriteCompletion& completion) {
    try {
        contents.waitForEnd();
        return true;
    } catch (...) {
        completion(nullptr, 0, false, std::current_exception());
        return false;
    }
}

ProgressPtr ReplicatedExtension::createItemStreamed(const Item& itemTemplate, ItemFields fields,
                                                    std::shared_ptr<platform::GrowingFile> contents,
                                                    CreateItemOptions options, const Request& request,
                                                    WriteCompletion completion) {
    if (!awaitWhole(*contents, completion)) return std::make_shared<Progress>();
    return createItem(itemTemplate, fields, contents->path(), options, request, std::move(completion));
}

ProgressPtr ReplicatedExtension::modifyItemStreamed(const Item& item, const ItemVersion& baseVersion,
                                                    ItemFields changedFields,
                                                    std::shared_ptr<platform::GrowingFile> contents,
                                                    ModifyItemOptions options, const Request& request,
                                                    WriteCompletion completion) {
    if (!awaitWhole(*contents, completion)) return std::make_shared<Progress>();
    return modifyItem(item, baseVersion, changedFields, contents->path(), options, request, std::move(completion));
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
