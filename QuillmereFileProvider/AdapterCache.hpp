#pragma once
// One connected storage adapter per File Provider domain, built on first use from the stored mount,
// its keychain secret and (for an encrypted mount) its vault key, and kept for later requests.

#include "Platform/FileProvider/FileProvider.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

class AdapterCache {
public:
    using AdapterPtr = std::shared_ptr<QMProtocolAdapter>;
    // Builds the mount's adapter, encryption layer applied, not yet connected. `vaultKey` is read only
    // for an encrypted mount and may be absent.
    using AdapterMaker = std::function<AdapterPtr(const Mount& mount, const std::string& password,
                                                  const std::optional<Bytes>& vaultKey)>;

    static AdapterCache& shared();
    AdapterCache();
    ~AdapterCache();

    // The domain's connected adapter; a miss reads the mount (MountStore::shared(), opened on
    // demand) and the keychain, builds and connects. The domain's mount UUID is the identifier's last
    // dot-separated piece; an identifier without a UUID there, or without a stored mount, fails with
    // notAuthenticated (-1000). Other errors (store, keychain, factory, connect) come through
    // unchanged and leave nothing cached. The lock is not held while a build runs, so overlapping
    // misses each build their own adapter and the last one stored stays.
    //
    // An operation of the returned adapter that fails because its connection is gone (not connected)
    // drops it from the cache, so the next request builds a fresh one.
    AdapterPtr adapter(const fp::DomainIdentifier& identifier);
    // Drops the domain's adapter and disconnects it; nothing for an unknown domain.
    void invalidate(const fp::DomainIdentifier& domainID);

    // Replaces how adapters are made (tests wrap real adapters with fault injection); nothing
    // restores MountAdapterFactory::makeAdapter with the encryption layer applied.
    void setAdapterMaker(AdapterMaker maker);

    // The mount UUID text of a domain identifier: its last non-empty dot-separated piece when that is
    // a UUID (either letter case), returned unchanged.
    static std::optional<std::string> mountUUIDText(const std::string& domainIdentifier);

    struct State;

private:
    AdapterPtr buildAdapter(const fp::DomainIdentifier& identifier);
    std::shared_ptr<State> state_;
};

}  // namespace qm
