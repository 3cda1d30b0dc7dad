#pragma once
// The real system behind the File Provider manager on Linux: a persistent registry of domains in the
// group container, one `quillmere-fileprovider` process per domain serving it as a FUSE folder under
// ~/Quillmere/, and a control socket per process for re-import, "signal enumerator" and stop.

#include "Platform/FileProvider/FileProviderManager.hpp"
#include "Platform/FileProvider/FuseHost.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qm::fp {

struct RegisteredDomain {
    Domain domain;
    std::filesystem::path mountPoint;
};

class FuseDomainRegistry : public FileProviderSystem {
public:
    FuseDomainRegistry();

    void addDomain(const Domain& domain) override;
    void removeDomain(const Domain& domain, DomainRemovalMode mode) override;
    std::vector<Domain> domains() override;
    bool hasDomain(const DomainIdentifier& identifier) override;
    void reimportItems(const DomainIdentifier& domain, const ItemIdentifier& below,
                       std::function<void(std::exception_ptr)> completion) override;
    void signalEnumerator(const DomainIdentifier& domain, const ItemIdentifier& container,
                          std::function<void(std::exception_ptr)> completion) override;
    std::filesystem::path userVisibleURL(const DomainIdentifier& domain, const ItemIdentifier& item) override;

    // Makes sure every registered domain has its serving process (at log-in or application start).
    void startAllDomains();
    // Starts the domain's process unless it already answers. Returns whether it answers afterwards.
    bool ensureRunning(const DomainIdentifier& identifier);
    std::optional<RegisteredDomain> find(const DomainIdentifier& identifier);

    // Where the registry and the domains' local data live.
    static std::filesystem::path baseDirectory();
    static std::filesystem::path dataDirectory(const DomainIdentifier& identifier);
    // The serving process's control socket, in "quillmere-<uid>" under the runtime directory (the
    // temporary directory when $XDG_RUNTIME_DIR is unset): a folder of this user's alone, which the
    // serving process makes with mode 0700 and refuses when another user made it or can write to it.
    static std::filesystem::path controlSocket(const DomainIdentifier& identifier);
    // ~/Quillmere
    static std::filesystem::path mountRoot();
    // A display name made safe for a file name.
    static std::string safeFileName(const std::string& displayName);

    // Where writes that were never sent are kept when their domain is removed:
    // ~/Quillmere Unsent Changes/<display name>[ N]/ (a new folder for every removal).
    static std::filesystem::path rescueRoot();
    // Moves the unsent writes of a domain (its local data's "pending" folder) into a fresh folder below
    // rescueRoot(), each under its own file name (never replacing anything), and tells the user which
    // folder holds them. Gives that folder, or nothing when there was nothing to keep. Throws when a
    // write cannot be kept; the domain's data is then left as it is.
    static std::optional<std::filesystem::path> rescueUnsentWrites(const Domain& domain);

    // Sends one control command to a running process; nothing when it does not answer.
    static std::optional<std::string> sendControl(const DomainIdentifier& identifier, const std::string& command,
                                                  int timeoutMs = 5000);

private:
    std::vector<RegisteredDomain> load();
    void save(const std::vector<RegisteredDomain>& all);
    bool startProcess(const RegisteredDomain& d);
};

// The serving program's entry: `quillmere-fileprovider DOMAIN_IDENTIFIER [--mountpoint DIR]
// [--foreground] [--debug]`. `makeExtension` builds the domain's extension; `conflictCopies` names
// a kept local version and tells of it.
int runFileProviderHost(int argc, char** argv,
                        const std::function<std::shared_ptr<ReplicatedExtension>(const Domain&)>& makeExtension,
                        const ConflictCopies& conflictCopies);

}  // namespace qm::fp
