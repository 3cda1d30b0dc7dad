#pragma once
// The manager side of the File Provider layer, used by the application and the domain registrar:
// domains are added to and removed from "the system", which then hosts them. The system behind the
// manager is pluggable: the FUSE host registry in the programs, another in tests.

#include "Platform/FileProvider/FileProvider.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace qm::fp {

// What hosts the domains. Calls may block; completions may run on any thread.
class FileProviderSystem {
public:
    virtual ~FileProviderSystem() = default;
    // Records the domain and starts serving it. Throws on failure.
    virtual void addDomain(const Domain& domain) = 0;
    // Stops serving the domain and removes it (with its local data for removeAll). Throws on failure.
    virtual void removeDomain(const Domain& domain, DomainRemovalMode mode) = 0;
    virtual std::vector<Domain> domains() = 0;
    virtual bool hasDomain(const DomainIdentifier& identifier) = 0;
    virtual void reimportItems(const DomainIdentifier& domain, const ItemIdentifier& below,
                               std::function<void(std::exception_ptr)> completion) = 0;
    virtual void signalEnumerator(const DomainIdentifier& domain, const ItemIdentifier& container,
                                  std::function<void(std::exception_ptr)> completion) = 0;
    // Where the user sees the item (the domain's mount point for the root). Throws when unknown.
    virtual std::filesystem::path userVisibleURL(const DomainIdentifier& domain, const ItemIdentifier& item) = 0;

    // The system the managers of this process talk to: the FUSE domain registry unless another was set.
    static std::shared_ptr<FileProviderSystem> current();
    static void setCurrent(std::shared_ptr<FileProviderSystem> system);
};

// NSFileProviderManager: class operations over domains, and a manager per registered domain.
class FileProviderManager {
public:
    static void addDomain(const Domain& domain);
    static void removeDomain(const Domain& domain, DomainRemovalMode mode);
    static std::vector<Domain> domains();
    // A manager for a registered domain only; nothing otherwise.
    static std::shared_ptr<FileProviderManager> forDomain(const Domain& domain);

    const Domain& domain() const { return domain_; }
    void reimportItems(const ItemIdentifier& below, std::function<void(std::exception_ptr)> completion);
    void signalEnumerator(const ItemIdentifier& container, std::function<void(std::exception_ptr)> completion);
    std::filesystem::path userVisibleURL(const ItemIdentifier& item);

    explicit FileProviderManager(Domain d, std::shared_ptr<FileProviderSystem> s)
        : domain_(std::move(d)), system_(std::move(s)) {}

private:
    Domain domain_;
    std::shared_ptr<FileProviderSystem> system_;
};

}  // namespace qm::fp
