/*
 * Translates a mount's encryption setting into a wrapper mode, then builds the matching content
 * adapter around the given protocol adapter.
 */
#include "QuillmereProtocols/Encryption/EncryptingAdapterFactory.hpp"

#include "QuillmereProtocols/Encryption/AgeAdapter.hpp"
#include "QuillmereProtocols/Encryption/CryptomatorAdapter.hpp"

namespace qm {

EncryptingAdapterFactory::Mode EncryptingAdapterFactory::mode(MountEncryption encryption) {
    switch (encryption) {
        case MountEncryption::none: return Mode::none;
        case MountEncryption::cryptomator: return Mode::cryptomator;
        case MountEncryption::age: return Mode::age;
    }
    // Reached only by a value outside the named enumerators, since each of those returns above.
    return Mode::none;
}

std::shared_ptr<QMProtocolAdapter> EncryptingAdapterFactory::wrap(std::shared_ptr<QMProtocolAdapter> adapter, Mode mode,
                                                                  const std::optional<Bytes>& vaultKey) {
    switch (mode) {
        case Mode::none: return adapter;
        case Mode::cryptomator:
            if (!vaultKey || vaultKey->empty()) {
                throw QMAdapterError::localIOError(
                    "EncryptingAdapterFactory: cryptomator mount is missing its vault key; refusing to return a "
                    "plaintext adapter");
            }
            // The adapter is moved in, but the key is copied: the new object owns its own bytes
            // and wipes them on destruction, while the caller's key stays intact.
            return std::make_shared<CryptomatorAdapter>(std::move(adapter), *vaultKey);
        case Mode::age: return std::make_shared<AgeAdapter>(std::move(adapter));
    }
    return adapter;
}

}  // namespace qm
