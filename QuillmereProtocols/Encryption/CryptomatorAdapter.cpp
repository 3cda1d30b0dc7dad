/*
 * Turns a file into one AES-GCM block before the wrapped adapter stores it, and turns a fetched
 * block back into plaintext inside its own temporary file. Both directions run over raw
 * descriptors in 1 MiB chunks, so the order of reads, writes and the tag check matters. Failures
 * travel as exceptions, and the temporary-file guards then remove what was half done. Listings and
 * look-ups touch no contents and just correct the file sizes. Key derivation stands apart: it is
 * static and uses no state of an adapter.
 */
#include "QuillmereProtocols/Encryption/CryptomatorAdapter.hpp"

#include "Platform/FileMove.hpp"
#include "Platform/GrowingFile.hpp"
#include "Platform/TaskPool.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereProtocols/Encryption/Scrypt/Scrypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace qm {
namespace {

constexpr std::size_t kChunk = 1 << 20;

// The caller passes errno as an argument, so its value is captured before the string building here
// can change it.
[[noreturn]] void ioFailure(const char* what, const std::filesystem::path& file, int err) {
    throw QMAdapterError::localIOError(std::string("CryptomatorAdapter: cannot ") + what + " " + file.string() + ": " +
                                       std::strerror(err));
}

// An open file descriptor, closed when it goes out of scope.
class File {
public:
    // A throw from this constructor means the destructor never runs, which is fine because no
    // descriptor was obtained.
    File(const std::filesystem::path& p, int flags, mode_t mode = 0) : path_(p) {
        do {
            fd_ = ::open(p.c_str(), flags | O_CLOEXEC, mode);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) ioFailure((flags & O_ACCMODE) == O_RDONLY ? "open" : "create", p, errno);
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would own the same descriptor and close it a second time, perhaps after the number
    // had been reused.
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::int64_t size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) ioFailure("inspect", path_, errno);
        return st.st_size;
    }
    // Reads up to n bytes at the current position; 0 at the end.
    std::size_t readSome(std::uint8_t* buf, std::size_t n) {
        for (;;) {
            ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) ioFailure("read", path_, errno);
        }
    }
    // Reads exactly n bytes at `offset` or fails.
    void readAt(std::uint8_t* buf, std::size_t n, std::int64_t offset) {
        // pread may return fewer bytes than asked, so the loop advances until all have arrived. An
        // end of file before that is reported as EIO, because the caller counted on the full
        // length.
        while (n > 0) {
            ssize_t got = ::pread(fd_, buf, n, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) ioFailure("read", path_, errno);
            if (got == 0) ioFailure("read", path_, EIO);
            buf += got;
            n -= static_cast<std::size_t>(got);
            offset += got;
        }
    }
    void writeAt(const std::uint8_t* buf, std::size_t n, std::int64_t offset) {
        while (n > 0) {
            ssize_t put = ::pwrite(fd_, buf, n, offset);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) ioFailure("write", path_, errno);
            buf += put;
            n -= static_cast<std::size_t>(put);
            offset += put;
        }
    }
    void truncate(std::int64_t length) {
        if (::ftruncate(fd_, length) != 0) ioFailure("write", path_, errno);
    }
    void writeAll(const std::uint8_t* buf, std::size_t n) {
        while (n > 0) {
            ssize_t put = ::write(fd_, buf, n);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) ioFailure("write", path_, errno);
            buf += put;
            n -= static_cast<std::size_t>(put);
        }
    }
    // Closes and reports a failed close (a late write error on some file systems).
    void close() {
        int fd = fd_;
        // Cleared before the close is attempted, so the destructor does not close the number again
        // when this method throws.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) ioFailure("write", path_, errno);
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The key length alone picks the AES variant, so a 32-byte key from deriveKey selects AES-256.
const EVP_CIPHER* cipherFor(std::size_t keyLength) {
    switch (keyLength) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: throw CipherError::incorrectKeySize();
    }
}

// RAND_bytes takes its length as an int, so n must fit one; the callers here ask for 12 or 16
// bytes.
void randomBytes(std::uint8_t* buf, std::size_t n) {
    if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
        throw QMAdapterError::localIOError("CryptomatorAdapter: the system random generator failed");
    }
}

void cipherFailure() { throw QMAdapterError::localIOError("CryptomatorAdapter: the cipher failed"); }

// Writes nonce, ciphertext and tag of the file `src` to `dst`, a chunk at a time.
void encryptFile(const Bytes& key, const std::filesystem::path& src, const std::filesystem::path& dst) {
    const EVP_CIPHER* cipher = cipherFor(key.size());
    File in(src, O_RDONLY);
    // There is no O_CREAT, so dst must already exist; upload passes a temporary file it has just
    // made, which keeps its mode.
    File out(dst, O_WRONLY | O_TRUNC);

    // A new nonce is drawn for each call because GCM loses its protection when a nonce repeats
    // under the same key. Uploading the same file twice therefore gives different blocks.
    std::uint8_t nonce[CryptomatorAdapter::nonceLength];
    randomBytes(nonce, sizeof nonce);
    CipherContext c;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, cipher, nullptr, key.data(), nonce) != 1) cipherFailure();
    out.writeAll(nonce, sizeof nonce);

    Bytes buf(kChunk);
    for (;;) {
        const std::size_t n = in.readSome(buf.data(), buf.size());
        if (n == 0) break;
        int outl = 0;
        // GCM works as a stream cipher: output is as long as input, so the buffer can be encrypted
        // in place and chunks need no alignment.
        if (EVP_EncryptUpdate(c.ctx, buf.data(), &outl, buf.data(), static_cast<int>(n)) != 1) cipherFailure();
        out.writeAll(buf.data(), static_cast<std::size_t>(outl));
    }
    int outl = 0;
    std::uint8_t tag[CryptomatorAdapter::tagLength];
    // The tag covers the whole ciphertext and exists only after the final call, which adds no
    // bytes in GCM. An empty source thus gives a block of just nonce and tag, 28 bytes.
    if (EVP_EncryptFinal_ex(c.ctx, buf.data(), &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1)
        cipherFailure();
    out.writeAll(tag, sizeof tag);
    // Closed explicitly so that a late write error surfaces here, before the block is uploaded.
    out.close();
}

// Decrypts the block in `file` in place: the plaintext bytes inside [lo, hi) move to the start of the
// file (writes trail reads by at least the nonce's length) and the file is cut to them. When the tag
// does not verify the file holds unverified bytes: the caller must discard it.
void decryptInPlace(const Bytes& key, const std::filesystem::path& file, std::int64_t lo, std::int64_t hi) {
    const EVP_CIPHER* cipher = cipherFor(key.size());
    File f(file, O_RDWR);
    const std::int64_t stored = f.size();
    // Checked before the subtraction below, which would otherwise give a negative length. Exactly
    // 28 bytes is valid and holds an empty file.
    if (stored < static_cast<std::int64_t>(CryptomatorAdapter::overhead)) {
        throw QMAdapterError::localIOError("CryptomatorAdapter: ciphertext too short");
    }
    const std::int64_t plainLength = stored - static_cast<std::int64_t>(CryptomatorAdapter::overhead);

    std::uint8_t nonce[CryptomatorAdapter::nonceLength];
    std::uint8_t tag[CryptomatorAdapter::tagLength];
    // The nonce must be read before the loop, since the first plaintext written lands at the start
    // of the file and overwrites it.
    f.readAt(nonce, sizeof nonce, 0);
    f.readAt(tag, sizeof tag, stored - static_cast<std::int64_t>(sizeof tag));

    CipherContext c;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, cipher, nullptr, key.data(), nonce) != 1) cipherFailure();

    Bytes buf(kChunk);
    std::int64_t offset = 0;  // plaintext offset of buf[0]
    while (offset < plainLength) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(plainLength - offset, kChunk));
        // Ciphertext for plaintext offset x sits at x + 12. Writes reach at most the plaintext
        // offset already processed, so they cannot overwrite ciphertext that is still to be read.
        f.readAt(buf.data(), n, offset + static_cast<std::int64_t>(sizeof nonce));
        int outl = 0;
        // Every chunk goes through the cipher, even those wholly outside [lo, hi), because the tag
        // can be verified only over the complete ciphertext.
        if (EVP_DecryptUpdate(c.ctx, buf.data(), &outl, buf.data(), static_cast<int>(n)) != 1) cipherFailure();
        const std::int64_t end = offset + outl;
        const std::int64_t from = std::max(offset, lo);
        const std::int64_t to = std::min(end, hi);
        // Keeps the overlap of this chunk with the wanted range. With 20 plaintext bytes, lo = 5
        // and hi = 9, it writes 4 bytes from buf + 5 to file offset 0.
        if (from < to) f.writeAt(buf.data() + (from - offset), static_cast<std::size_t>(to - from), from - lo);
        offset = end;
    }
    int outl = 0;
    // The expected tag has to be set before the final call, which compares it with the computed
    // one.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1) cipherFailure();
    if (EVP_DecryptFinal_ex(c.ctx, buf.data(), &outl) != 1) throw CipherError::authenticationFailure();
    // Cuts off the leftover ciphertext and tag. With 20 plaintext bytes, a range of 5 to 9 leaves
    // 4 bytes, 15 to 30 leaves 5, and one starting at 30 gives a negative difference that becomes
    // 0.
    f.truncate(std::max<std::int64_t>(std::min(hi, plainLength) - lo, 0));
    f.close();
}

QMItemMetadata withPlainSize(QMItemMetadata m) {
    // Directories hold no encrypted block, so their reported size is left alone.
    if (!m.isDirectory) m.size = CryptomatorAdapter::plainSize(m.size);
    return m;
}

platform::TaskPool& kdfQueue() {
    // Created on first use and shared by all callers in the process; initialising a function-local
    // static is thread-safe.
    static platform::TaskPool queue(1);  // serial: derivations run one after the other
    return queue;
}

}  // namespace

CipherError::CipherError(Case c)
    : std::runtime_error(c == Case::authenticationFailure ? "authentication failure" : "incorrect key size"),
      case_(c) {}

CryptomatorAdapter::CryptomatorAdapter(std::shared_ptr<QMProtocolAdapter> wrapping, Bytes vaultKey)
    : ForwardingAdapter(std::move(wrapping)), vaultKey_(std::move(vaultKey)) {}

CryptomatorAdapter::~CryptomatorAdapter() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (!vaultKey_.empty()) OPENSSL_cleanse(vaultKey_.data(), vaultKey_.size());
}

QMFetchResult CryptomatorAdapter::fetch(const QMPath& path, const std::optional<ByteRange>& range) {
    // A range of the plaintext cannot be served from a range of the stored block: fetch it whole.
    QMFetchResult result = wrapped()->fetch(path, std::nullopt);
    platform::TemporaryFileGuard fetched(result.temporaryURL);  // nothing unverified is handed out

    // Without a range these limits cover any file, and decryptInPlace clips hi to the real length.
    std::int64_t lo = 0, hi = INT64_MAX;
    if (range) {
        lo = std::max<std::int64_t>(range->lowerBound, 0);
        // Keeps hi from falling below lo, so a reversed range such as 10 to 4 becomes the empty
        // range 10 to 10.
        hi = std::max(range->upperBound, lo);
    }
    decryptInPlace(vaultKey_, result.temporaryURL, lo, hi);
    // From here the caller owns the file. A throw before this point leaves the guard in charge of
    // removing it.
    fetched.release();
    return result;
}

QMVersion CryptomatorAdapter::fetchStream(const QMPath& path, platform::GrowingFile& into) {
    try {
        platform::TemporaryFileGuard stored(platform::makeTemporaryFile());
        QMVersion version;
        {
            platform::GrowingFile block(stored.path());
            // Must be set before the transfer starts, so that the limit of `into`, enlarged by the
            // 28 extra bytes, applies from the first byte.
            block.follow(into, static_cast<std::int64_t>(overhead));
            version = wrapped()->fetchStream(path, block);
        }
        // Runs after the inner scope has destroyed `block`, so the growing file no longer works on
        // the path while it is rewritten.
        decryptInPlace(vaultKey_, stored.path(), 0, INT64_MAX);
        platform::moveFileReplacing(stored.path(), into.path());
        // The file has been moved to the path of `into`, so the guard must no longer remove
        // anything at the old one.
        stored.release();
        into.finish(static_cast<std::int64_t>(std::filesystem::file_size(into.path())));
        return version;
    } catch (...) {
        // Passes the failure to whoever reads `into`, while the rethrow informs the caller;
        // without it a reader could go on waiting for bytes.
        into.abandon(std::current_exception());
        throw;
    }
}

QMPutResult CryptomatorAdapter::upload(const QMPath& path, const std::filesystem::path& contents,
                                       const std::optional<QMVersion>& modifyVersion) {
    platform::TemporaryFileGuard block(platform::makeTemporaryFile());
    encryptFile(vaultKey_, contents, block.path());
    return wrapped()->upload(path, block.path(), modifyVersion);
}

QMEnumeration CryptomatorAdapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    QMEnumeration listing = wrapped()->enumerate(path, cursor);
    for (auto& item : listing.items) item = withPlainSize(std::move(item));
    return listing;
}

QMItemMetadata CryptomatorAdapter::stat(const QMPath& path) { return withPlainSize(wrapped()->stat(path)); }

std::optional<QMItemMetadata> CryptomatorAdapter::setModificationTime(const QMPath& path, Date time) {
    auto m = wrapped()->setModificationTime(path, time);
    if (m) *m = withPlainSize(std::move(*m));
    return m;
}

std::int64_t CryptomatorAdapter::plainSize(std::int64_t storedSize) {
    const auto overheadBytes = static_cast<std::int64_t>(overhead);
    // For example, 1028 stored bytes give 1000, 28 give 0, and 10 give 0 instead of a negative
    // size.
    return storedSize < overheadBytes ? 0 : storedSize - overheadBytes;
}

Bytes CryptomatorAdapter::generateSalt() {
    Bytes salt(16);
    randomBytes(salt.data(), salt.size());
    return salt;
}

Bytes CryptomatorAdapter::deriveKey(const std::string& passphrase, const Bytes& salt) {
    Bytes key(32, 0);
    // With these parameters scrypt's main table takes 128 * 8 * 32768 bytes, which is 32 MiB for
    // each derivation. The same passphrase and salt give the same key, so the salt has to be kept
    // to derive it again.
    if (cscrypt_kdf(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size(), salt.data(),
                    salt.size(), 32768, 8, 1, key.data(), key.size()) != 0) {
        throw QMAdapterError::localIOError("CryptomatorAdapter: scrypt failed");
    }
    return key;
}

Bytes CryptomatorAdapter::deriveKeyOffloaded(const std::string& passphrase, const Bytes& salt) {
    auto task =
        std::make_shared<std::packaged_task<Bytes()>>([passphrase, salt] { return deriveKey(passphrase, salt); });
    auto result = task->get_future();
    kdfQueue().submit([task] { (*task)(); });
    // Blocks until the worker is done and rethrows any exception of deriveKey here. It must not be
    // called from a work item of the same serial queue, which would wait for itself.
    return result.get();
}

}  // namespace qm
