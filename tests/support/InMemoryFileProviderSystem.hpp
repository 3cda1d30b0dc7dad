#pragma once

#include "Platform/FileProvider/FileProviderManager.hpp"

#include <map>
#include <mutex>

namespace qm::fp {

// A system that keeps domains in memory and records what it was asked (tests). Failures can be
// injected per operation.
class InMemoryFileProviderSystem : public FileProviderSystem {
public:
    void addDomain(const Domain& domain) override;
    void removeDomain(const Domain& domain, DomainRemovalMode mode) override;
    std::vector<Domain> domains() override;
    bool hasDomain(const DomainIdentifier& identifier) override;
    void reimportItems(const DomainIdentifier& domain, const ItemIdentifier& below,
                       std::function<void(std::exception_ptr)> completion) override;
    void signalEnumerator(const DomainIdentifier& domain, const ItemIdentifier& container,
                          std::function<void(std::exception_ptr)> completion) override;
    std::filesystem::path userVisibleURL(const DomainIdentifier& domain, const ItemIdentifier& item) override;

    // Injected failures: thrown (or passed to the completion) instead of doing the work.
    std::exception_ptr failAdd, failRemove, failReimport, failSignal;
    // Pretend the domain has no manager after it is added.
    bool noManagerForNewDomains = false;

    std::vector<std::pair<DomainIdentifier, ItemIdentifier>> reimports;
    std::vector<std::pair<DomainIdentifier, ItemIdentifier>> signalled;
    std::vector<std::pair<Domain, DomainRemovalMode>> removals;

private:
    std::mutex mutex_;
    std::map<DomainIdentifier, Domain> domains_;
};

}  // namespace qm::fp
