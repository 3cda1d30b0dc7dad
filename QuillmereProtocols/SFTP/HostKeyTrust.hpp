#pragma once
// Trust on first use of SSH host keys. The first connection to a host and port records the
// fingerprint of the server's host key in the known-hosts file; every later connection must present
// a key with that fingerprint, or it is refused until the user forgets the entry.
//
// The file is UTF-8 text, one entry per line: the host key text (host exactly as configured, ":",
// port in decimal), one space, the fingerprint ("SHA256:" and 43 Base64 characters). It holds
// fingerprints only, never keys. Lines that are not entries are ignored on look-up and kept on
// rewrite (empty lines are dropped by a rewrite); the first line for a host key counts.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <filesystem>
#include <optional>
#include <string>

struct ssh_key_struct;

namespace qm {

// The SHA-256 fingerprint of a public key given as its SSH wire blob (RFC 4253 encoding, no outer
// length): "SHA256:" followed by the unpadded standard Base64 of the digest, as `ssh-keygen -l`
// prints it.
std::string sha256Fingerprint(const Bytes& publicKeyBlob);
// The same for a key held by libssh. Throws QMAdapterError::serverError(-1, ...) when the key
// cannot be encoded.
std::string sha256Fingerprint(ssh_key_struct* publicKey);

// The known-hosts file. Keeps nothing in memory: every operation reads or writes the file anew.
struct QMHostKeyStore {
    std::filesystem::path fileURL;

    // The fingerprint recorded for a host key text, or nothing (also when the file is missing or
    // cannot be read). Never fails.
    std::optional<std::string> storedFingerprint(const std::string& hostKey) const;
    // Like storedFingerprint, but a file that exists and cannot be read is an error
    // (std::system_error) instead of "nothing recorded": the host-key check must not trust a key
    // because it could not read what was recorded.
    std::optional<std::string> storedFingerprintOrThrow(const std::string& hostKey) const;
    // Appends an entry (creating the folder and the file when missing). Throws
    // std::filesystem::filesystem_error or std::system_error. Makes no check for an existing entry.
    void store(const std::string& fingerprint, const std::string& hostKey) const;
    // Removes every entry of host:port and every empty line, rewriting the file atomically. Gives
    // true when an entry was found (even if the rewrite then failed), false otherwise; the file is
    // untouched when nothing was found or it cannot be read. Never fails.
    bool remove(const std::string& host, int port) const;
};

// The check of the server's host key for one connection attempt.
class QMTOFUHostKeyValidator {
public:
    QMTOFUHostKeyValidator(QMHostKeyStore store, const std::string& host, int port);

    const QMHostKeyStore& store() const { return store_; }
    // host, ":" and the port in decimal.
    const std::string& hostKey() const { return hostKey_; }

    // Accepts a key whose fingerprint is recorded for this host key, or records the fingerprint of
    // a key never seen for it (a failure to record is ignored) and accepts. Throws
    // QMAdapterError::serverError(-1, ...) for a different fingerprint (the file is left unchanged)
    // and for a known-hosts file that exists but cannot be read.
    void validateHostKey(ssh_key_struct* presentedKey) const;
    // The same check for a fingerprint already computed.
    void validateFingerprint(const std::string& presented) const;

    // The text of the refusal of a changed key; it names the known-hosts file the entry is in.
    static std::string mismatchMessage(const std::string& hostKey, const std::string& expected, const std::string& got,
                                       const std::filesystem::path& knownHostsFile);

private:
    QMHostKeyStore store_;
    std::string hostKey_;
};

// What the views use: the known-hosts file at its shared location (SFTPAdapter::knownHostsURL()).
struct QMKnownHosts {
    QMKnownHosts() = delete;
    // Removes the entries of host:port; gives whether one was found. The mount settings' "Reset
    // known_hosts" action calls it with the mount's host and port (22 when the mount has none).
    static bool forget(const std::string& host, int port);
    // Whether a fingerprint is recorded for host:port.
    static bool hasEntry(const std::string& host, int port);
};

}  // namespace qm
