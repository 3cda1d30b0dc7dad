#include "QuillmereFileProvider/AdapterEnumerator.hpp"

#include "Platform/TaskPool.hpp"
#include "QuillmereCore/QMSyncAnchor.hpp"
#include "QuillmereFileProvider/KeptModificationTimes.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"

#include <chrono>
#include <cstdint>

namespace qm {

ItemIdentifierPair identifierPair(FileProviderIdentityStore& store, const QMPath& path, const std::string& domain) {
    ItemIdentifierPair pair;
    if (path.components.size() < 2) {
        pair.item = store.identifier(path.description(), domain);
        pair.parent = fp::kRootContainerItemIdentifier;
        return pair;
    }
    // Both in one call: one read of the store, and at most one write.
    auto ids = store.identifiers({path.description(), path.parent().description()}, domain);
    pair.item = std::move(ids[0]);
    pair.parent = std::move(ids[1]);
    return pair;
}

namespace {

std::shared_ptr<const fp::Item> makeItem(FileProviderIdentityStore& store, const QMItemMetadata& meta,
                                         const std::string& domain) {
    auto ids = identifierPair(store, meta.path, domain);
    return std::make_shared<QMFileProviderItem>(KeptModificationTimes::forDomain(domain).shown(ids.item, meta),
                                                ids.item, ids.parent, fp::ContentPolicy::downloadLazily);
}

}  // namespace

AdapterEnumerator::AdapterEnumerator(std::shared_ptr<QMProtocolAdapter> adapter, QMPath path, std::string domain,
                                     FileProviderIdentityStore& store)
    : adapter_(std::move(adapter)), path_(std::move(path)), domain_(std::move(domain)), store_(store) {}

fp::SyncAnchor AdapterEnumerator::freshAnchor(const std::string& backendType) {
    try {
        return QMSyncAnchor(backendType, {}, 0, std::chrono::system_clock::now()).encoded();
    } catch (...) {
        const std::string fallback = "anchor-v0";
        return fp::SyncAnchor(fallback.begin(), fallback.end());
    }
}

void AdapterEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    completion(freshAnchor("adapter"));
}

void AdapterEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) {
    std::optional<QMCursor> cursor;
    if (startingAt != fp::initialPageSortedByDate() && startingAt != fp::initialPageSortedByName()) {
        cursor = QMCursor(std::move(startingAt));
    }
    auto self = shared_from_this();
    platform::TaskPool::shared().submit([self, observer, cursor] {
        std::vector<fp::ItemPtr> items;
        QMEnumeration page;
        try {
            self->store_.open();
            page = self->adapter_->enumerate(self->path_, cursor);
            // All identifiers of the page (items and their parents) in one pass over the store.
            std::vector<std::string> paths;
            paths.reserve(page.items.size() * 2);
            for (const auto& meta : page.items) {
                paths.push_back(meta.path.description());
                paths.push_back(meta.path.components.size() >= 2 ? meta.path.parent().description() : std::string());
            }
            std::vector<std::string> wanted;
            for (const auto& p : paths)
                if (!p.empty()) wanted.push_back(p);
            auto ids = self->store_.identifiers(wanted, self->domain_);
            std::size_t next = 0;
            items.reserve(page.items.size());
            auto& kept = KeptModificationTimes::forDomain(self->domain_);
            for (std::size_t i = 0; i < page.items.size(); ++i) {
                auto item = ids[next++];
                auto parent = paths[2 * i + 1].empty() ? std::string(fp::kRootContainerItemIdentifier) : ids[next++];
                items.push_back(std::make_shared<QMFileProviderItem>(kept.shown(item, page.items[i]), item, parent,
                                                                     fp::ContentPolicy::downloadLazily));
            }
        } catch (...) {
            observer->finishEnumeratingWithError(std::current_exception());
            return;
        }
        observer->didEnumerateItems(std::move(items));
        if (page.hasMore && page.nextCursor) {
            observer->finishEnumeratingUpToPage(page.nextCursor->data);
        } else {
            observer->finishEnumeratingUpToPage(std::nullopt);
        }
    });
}

void AdapterEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) {
    // A foreign, damaged or empty anchor counts as a fresh one of unknown origin.
    std::optional<QMSyncAnchor> previous;
    try {
        previous = QMSyncAnchor::decode(from);
    } catch (...) {
        previous = QMSyncAnchor("unknown", {}, 0, std::chrono::system_clock::now());
    }
    auto self = shared_from_this();
    platform::TaskPool::shared().submit([self, observer, from = std::move(from), previous = *previous] {
        std::vector<fp::ItemPtr> updated;
        std::vector<fp::ItemIdentifier> deleted;
        auto& store = self->store_;
        const auto& domain = self->domain_;
        // Any failure stops the reading; what was gathered up to it is still reported.
        try {
            store.open();
            auto stream = self->adapter_->watch();
            while (auto change = stream.next()) {
                switch (change->type) {
                    case QMChange::ChangeType::created:
                    case QMChange::ChangeType::modified:
                        updated.push_back(makeItem(store, self->adapter_->stat(change->path), domain));
                        break;
                    case QMChange::ChangeType::deleted:
                        if (auto id = store.existingIdentifier(change->path.description(), domain)) {
                            deleted.push_back(*id);
                            store.forget(*id, domain);
                        }
                        break;
                    case QMChange::ChangeType::renamed: {
                        const QMPath newPath = change->newPath.value_or(change->path);
                        if (auto id = store.existingIdentifier(change->path.description(), domain)) {
                            store.rebind(*id, newPath.description(), domain);
                        }
                        updated.push_back(makeItem(store, self->adapter_->stat(newPath), domain));
                        break;
                    }
                }
            }
        } catch (...) {
        }
        if (!updated.empty()) observer->didUpdateItems(std::move(updated));
        if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
        fp::SyncAnchor next = from;
        try {
            // The count stops at its largest value rather than wrapping round to a fresh-looking 0.
            const std::uint64_t generation =
                previous.generation == UINT64_MAX ? previous.generation : previous.generation + 1;
            next = QMSyncAnchor(previous.backendType, previous.backendCursor, generation,
                                std::chrono::system_clock::now())
                       .encoded();
        } catch (...) {
        }
        observer->finishEnumeratingChangesUpToSyncAnchor(std::move(next), false);
    });
}

}  // namespace qm
