#include "QuillmereCore/CredentialStore.hpp"

#include "Platform/Paths.hpp"
#include "Platform/UTF8.hpp"
#include "QuillmereCore/QMLog.hpp"

namespace qm {

namespace kc = platform::keychain;

CredentialStore::StoreError::StoreError(Case c, OSStatus s)
    : std::runtime_error(std::string(c == Case::readFailed ? "keychain read failed" : "keychain write failed") +
                         ": OSStatus " + std::to_string(s)),
      case_(c),
      status_(s) {}

bool CredentialStore::setPassword(const std::string& password, const UUID& mount) {
    std::vector<std::uint8_t> value(password.begin(), password.end());
    OSStatus st = kc::storeItem(passwordService, mount.uuidString(), value, "Quillmere mount " + mount.uuidString());
    if (st != kc::errSecSuccess) {
        QMLog::app().error("Keychain write failed for mount " + mount.uuidString() + ": OSStatus " +
                           std::to_string(st));
        return false;
    }
    return true;
}

std::optional<std::string> CredentialStore::passwordOrThrow(const UUID& mount) {
    std::vector<std::uint8_t> value;
    OSStatus st = kc::copyItem(passwordService, mount.uuidString(), value);
    if (st == kc::errSecItemNotFound) return std::nullopt;
    if (st == kc::errSecSuccess) {
        if (!platform::utf8::isValid(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))) {
            return std::nullopt;
        }
        return std::string(value.begin(), value.end());
    }
#ifdef QM_TEST_HOOKS
    // Test builds only: tests without a keyring read a missing keyring as a missing password.
    if (st == kc::errSecParam) {
        auto v = platform::environment("QUILLMERE_TEST_KEYCHAIN_ABSENT_IS_NIL");
        if (v && *v == "1") return std::nullopt;
    }
#endif
    throw StoreError::readFailed(st);
}

std::optional<std::string> CredentialStore::password(const UUID& mount) {
    try {
        return passwordOrThrow(mount);
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

void CredentialStore::deletePassword(const UUID& mount) { kc::removeItem(passwordService, mount.uuidString()); }

std::optional<std::vector<std::uint8_t>> CredentialStore::vaultKey(const UUID& mount) {
    std::vector<std::uint8_t> value;
    if (kc::copyItem(vaultKeyService, mount.uuidString(), value) != kc::errSecSuccess) return std::nullopt;
    return value;
}

bool CredentialStore::setVaultKey(const std::vector<std::uint8_t>& key, const UUID& mount) {
    return kc::storeItem(vaultKeyService, mount.uuidString(), key, "Quillmere vault key " + mount.uuidString()) ==
           kc::errSecSuccess;
}

void CredentialStore::deleteVaultKey(const UUID& mount) { kc::removeItem(vaultKeyService, mount.uuidString()); }

}  // namespace qm
