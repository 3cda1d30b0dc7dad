/*
 * Keeps server key fingerprints in one QMHostKeyStore file under "host:port" texts. The HTTP
 * client reaches it through two callbacks, while lookups and removals by URL first reduce the URL
 * to that text. Each operation opens its own store object on the same path.
 */
#include "QuillmereProtocols/TLSPins.hpp"

#include "QuillmereProtocols/SFTP/HostKeyTrust.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"

namespace qm {

const std::filesystem::path& QMTLSPins::fileURL() {
    static const std::filesystem::path url = SFTPAdapter::knownHostsURL().parent_path() / "tls_pins";
    return url;
}

http::PinnedKeys QMTLSPins::pinnedKeys() {
    http::PinnedKeys keys;
    // A pin file that cannot be read refuses the connection rather than pinning afresh.
    keys.lookup = [](const std::string& hostPort) {
        return QMHostKeyStore{fileURL()}.storedFingerprintOrThrow(hostPort);
    };
    keys.remember = [](const std::string& hostPort, const std::string& fingerprint) {
        // The store takes the fingerprint first, the reverse of this callback; both are strings,
        // so a swap would still compile.
        QMHostKeyStore{fileURL()}.store(fingerprint, hostPort);
    };
    keys.fileName = fileURL().string();
    return keys;
}

std::optional<std::string> QMTLSPins::fingerprint(const std::string& url) {
    auto hostPort = http::hostPortOf(url);
    if (!hostPort) return std::nullopt;
    return QMHostKeyStore{fileURL()}.storedFingerprint(*hostPort);
}

bool QMTLSPins::forget(const std::string& url) {
    auto hostPort = http::hostPortOf(url);
    if (!hostPort) return false;
    // Splitting at the last colon keeps a host containing colons whole: "[::1]:8443" gives "[::1]"
    // and 8443.
    const auto colon = hostPort->rfind(':');
    return QMHostKeyStore{fileURL()}.remove(hostPort->substr(0, colon), std::stoi(hostPort->substr(colon + 1)));
}

}  // namespace qm
