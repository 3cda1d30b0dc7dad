#pragma once
#include "Platform/Keychain.hpp"
#include "Platform/UUID.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {

// A mount's password (for S3 the secret access key) and vault key, kept in the keychain as
// generic-password items of the services "com.quillmere.mounts" and "com.quillmere.vaultkeys",
// account = the mount UUID's canonical text. No state of its own.
struct CredentialStore {
    static constexpr const char* passwordService = "com.quillmere.mounts";
    static constexpr const char* vaultKeyService = "com.quillmere.vaultkeys";
    using OSStatus = platform::keychain::OSStatus;

    class StoreError : public std::runtime_error {
    public:
        enum class Case { readFailed, writeFailed };
        static StoreError readFailed(OSStatus s) { return StoreError(Case::readFailed, s); }
        static StoreError writeFailed(OSStatus s) { return StoreError(Case::writeFailed, s); }
        Case kind() const { return case_; }
        OSStatus status() const { return status_; }
        friend bool operator==(const StoreError& a, const StoreError& b) {
            return a.case_ == b.case_ && a.status_ == b.status_;
        }

    private:
        StoreError(Case c, OSStatus s);
        Case case_;
        OSStatus status_;
    };

    // Stores the password, replacing an earlier one in one step. A failure is logged ("app" category)
    // and also reported by the result, so callers can refuse to report success.
    static bool setPassword(const std::string& password, const UUID& mount);
    // The password, or nothing when absent; throws StoreError::readFailed on a keychain failure.
    static std::optional<std::string> passwordOrThrow(const UUID& mount);
    // passwordOrThrow with every failure turned into nothing.
    static std::optional<std::string> password(const UUID& mount);
    static void deletePassword(const UUID& mount);

    static std::optional<std::vector<std::uint8_t>> vaultKey(const UUID& mount);
    // Stores the vault key (never logged); the result tells whether it was stored.
    static bool setVaultKey(const std::vector<std::uint8_t>& key, const UUID& mount);
    static void deleteVaultKey(const UUID& mount);
};

}  // namespace qm
