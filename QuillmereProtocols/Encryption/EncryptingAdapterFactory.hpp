#pragma once
// Puts a mount's content-encryption wrapper around its protocol adapter.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <memory>
#include <optional>

namespace qm {

struct EncryptingAdapterFactory {
    enum class Mode { none, cryptomator, age };

    // The mode of a mount's encryption setting, case by case.
    static Mode mode(MountEncryption encryption);

    // none: the adapter itself; cryptomator: a CryptomatorAdapter over it with the key, refusing with
    // QMAdapterError::localIOError when the key is absent or empty (a cryptomator mount is never served
    // unencrypted); age: an AgeAdapter over it with the default recipients file.
    static std::shared_ptr<QMProtocolAdapter> wrap(std::shared_ptr<QMProtocolAdapter> adapter, Mode mode,
                                                   const std::optional<Bytes>& vaultKey);
};

}  // namespace qm
