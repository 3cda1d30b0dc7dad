#include "Platform/FileProvider/FileProviderManager.hpp"

#include "Platform/FileProvider/FuseDomainRegistry.hpp"

namespace qm::fp {
namespace {

std::mutex& currentMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<FileProviderSystem>& currentSystem() {
    static std::shared_ptr<FileProviderSystem> s;
    return s;
}

}  // namespace

std::shared_ptr<FileProviderSystem> FileProviderSystem::current() {
    std::lock_guard lock(currentMutex());
    if (!currentSystem()) currentSystem() = std::make_shared<FuseDomainRegistry>();
    return currentSystem();
}

void FileProviderSystem::setCurrent(std::shared_ptr<FileProviderSystem> system) {
    std::lock_guard lock(currentMutex());
    currentSystem() = std::move(system);
}

void FileProviderManager::addDomain(const Domain& domain) { FileProviderSystem::current()->addDomain(domain); }

void FileProviderManager::removeDomain(const Domain& domain, DomainRemovalMode mode) {
    FileProviderSystem::current()->removeDomain(domain, mode);
}

std::vector<Domain> FileProviderManager::domains() { return FileProviderSystem::current()->domains(); }

std::shared_ptr<FileProviderManager> FileProviderManager::forDomain(const Domain& domain) {
    auto system = FileProviderSystem::current();
    if (!system->hasDomain(domain.identifier)) return nullptr;
    return std::make_shared<FileProviderManager>(domain, system);
}

void FileProviderManager::reimportItems(const ItemIdentifier& below, std::function<void(std::exception_ptr)> completion) {
    system_->reimportItems(domain_.identifier, below, std::move(completion));
}

void FileProviderManager::signalEnumerator(const ItemIdentifier& container,
                                           std::function<void(std::exception_ptr)> completion) {
    system_->signalEnumerator(domain_.identifier, container, std::move(completion));
}

std::filesystem::path FileProviderManager::userVisibleURL(const ItemIdentifier& item) {
    return system_->userVisibleURL(domain_.identifier, item);
}

void InMemoryFileProviderSystem::addDomain(const Domain& domain) {
    if (failAdd) std::rethrow_exception(failAdd);
    std::lock_guard lock(mutex_);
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

std::filesystem::path InMemoryFileProviderSystem::userVisibleURL(const DomainIdentifier& domain, const ItemIdentifier&) {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(domain);
    if (it == domains_.end()) throw FileProviderError(ErrorCode::noSuchItem);
    return std::filesystem::path("/nonexistent/Quillmere") / it->second.displayName;
}

}  // namespace qm::fp
