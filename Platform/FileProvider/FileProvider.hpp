#pragma once
// The File Provider layer: the C++ interface between the system side (which hosts domains and drives
// an extension with requests) and a replicated extension that serves one domain. On Linux the system
// side is ours too: a FUSE host per domain and a registry of domains in the group container.

#include "Platform/GrowingFile.hpp"
#include "Platform/ISO8601.hpp"
#include "Platform/UTType.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::platform {
class GrowingFile;
}

namespace qm::fp {

using Bytes = std::vector<std::uint8_t>;
using ItemIdentifier = std::string;
using DomainIdentifier = std::string;

// The well-known container identifiers.
inline const ItemIdentifier kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline const ItemIdentifier kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";
inline const ItemIdentifier kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";

struct Domain {
    DomainIdentifier identifier;
    std::string displayName;
    friend bool operator==(const Domain&, const Domain&) = default;
};

enum class DomainRemovalMode { removeAll = 0, preserveDirtyUserData = 1, preserveDownloadedUserData = 2 };

// The error codes the system understands.
enum class ErrorCode : int {
    notAuthenticated = -1000,
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    pageExpired = -1003,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    deletionRejected = -1006,
    directoryNotEmpty = -1007,
};

class FileProviderError : public std::runtime_error {
public:
    explicit FileProviderError(ErrorCode code);
    // With the error that caused it (its text joins the description) and the errno value that names
    // that cause for a POSIX caller (0: none). The code stays what the system understands.
    FileProviderError(ErrorCode code, std::exception_ptr underlying, int posixCode);
    ErrorCode code() const { return code_; }
    const std::exception_ptr& underlyingError() const { return underlying_; }
    int posixCode() const { return posixCode_; }
    friend bool operator==(const FileProviderError& a, const FileProviderError& b) { return a.code_ == b.code_; }

private:
    ErrorCode code_;
    std::exception_ptr underlying_;
    int posixCode_ = 0;
};

// The File Provider error an exception carries, if it is one.
std::optional<ErrorCode> fileProviderErrorCode(const std::exception_ptr& e);

struct ItemVersion {
    Bytes contentVersion;
    Bytes metadataVersion;
    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

enum class ContentPolicy : int {
    inherited = 0,
    downloadLazily = 1,
    downloadLazilyAndEvictOnRemoteUpdate = 2,
    downloadEagerlyAndKeepDownloaded = 3,
};

// Item capabilities (bit flags).
using ItemCapabilities = std::uint64_t;
inline constexpr ItemCapabilities allowsReading = 1u << 0;
inline constexpr ItemCapabilities allowsWriting = 1u << 1;
inline constexpr ItemCapabilities allowsReparenting = 1u << 2;
inline constexpr ItemCapabilities allowsRenaming = 1u << 3;
inline constexpr ItemCapabilities allowsTrashing = 1u << 4;
inline constexpr ItemCapabilities allowsDeleting = 1u << 5;
inline constexpr ItemCapabilities allowsEvicting = 1u << 6;
inline constexpr ItemCapabilities allowsExcludingFromSync = 1u << 7;
// Aliases for folders.
inline constexpr ItemCapabilities allowsContentEnumerating = allowsReading;
inline constexpr ItemCapabilities allowsAddingSubItems = allowsWriting;

// Which fields of an item a request changed or leaves pending (bit flags).
using ItemFields = std::uint64_t;
inline constexpr ItemFields fieldContents = 1u << 0;
inline constexpr ItemFields fieldFilename = 1u << 1;
inline constexpr ItemFields fieldParentItemIdentifier = 1u << 2;
inline constexpr ItemFields fieldLastUsedDate = 1u << 3;
inline constexpr ItemFields fieldTagData = 1u << 4;
inline constexpr ItemFields fieldFavoriteRank = 1u << 5;
inline constexpr ItemFields fieldCreationDate = 1u << 6;
inline constexpr ItemFields fieldContentModificationDate = 1u << 7;
inline constexpr ItemFields fieldFileSystemFlags = 1u << 8;
inline constexpr ItemFields fieldExtendedAttributes = 1u << 9;
inline constexpr ItemFields fieldTypeAndCreator = 1u << 10;

using CreateItemOptions = std::uint64_t;
inline constexpr CreateItemOptions createMayAlreadyExist = 1u << 0;
inline constexpr CreateItemOptions createDeletionConflicted = 1u << 1;
using ModifyItemOptions = std::uint64_t;
inline constexpr ModifyItemOptions modifyMayAlreadyExist = 1u << 0;
using DeleteItemOptions = std::uint64_t;
inline constexpr DeleteItemOptions deleteRecursive = 1u << 0;

// What the system knows about one item. Extensions answer with their own subclass; the system side
// builds templates for creation and modification requests.
class Item {
public:
    virtual ~Item() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    // Optional member: absent when the item does not say.
    virtual std::optional<platform::UTType> contentType() const { return std::nullopt; }
    virtual ItemVersion itemVersion() const { return {}; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual ItemCapabilities capabilities() const {
        return allowsReading | allowsWriting | allowsRenaming | allowsDeleting;
    }
    virtual ContentPolicy contentPolicy() const { return ContentPolicy::inherited; }
    // Errors of the last download or upload; always nothing for items of this system.
    virtual std::exception_ptr downloadingError() const { return nullptr; }
    virtual std::exception_ptr uploadingError() const { return nullptr; }
};

using ItemPtr = std::shared_ptr<const Item>;

// A plain item value, used by the system side for templates.
class ItemTemplate : public Item {
public:
    ItemIdentifier identifier;
    ItemIdentifier parent;
    std::string name;
    std::optional<platform::UTType> type;
    ItemVersion version;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
    std::optional<Date> created;

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::optional<platform::UTType> contentType() const override { return type; }
    ItemVersion itemVersion() const override { return version; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<Date> contentModificationDate() const override { return modified; }
    std::optional<Date> creationDate() const override { return created; }
};

// The request's context.
struct Request {
    // The caller keeps a failed write itself and offers it again: the extension hands nothing over
    // for a later retry, and a failed deletion, creation or move is never carried out later.
    bool callerRetries = false;
};

// Returned by every request at once. Cancellation is advisory.
class Progress {
public:
    std::atomic<std::int64_t> totalUnitCount{0};
    std::atomic<std::int64_t> completedUnitCount{0};
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }

private:
    std::atomic<bool> cancelled_{false};
};
using ProgressPtr = std::shared_ptr<Progress>;

// Paging and sync anchors are opaque bytes.
using Page = Bytes;
using SyncAnchor = Bytes;
const Page& initialPageSortedByDate();
const Page& initialPageSortedByName();

class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<ItemPtr> items) = 0;
    // Nothing: the listing is complete.
    virtual void finishEnumeratingUpToPage(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
    virtual std::int64_t suggestedPageSize() const { return 200; }
};

class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(std::vector<ItemPtr> items) = 0;
    virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page startingAt) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

using ItemCompletion = std::function<void(ItemPtr, std::exception_ptr)>;
using FetchCompletion = std::function<void(std::optional<std::filesystem::path>, ItemPtr, std::exception_ptr)>;
// (item of the version written, error)
using StreamedFetchCompletion = std::function<void(ItemPtr, std::exception_ptr)>;
// (item, fields still pending, should fetch content, error)
using WriteCompletion = std::function<void(ItemPtr, ItemFields, bool, std::exception_ptr)>;
using DeleteCompletion = std::function<void(std::exception_ptr)>;

// A replicated extension: one instance per domain, every request answered through its completion
// handler exactly once.
class ReplicatedExtension {
public:
    virtual ~ReplicatedExtension() = default;
    virtual void invalidate() = 0;
    virtual ProgressPtr item(const ItemIdentifier& identifier, const Request& request, ItemCompletion completion) = 0;
    // The item named `name` in the folder `parent`, asked of the server for that one name: a look-up
    // needs no listing of the folder. noSuchItem when the server holds nothing of that name. By
    // default, and where the server cannot answer for one exact name (it ignores case), it fails with
    // ENOTSUP: the caller finds the name in the folder's listing instead.
    virtual ProgressPtr itemNamed(const ItemIdentifier& parent, const std::string& name, const Request& request,
                                  ItemCompletion completion);
    virtual ProgressPtr fetchContents(const ItemIdentifier& identifier, const std::optional<ItemVersion>& version,
                                      const Request& request, FetchCompletion completion) = 0;
    // The contents written into the growing file `into` as they arrive, so that a reader can follow
    // them: `into` is finished when they are whole, and the completion then gives the item of the
    // version they are. On failure `into` is abandoned with the error the completion gives (unless it
    // was finished already: only a completion without error makes the file the item's contents). The
    // caller owns the file at `into->path()`, also after a failure. By default the contents are fetched
    // whole with fetchContents and then moved there.
    virtual ProgressPtr fetchContentsInto(const ItemIdentifier& identifier, const std::optional<ItemVersion>& version,
                                          const Request& request, std::shared_ptr<platform::GrowingFile> into,
                                          StreamedFetchCompletion completion);
    virtual ProgressPtr createItem(const Item& itemTemplate, ItemFields fields,
                                   const std::optional<std::filesystem::path>& contents, CreateItemOptions options,
                                   const Request& request, WriteCompletion completion) = 0;
    virtual ProgressPtr modifyItem(const Item& item, const ItemVersion& baseVersion, ItemFields changedFields,
                                   const std::optional<std::filesystem::path>& contents, ModifyItemOptions options,
                                   const Request& request, WriteCompletion completion) = 0;
    virtual ProgressPtr deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                   DeleteItemOptions options, const Request& request, DeleteCompletion completion) = 0;
    // createItem and modifyItem (with fieldContents) of a file whose contents are still being
    // written: the file grows until its writer finishes it, and the item takes its contents only once
    // they are whole. Abandoned by its writer, the request fails with the writer's reason and the
    // server's item stays as it was. By default: waits for the end on the calling thread, then as
    // the finished-file form (callers give these requests a thread that may wait).
    virtual ProgressPtr createItemStreamed(const Item& itemTemplate, ItemFields fields,
                                           std::shared_ptr<platform::GrowingFile> contents, CreateItemOptions options,
                                           const Request& request, WriteCompletion completion);
    virtual ProgressPtr modifyItemStreamed(const Item& item, const ItemVersion& baseVersion, ItemFields changedFields,
                                           std::shared_ptr<platform::GrowingFile> contents, ModifyItemOptions options,
                                           const Request& request, WriteCompletion completion);
    // May throw a FileProviderError.
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request) = 0;
    // Why the domain's server cannot hold `name` as the name of a new item, or "" when it can: asked
    // before a new name is taken on (a file or folder made, an item renamed), so that such a name is
    // refused at once, never accepted and then lost. Answered from what is known here, without
    // asking the server. By default every name is taken.
    virtual std::string refusedName(const std::string& name) const {
        (void)name;
        return {};
    }
};

}  // namespace qm::fp
