/*
 * Forwards domain operations to one process-wide system kept behind a mutex. The static calls look
 * that system up each time, so they follow a replacement at once, while a manager keeps the system
 * it was made with. The lock covers the look-up, not the forwarded call, which may block.
 */
#include "Platform/FileProvider/FileProviderManager.hpp"

#include "Platform/FileProvider/FuseDomainRegistry.hpp"

namespace qm::fp {
namespace {

std::mutex& currentMutex() {
    static std::mutex m;
    return m;
}

// Touched only with currentMutex() held.
std::shared_ptr<FileProviderSystem>& currentSystem() {
    static std::shared_ptr<FileProviderSystem> s;
    return s;
}

}  // namespace

std::shared_ptr<FileProviderSystem> FileProviderSystem::current() {
    std::lock_guard lock(currentMutex());
    // Made under the lock, so threads arriving together share one registry. After
    // setCurrent(nullptr) the next call makes a new one.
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
    // The same `system` serves the check and the manager, even if setCurrent runs in between.
    if (!system->hasDomain(domain.identifier)) return nullptr;
    return std::make_shared<FileProviderManager>(domain, system);
}

void FileProviderManager::reimportItems(const ItemIdentifier& below,
                                        std::function<void(std::exception_ptr)> completion) {
    system_->reimportItems(domain_.identifier, below, std::move(completion));
}

void FileProviderManager::signalEnumerator(const ItemIdentifier& container,
                                           std::function<void(std::exception_ptr)> completion) {
    system_->signalEnumerator(domain_.identifier, container, std::move(completion));
}

// Failures reach the caller as exceptions, there being no completion.
std::filesystem::path FileProviderManager::userVisibleURL(const ItemIdentifier& item) {
    return system_->userVisibleURL(domain_.identifier, item);
}

}  // namespace qm::fp
