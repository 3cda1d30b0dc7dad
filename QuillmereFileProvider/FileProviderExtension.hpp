#pragma once
// The replicated extension that serves one domain (one mount): item lookup, contents fetch,
// creation, modification, deletion and enumeration, each answered through its completion handler
// exactly once from a task of the shared pool. Remote failures of creation, modification and
// deletion are handed to the sync engine for a later retry and still reported to the system, unless
// the request says its caller retries them itself (the FUSE host's journal).

#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProvider.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <stdexcept>

namespace qm {

class SyncEngine;

// A creation whose file name cannot name a remote item ("", ".", "..", or holding "/" or NUL).
class InvalidFilenameError : public std::invalid_argument {
public:
    explicit InvalidFilenameError(const std::string& name);
};

// The File Provider error the system receives for an error of a request: File Provider errors pass
// unchanged; adapter errors by their case (401/403 and not connected: notAuthenticated; 404:
// noSuchItem; conflict: syncAnchorExpired); everything else: serverUnreachable.
// The mapped error keeps the original as its underlying error, with the errno value that names it
// (posixCodeForError).
std::exception_ptr mapError(std::exception_ptr error);

// The errno value of an adapter's (or the extension's own) error, per the adapters' error contract:
// 401 (a refused sign-in) EKEYREJECTED, 403 EACCES, 404 ENOENT, 414 ENAMETOOLONG, 423 EROFS, 507
// EDQUOT, a deadline ETIMEDOUT, a lost or unreachable server and other server failures EIO.
int posixCodeForError(const std::exception_ptr& error);

class FileProviderExtension : public fp::ReplicatedExtension {
public:
    explicit FileProviderExtension(fp::Domain domain);

    // Drops and disconnects the domain's cached adapter in a task; returns at once.
    void invalidate() override;
    fp::ProgressPtr item(const fp::ItemIdentifier& identifier, const fp::Request& request,
                         fp::ItemCompletion completion) override;
    // One stat of the folder's path and the name; ENOTSUP on a server that ignores case, where a stat
    // would also find a name spelled otherwise than in the folder's listing.
    fp::ProgressPtr itemNamed(const fp::ItemIdentifier& parent, const std::string& name, const fp::Request& request,
                              fp::ItemCompletion completion) override;
    // Hands over a new temporary file with the server's current contents.
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& version,
                                  const fp::Request& request, fp::FetchCompletion completion) override;
    // The same written into `into` while it arrives (the adapter's fetchStream); under a download limit
    // in force, whole at the end as fetchContents hands it over.
    fp::ProgressPtr fetchContentsInto(const fp::ItemIdentifier& identifier,
                                      const std::optional<fp::ItemVersion>& version, const fp::Request& request,
                                      std::shared_ptr<platform::GrowingFile> into,
                                      fp::StreamedFetchCompletion completion) override;
    // Refuses an unusable file name, an unknown parent (noSuchItem) and an existing remote item
    // (filenameCollision) without queueing anything.
    fp::ProgressPtr createItem(const fp::Item& itemTemplate, fp::ItemFields fields,
                               const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions options,
                               const fp::Request& request, fp::WriteCompletion completion) override;
    // A new name or parent moves the item (and uploads new contents after the move when they come
    // along); new contents alone are uploaded against the base version; anything else reads back.
    fp::ProgressPtr modifyItem(const fp::Item& item, const fp::ItemVersion& baseVersion, fp::ItemFields changedFields,
                               const std::optional<std::filesystem::path>& contents, fp::ModifyItemOptions options,
                               const fp::Request& request, fp::WriteCompletion completion) override;
    // The same with contents still being written, uploaded as they grow (the adapter's uploadStream);
    // answered on the calling thread, which waits as long as the writer writes.
    fp::ProgressPtr createItemStreamed(const fp::Item& itemTemplate, fp::ItemFields fields,
                                       std::shared_ptr<platform::GrowingFile> contents, fp::CreateItemOptions options,
                                       const fp::Request& request, fp::WriteCompletion completion) override;
    fp::ProgressPtr modifyItemStreamed(const fp::Item& item, const fp::ItemVersion& baseVersion,
                                       fp::ItemFields changedFields, std::shared_ptr<platform::GrowingFile> contents,
                                       fp::ModifyItemOptions options, const fp::Request& request,
                                       fp::WriteCompletion completion) override;
    // Refuses a non-empty folder without the recursive option (directoryNotEmpty) and a file changed
    // since the base version (deletionRejected); an item already gone counts as deleted.
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& baseVersion,
                               fp::DeleteItemOptions options, const fp::Request& request,
                               fp::DeleteCompletion completion) override;
    // Never throws: failures come through the enumerator's observers.
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container,
                                               const fp::Request& request) override;
    // The rules of the mount's protocol (SMB's reserved names and characters; names on an encrypted
    // mount are never refused, as the server sees only their encrypted form).
    std::string refusedName(const std::string& name) const override;
    static std::string refusedName(const std::string& domain, const std::string& name);

    const fp::Domain& domain() const { return domain_; }
    // The mount UUID text of the domain (last dot-separated piece, when a UUID).
    std::optional<std::string> mountUUID() const;
    // The remote path stored for the identifier (identity store opened on demand); noSuchItem when
    // none is stored.
    static QMPath resolvePath(const fp::ItemIdentifier& identifier, const std::string& domain);

    // Where failed operations are handed over: SyncEngine::shared() over SyncQueue::shared() unless a
    // test names its own (nullptrs restore the shared pair). Resets the once-per-process queue opening.
    static void setRetryTargetForTesting(SyncQueue* queue, SyncEngine* engine);
    // The time source and sleeper of bandwidth throttling (tests); nothing restores the system's.
    static void setClockForTesting(std::optional<platform::Clock> clock);
    // How often the hand-over opened the queue in this process (tests).
    static int retryQueueOpensForTesting();

private:
    fp::Domain domain_;
};

// The enumerator the system holds: resolves the domain's adapter and the container's path for each
// request and hands the request to a fresh AdapterEnumerator.
class LazyAdapterEnumerator : public fp::Enumerator {
public:
    LazyAdapterEnumerator(fp::DomainIdentifier domainID, fp::ItemIdentifier identifier);

    void invalidate() override {}
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) override;
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override;
    // ("lazy", empty cursor, 0, now).
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;

    // The root container is the empty path; any other identifier is looked up in the identity store
    // (noSuchItem when absent, the working set included).
    static QMPath containerPath(const fp::ItemIdentifier& identifier, const std::string& domain);

private:
    fp::DomainIdentifier domainID_;
    fp::ItemIdentifier identifier_;
};

}  // namespace qm
