#include "QuillmereProtocols/SFTP/HostKeyTrust.hpp"

#include "Platform/FileMove.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm {
namespace fs = std::filesystem;

namespace {

// The whole file, or nothing when it does not exist. Any other failure throws std::system_error.
std::optional<std::string> readWholeFile(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "cannot read " + p.string());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Writes the whole file through a temporary file in the same folder and one replacing rename, both
// flushed to the disk first, so a reader sees either the old or the new contents, also after a crash.
void writeAtomically(const fs::path& p, std::string_view data) { platform::writeFileReplacing(p, data, 0644); }

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

struct Entry {
    std::string_view hostKey;
    std::string_view fingerprint;
};

// A line is an entry when it splits at spaces into exactly a first field and a non-empty rest:
// leading spaces are skipped, the first field ends at the next space, and the rest is everything
// after that one space (further spaces and a trailing carriage return included).
std::optional<Entry> parseEntry(std::string_view line) {
    std::size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    std::size_t sp = line.find(' ', b);
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(sp + 1);
    if (rest.empty()) return std::nullopt;
    return Entry{line.substr(b, sp - b), rest};
}

std::optional<std::string> lookUp(const std::string& text, const std::string& hostKey) {
    for (auto line : splitLines(text)) {
        auto e = parseEntry(line);
        if (e && e->hostKey == hostKey) return std::string(e->fingerprint);
    }
    return std::nullopt;
}

}  // namespace

std::string sha256Fingerprint(const Bytes& blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw QMAdapterError::serverError(-1, "SSH host key check failed: cannot compute SHA-256");
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

std::string sha256Fingerprint(ssh_key_struct* key) {
    // libssh hands out the key's wire blob as Base64 text.
    char* b64 = nullptr;
    if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr)
        throw QMAdapterError::serverError(-1, "SSH host key check failed: the server's key cannot be read");
    std::string text(b64);
    ssh_string_free_char(b64);
    Bytes blob(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0)
        throw QMAdapterError::serverError(-1, "SSH host key check failed: the server's key cannot be read");
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    blob.resize(static_cast<std::size_t>(n) - padding);
    return sha256Fingerprint(blob);
}

std::optional<std::string> QMHostKeyStore::storedFingerprint(const std::string& hostKey) const {
    try {
        return storedFingerprintOrThrow(hostKey);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> QMHostKeyStore::storedFingerprintOrThrow(const std::string& hostKey) const {
    auto text = readWholeFile(fileURL);
    if (!text) return std::nullopt;
    return lookUp(*text, hostKey);
}

void QMHostKeyStore::store(const std::string& fingerprint, const std::string& hostKey) const {
    fs::create_directories(fileURL.parent_path());
    std::string text = readWholeFile(fileURL).value_or("");
    // An entry always starts a line, also after a last line that lacks its newline.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += hostKey + " " + fingerprint + "\n";
    writeAtomically(fileURL, text);
}

bool QMHostKeyStore::remove(const std::string& host, int port) const {
    const std::string key = host + ":" + std::to_string(port);
    std::optional<std::string> text;
    try {
        text = readWholeFile(fileURL);
    } catch (const std::exception&) {
        return false;
    }
    if (!text) return false;
    std::string kept;
    bool found = false;
    for (auto line : splitLines(*text)) {
        if (line.empty()) continue;
        if (auto e = parseEntry(line); e && e->hostKey == key) {
            found = true;
            continue;
        }
        kept.append(line);
        kept.push_back('\n');
    }
    if (!found) return false;
    try {
        writeAtomically(fileURL, kept);
    } catch (const std::exception& e) {
        QMLog::adapter().error(std::string("could not rewrite the known-hosts file: ") + e.what());
    }
    return true;
}

QMTOFUHostKeyValidator::QMTOFUHostKeyValidator(QMHostKeyStore store, const std::string& host, int port)
    : store_(std::move(store)), hostKey_(host + ":" + std::to_string(port)) {}

std::string QMTOFUHostKeyValidator::mismatchMessage(const std::string& hostKey, const std::string& expected,
                                                    const std::string& got,
                                                    const std::filesystem::path& knownHostsFile) {
    return "SSH host key fingerprint mismatch for " + hostKey + ". " + "Expected " + expected + ", got " + got + ". " +
           "If the server key legitimately changed, remove the entry from " + knownHostsFile.string() + ".";
}

void QMTOFUHostKeyValidator::validateHostKey(ssh_key_struct* presentedKey) const {
    validateFingerprint(sha256Fingerprint(presentedKey));
}

void QMTOFUHostKeyValidator::validateFingerprint(const std::string& presented) const {
    std::optional<std::string> recorded;
    try {
        recorded = store_.storedFingerprintOrThrow(hostKey_);
    } catch (const std::exception& e) {
        throw QMAdapterError::serverError(
            -1, "SSH host key of " + hostKey_ + " cannot be checked: the known-hosts file cannot be read (" +
                    std::string(e.what()) + ")");
    }
    if (!recorded) {
        try {
            store_.store(presented, hostKey_);
            QMLog::adapter().info("recorded the SSH host key of " + hostKey_ + ": " + presented);
        } catch (const std::exception& e) {
            QMLog::adapter().error("could not record the SSH host key of " + hostKey_ + ": " + e.what());
        }
        return;
    }
    if (*recorded == presented) return;
    throw QMAdapterError::serverError(-1, mismatchMessage(hostKey_, *recorded, presented, store_.fileURL));
}

bool QMKnownHosts::forget(const std::string& host, int port) {
    return QMHostKeyStore{SFTPAdapter::knownHostsURL()}.remove(host, port);
}

bool QMKnownHosts::hasEntry(const std::string& host, int port) {
    return QMHostKeyStore{SFTPAdapter::knownHostsURL()}
        .storedFingerprint(host + ":" + std::to_string(port))
        .has_value();
}

}  // namespace qm
