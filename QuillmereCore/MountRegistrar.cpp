#include "QuillmereCore/MountRegistrar.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereCore/SyncEngine.hpp"

namespace qm {
MountRegistrar& MountRegistrar::shared() {
    static MountRegistrar registrar;
    return registrar;
}

std::string MountRegistrar::domainIdentifier(const UUID& mountUUID) {
    return kDomainPrefix + mountUUID.uuidString();
}

fp::Domain MountRegistrar::domain(const Mount& mount) {
    return fp::Domain{domainIdentifier(mount.uuid), mount.displayName};
}

// The registrar keeps no state, so its operations need no lock of their own; two calls for one
// mount interleave at the framework and store calls.
void MountRegistrar::registerMount(const Mount& mount) {
    fp::FileProviderManager::addDomain(domain(mount));
    MountStore::shared().upsert(mount);
    startReimport(mount, "Spotlight reimport failed for new mount ");
}

void MountRegistrar::reimportForSpotlight(const Mount& mount) {
    startReimport(mount, "Spotlight reimport failed for ");
}

void MountRegistrar::unregister(const Mount& mount) {
    fp::FileProviderManager::removeDomain(domain(mount), fp::DomainRemovalMode::removeAll);
    MountStore::shared().deleteMount(mount.uuid);
}

void MountRegistrar::reconnect(const Mount& mount) {
    fp::FileProviderManager::removeDomain(domain(mount), fp::DomainRemovalMode::preserveDirtyUserData);
    fp::FileProviderManager::addDomain(domain(mount));
    startReimport(mount, "Reimport after reconnect failed for ");
}

void MountRegistrar::startReimport(const Mount& mount, const std::string& failurePrefix) {
    auto manager = fp::FileProviderManager::forDomain(domain(mount));
    if (!manager) return;
    const std::string name = mount.displayName;
    manager->reimportItems(fp::kRootContainerItemIdentifier, [name, failurePrefix](std::exception_ptr error) {
        if (error) QMLog::fpx().error(failurePrefix + name + ": " + SyncEngine::errorDescription(error));
    });
}

}  // namespace qm
