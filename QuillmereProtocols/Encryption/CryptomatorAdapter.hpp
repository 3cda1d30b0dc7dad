#pragma once
// The adapter of mounts in "cryptomator" mode. It forwards every operation to the wrapped adapter;
// only file contents change on the way: an upload stores the file as one encrypted block under the
// mount's vault key, and a fetch turns the stored block back into the plain file. Names, folders,
// dates and versions pass through unchanged; the size of a file in a listing or a look-up is the size
// of what it holds (the stored size less the block's overhead), so that everything above the wrapper
// reads exactly the file's bytes.
//
// Stored block: 12-byte random nonce, the ciphertext (as long as the plaintext), 16-byte tag; AES-GCM
// with a 96-bit nonce, a 128-bit tag and no additional data; no header. A file is always one block, so
// its stored size is its plain size plus 28 bytes. Files are encrypted and decrypted in chunks, never
// held whole in memory, and a fetch hands out plaintext only after the block's tag has verified.

#include "QuillmereProtocols/Encryption/ForwardingAdapter.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace qm {

// The cipher's own failures: a block that does not authenticate under the key, or a key AES does not
// accept (16, 24 or 32 bytes are accepted).
class CipherError : public std::runtime_error {
public:
    enum class Case { authenticationFailure, incorrectKeySize };
    static CipherError authenticationFailure() { return CipherError(Case::authenticationFailure); }
    static CipherError incorrectKeySize() { return CipherError(Case::incorrectKeySize); }
    Case kind() const { return case_; }
    friend bool operator==(const CipherError& a, const CipherError& b) { return a.case_ == b.case_; }

private:
    explicit CipherError(Case c);
    Case case_;
};

class CryptomatorAdapter : public ForwardingAdapter {
public:
    static constexpr std::size_t nonceLength = 12;
    static constexpr std::size_t tagLength = 16;
    static constexpr std::size_t overhead = nonceLength + tagLength;

    // Keeps the adapter and the key bytes; tests and connects nothing (a key of the wrong length makes
    // every encryption and decryption fail with CipherError::incorrectKeySize).
    CryptomatorAdapter(std::shared_ptr<QMProtocolAdapter> wrapping, Bytes vaultKey);
    ~CryptomatorAdapter() override;

    // The whole stored block is fetched and verified; the plaintext replaces the wrapped adapter's
    // temporary file (same location, same version). With a range, the block is still fetched and
    // verified whole and the file holds the plaintext bytes inside the range (none past the end).
    // On any failure after the wrapped fetch its temporary file is removed.
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override;
    // The stored block arrives in a side file held to `into`'s limit plus the overhead (a server that
    // keeps sending is stopped there, as is a download whose reader gave up); once verified, the
    // plaintext becomes `into` whole.
    QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override;
    // Encrypts `contents` into a new mode-0600 temporary file, uploads that with the same path and
    // expected version, and removes it afterwards whether the upload succeeded or not.
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override;
    // The wrapped answers with the plain size of every file (plainSize of the stored one).
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override;
    QMItemMetadata stat(const QMPath& path) override;
    std::optional<QMItemMetadata> setModificationTime(const QMPath& path, Date time) override;

    // The size of the file a stored block of `storedSize` bytes holds: the stored size less the
    // overhead, and 0 for a stored object too short to be a block.
    static std::int64_t plainSize(std::int64_t storedSize);

    // 16 bytes from the system's secure random generator.
    static Bytes generateSalt();
    // 32 key bytes: scrypt over the passphrase's UTF-8 bytes and the salt with N = 32768, r = 8, p = 1.
    // Throws QMAdapterError::localIOError("CryptomatorAdapter: scrypt failed").
    static Bytes deriveKey(const std::string& passphrase, const Bytes& salt);
    // deriveKey run as one work item on the process's serial key-derivation worker; the caller waits for
    // its result or failure.
    static Bytes deriveKeyOffloaded(const std::string& passphrase, const Bytes& salt);

private:
    Bytes vaultKey_;
};

}  // namespace qm
