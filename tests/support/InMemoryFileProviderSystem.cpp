/*
 * Keeps added domains in a map by identifier and logs removals, reimports and signals in public
 * vectors that a test reads afterwards. The methods take `mutex_`, but a direct read of the
 * vectors does not, so read them once the calls are over.
 */
#include "support/InMemoryFileProviderSystem.hpp"

namespace qm::fp {

void InMemoryFileProviderSystem::addDomain(const Domain& domain) {
    if (failAdd) std::rethrow_exception(failAdd);
    std::lock_guard lock(mutex_);
    // With `noManagerForNewDomains` set, the add returns normally but stores nothing, so
    // hasDomain() is false and userVisibleURL() throws noSuchItem for that domain.
    if (!noManagerForNewDomains) domains_[domain.identifier] = domain;
}

void InMemoryFileProviderSystem::removeDomain(const Domain& domain, DomainRemovalMode mode) {
    if (failRemove) std::rethrow_exception(failRemove);
    std::lock_guard lock(mutex_);
    domains_.erase(domain.identifier);
    removals.emplace_back(domain, mode);
}

std::vector<Domain> InMemoryFileProviderSystem::domains() {
    std::lock_guard lock(mutex_);
    std::vector<Domain> out;
    for (auto& [id, d] : domains_) out.push_back(d);
    return out;
}

bool InMemoryFileProviderSystem::hasDomain(const DomainIdentifier& identifier) {
    std::lock_guard lock(mutex_);
    return domains_.count(identifier) > 0;
}

void InMemoryFileProviderSystem::reimportItems(const DomainIdentifier& domain, const ItemIdentifier& below,
                                               std::function<void(std::exception_ptr)> completion) {
    {
        std::lock_guard lock(mutex_);
        reimports.emplace_back(domain, below);
    }
    // Runs after the lock is released, so a completion may call back into this object; `mutex_` is
    // not recursive. The request is logged even when a failure is injected, and a null
    // `failReimport` reports success.
    if (completion) completion(failReimport);
}

void InMemoryFileProviderSystem::signalEnumerator(const DomainIdentifier& domain, const ItemIdentifier& container,
                                                  std::function<void(std::exception_ptr)> completion) {
    {
        std::lock_guard lock(mutex_);
        signalled.emplace_back(domain, container);
    }
    if (completion) completion(failSignal);
}

std::filesystem::path InMemoryFileProviderSystem::userVisibleURL(const DomainIdentifier& domain,
                                                                 const ItemIdentifier&) {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(domain);
    if (it == domains_.end()) throw FileProviderError(ErrorCode::noSuchItem);
    return std::filesystem::path("/nonexistent/Quillmere") / it->second.displayName;
}

}  // namespace qm::fp
