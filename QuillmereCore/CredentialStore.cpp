#include "QuillmereCore/CredentialStore.hpp"

#include "Platform/Paths.hpp"
#include "QuillmereCore/QMLog.hpp"

namespace qm {

namespace kc = platform::keychain;

CredentialStore::StoreError::StoreError(Case c, OSStatus s)
    : std::runtime_error(std::string(c == Case::readFailed ? "keychain read failed" : "keychain write failed") +
                         ": OSStatus " + std::to_string(s)),
      case_(c),
      status_(s) {}

static bool validUTF8(const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    while (i < b.size()) {
        std::uint8_t c = b[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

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
        if (!validUTF8(value)) return std::nullopt;
        return std::string(value.begin(), value.end());
    }
    if (st == kc::errSecParam) {
        auto v = platform::environment("QUILLMERE_TEST_KEYCHAIN_ABSENT_IS_NIL");
        if (v && *v == "1") return std::nullopt;
    }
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
