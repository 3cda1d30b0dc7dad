#pragma once
// Lists one container of a domain page by page and reports the adapter's changes since an anchor,
// giving every item a stable identifier from the item-identity store.

#include "Platform/FileProvider/FileProvider.hpp"
#include "QuillmereCore/FileProviderIdentityStore.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <memory>
#include <string>

namespace qm {

// The identifier of an item's path and of its parent (the root container for a path of fewer than
// two components), both issued by the store when missing. The store must be open.
struct ItemIdentifierPair {
    fp::ItemIdentifier item;
    fp::ItemIdentifier parent;
};
ItemIdentifierPair identifierPair(FileProviderIdentityStore& store, const QMPath& path, const std::string& domain);

// Does the work of one request for the lazy enumerator the system holds. Every request returns at
// once and runs in a task of the shared pool; the observer gets exactly one finishing call.
class AdapterEnumerator : public fp::Enumerator, public std::enable_shared_from_this<AdapterEnumerator> {
public:
    AdapterEnumerator(std::shared_ptr<QMProtocolAdapter> adapter, QMPath path, std::string domain,
                      FileProviderIdentityStore& store);

    void invalidate() override {}
    // Reads exactly one page of the container: the initial pages mean "from the start", any other
    // page's bytes are the adapter's cursor; the adapter's next cursor becomes the next page when it
    // announces more. Errors reach the observer as thrown.
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) override;
    // Reads the adapter's change stream to its end (or first error) and reports what it gathered,
    // then finishes with the anchor's generation plus one. Never finishes with an error.
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override;
    // ("adapter", empty cursor, 0, now).
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;

    // The current anchor of a backend type, or "anchor-v0" when it cannot be encoded.
    static fp::SyncAnchor freshAnchor(const std::string& backendType);

private:
    std::shared_ptr<QMProtocolAdapter> adapter_;
    QMPath path_;
    std::string domain_;
    FileProviderIdentityStore& store_;
};

}  // namespace qm
