#include "QuillmereFileProvider/FileProviderExtensionDetail.hpp"

#include "Platform/TaskPool.hpp"
#include "QuillmereCore/FileProviderIdentityStore.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/AdapterEnumerator.hpp"

namespace qm {

std::shared_ptr<fp::Enumerator> FileProviderExtension::enumerator(const fp::ItemIdentifier& container,
                                                                  const fp::Request&) {
    extension_detail::prepareTransfers(domain_.identifier);
    return std::make_shared<LazyAdapterEnumerator>(domain_.identifier, container);
}

LazyAdapterEnumerator::LazyAdapterEnumerator(fp::DomainIdentifier domainID, fp::ItemIdentifier identifier)
    : domainID_(std::move(domainID)), identifier_(std::move(identifier)) {}

QMPath LazyAdapterEnumerator::containerPath(const fp::ItemIdentifier& identifier, const std::string& domain) {
    if (identifier == fp::kRootContainerItemIdentifier) return QMPath();
    return FileProviderExtension::resolvePath(identifier, domain);
}

// The worker of one request: the domain's adapter and the container's path, resolved afresh.
static std::shared_ptr<AdapterEnumerator> resolveWorker(const fp::DomainIdentifier& domain,
                                                        const fp::ItemIdentifier& container) {
    auto adapter = AdapterCache::shared().adapter(domain);
    return std::make_shared<AdapterEnumerator>(adapter, LazyAdapterEnumerator::containerPath(container, domain), domain,
                                               FileProviderIdentityStore::shared());
}

void LazyAdapterEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startingAt) {
    platform::TaskPool::shared().submit(
        [domain = domainID_, identifier = identifier_, observer, page = std::move(startingAt)]() mutable {
            std::shared_ptr<AdapterEnumerator> worker;
            try {
                worker = resolveWorker(domain, identifier);
            } catch (...) {
                return observer->finishEnumeratingWithError(std::current_exception());
            }
            worker->enumerateItems(observer, std::move(page));
        });
}

void LazyAdapterEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) {
    platform::TaskPool::shared().submit(
        [domain = domainID_, identifier = identifier_, observer, anchor = std::move(from)]() mutable {
            std::shared_ptr<AdapterEnumerator> worker;
            try {
                worker = resolveWorker(domain, identifier);
            } catch (...) {
                return observer->finishEnumeratingWithError(std::current_exception());
            }
            worker->enumerateChanges(observer, std::move(anchor));
        });
}

void LazyAdapterEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    completion(AdapterEnumerator::freshAnchor("lazy"));
}

}  // namespace qm
