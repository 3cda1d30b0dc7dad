#pragma once
// Adds, removes and re-imports the File Provider domain of a mount, coupled with the stored record:
// adding a domain stores the mount, removing it deletes the mount.

#include "Platform/FileProvider/FileProviderManager.hpp"
#include "QuillmereCore/Mount.hpp"

#include <string>

namespace qm {

class MountRegistrar {
public:
    static constexpr const char* kDomainPrefix = "com.quillmere.app.fileprovider.domain.";

    static MountRegistrar& shared();

    // "com.quillmere.app.fileprovider.domain." followed by the mount UUID's upper-case text.
    static std::string domainIdentifier(const UUID& mountUUID);
    // The mount's domain, named by its display name.
    static fp::Domain domain(const Mount& mount);

    // Adds the domain, then upserts the mount into MountStore::shared() (which must be open), then
    // starts a re-import of the domain's items without waiting for it. Errors of the first two steps
    // reach the caller; a domain added before a store failure stays.
    void registerMount(const Mount& mount);
    // Starts a re-import of the domain's items; never fails (a failure is only logged).
    void reimportForSpotlight(const Mount& mount);
    // Removes the domain with all its local data, then deletes the mount's record (and its sync
    // rules). Errors reach the caller; a failed removal leaves the record in place.
    void unregister(const Mount& mount);
    // Restarts the mount's domain: removes it keeping the writes not yet sent, adds it again and starts
    // a re-import. The stored record and its sync rules are not touched. Errors reach the caller; a
    // failed removal adds nothing.
    void reconnect(const Mount& mount);

private:
    void startReimport(const Mount& mount, const std::string& failurePrefix);
};

}  // namespace qm
