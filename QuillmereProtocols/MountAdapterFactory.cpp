#include "QuillmereProtocols/MountAdapterFactory.hpp"

#include "Platform/Defaults.hpp"
#include "Platform/HttpClient.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereProtocols/Encryption/EncryptingAdapterFactory.hpp"
#include "QuillmereProtocols/MountAdvancedSettings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qm {
namespace {

// What a URL path piece may carry unencoded besides the unreserved characters: sub-delims, ":", "@".
constexpr const char* kPathAllowed = "!$&'()*+,;=:@";

// Splits on "/" keeping empty pieces, percent-encodes each piece once and joins them again. Pieces
// of a URL the user typed may be encoded already; they are decoded first so nothing is encoded twice.
std::string encodePath(const std::string& path, bool mayBeEncoded) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (mayBeEncoded) piece = http::percentDecode(piece).value_or(piece);
        out += http::percentEncodeKeeping(piece, kPathAllowed);
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// The share path as it goes on the wire: empty stays empty, anything else starts with "/".
std::string sharePathOnWire(const std::string& sharePath) {
    if (sharePath.empty()) return {};
    std::string p = encodePath(sharePath, false);
    return p.front() == '/' ? p : "/" + p;
}

bool hasControl(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A host name or address, possibly with ":port", that cannot change the meaning of the URL around it.
bool acceptableAuthority(const std::string& host) {
    return !host.empty() && host.find_first_of("/@?# ") == std::string::npos && !hasControl(host);
}

bool authorityHasPort(const std::string& authority) {
    if (authority.front() == '[') return authority.find("]:") != std::string::npos;
    return authority.find(':') != std::string::npos;
}

bool isIPv6(const std::string& host) {
    in6_addr addr{};
    return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

struct URLParts {
    std::string scheme;
    std::string authority;  // host[:port]
    std::string path;       // encoded, may be empty
};

// The parts of a URL from a mount's host (a bare host, or a whole http(s) URL) and port; nothing when
// they cannot form one.
std::optional<URLParts> urlParts(const Mount& mount) {
    URLParts u;
    std::string host = mount.host;
    if (auto sep = host.find("://"); sep != std::string::npos) {
        u.scheme = lower(host.substr(0, sep));
        if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
        std::string rest = host.substr(sep + 3);
        auto slash = rest.find('/');
        u.authority = rest.substr(0, slash);
        if (slash != std::string::npos) {
            std::string path = rest.substr(slash);
            if (path.find_first_of("?#") != std::string::npos || hasControl(path)) return std::nullopt;
            u.path = encodePath(path, true);
        }
        if (!acceptableAuthority(u.authority)) return std::nullopt;
        if (authorityHasPort(u.authority)) return u;
    } else {
        if (!acceptableAuthority(host)) return std::nullopt;
        u.scheme = mount.useTLS ? "https" : "http";
        u.authority = isIPv6(host) ? "[" + host + "]" : host;
    }
    if (mount.port) {
        if (*mount.port < 1 || *mount.port > 65535) return std::nullopt;
        u.authority.push_back(':');
        u.authority.append(std::to_string(*mount.port));
    }
    return u;
}

// The host for a message: user information in it (a password, perhaps) is left out.
std::string displayHost(const std::string& host) {
    auto at = host.rfind('@');
    if (at == std::string::npos) return host;
    auto sep = host.find("://");
    return (sep != std::string::npos && sep < at ? host.substr(0, sep + 3) : std::string()) + host.substr(at + 1);
}

QMAdapterError noURL(const char* what, const Mount& mount) {
    return QMAdapterError::invalidConfiguration(std::string("could not build ") + what + " URL for host " +
                                                displayHost(mount.host));
}

// Whether the mount allows self-signed certificates (its settings' "allowSelfSignedTLS_" key, a Bool;
// anything else, or no suite, is no).
bool allowsSelfSignedTLS(const Mount& mount) {
    try {
        auto suite = platform::Defaults::suite(MountAdvancedSettings::appGroupSuite);
        return suite && suite->boolValue("allowSelfSignedTLS_" + mount.uuid.uuidString()).value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

namespace {

std::shared_ptr<platform::Defaults> groupSuite() {
    return platform::Defaults::suite(MountAdvancedSettings::appGroupSuite);
}

}  // namespace

MountAdapterFactory::MountExtras MountAdapterFactory::MountExtras::stored(const UUID& mount) {
    MountExtras extras;
    try {
        auto suite = groupSuite();
        const std::string id = mount.uuidString();
        extras.s3Region = suite->string(s3RegionKeyPrefix + id).value_or("");
        extras.sshKeyPath = suite->string(sshKeyPathKeyPrefix + id).value_or("");
    } catch (const std::exception&) {
        // An unreadable suite gives the defaults, as for the advanced settings.
    }
    return extras;
}

void MountAdapterFactory::MountExtras::store(const UUID& mount) const {
    auto suite = groupSuite();
    const std::string id = mount.uuidString();
    for (const auto& [prefix, value] :
         {std::pair{s3RegionKeyPrefix, &s3Region}, std::pair{sshKeyPathKeyPrefix, &sshKeyPath}}) {
        if (value->empty()) suite->remove(prefix + id);
        else suite->setString(prefix + id, *value);
    }
}

void MountAdapterFactory::MountExtras::remove(const UUID& mount) { MountExtras{}.store(mount); }

MountAdapterFactory::AdapterConfiguration MountAdapterFactory::configuration(const Mount& mount,
                                                                           const std::string& password) {
    return configuration(mount, password, MountExtras::stored(mount.uuid));
}

MountAdapterFactory::AdapterConfiguration MountAdapterFactory::configuration(const Mount& mount,
                                                                           const std::string& password,
                                                                           const MountExtras& extras) {
    const std::string username = mount.username.value_or("");
    // Every protocol's deadline: how long a connection attempt, or a request that moves nothing,
    // may take before it fails as a time-out.
    const double timeout = MountAdvancedSettings(mount.uuid.uuidString()).connectionTimeoutInterval();
    if (mount.protocolType == "smb") {
        const std::int64_t port = mount.port.value_or(445);
        if (port < 1 || port > 65535) {
            throw QMAdapterError::invalidConfiguration("invalid SMB port " + std::to_string(port));
        }
        SMBAdapter::Config c;
        c.host = mount.host;
        c.port = static_cast<int>(port);
        c.share = mount.sharePath;
        c.username = username;
        c.password = password;
        c.domain = "WORKGROUP";
        c.timeout = timeout;
        return c;
    }
    if (mount.protocolType == "webdav") {
        WebDAVAdapter::Config c;
        c.baseURL = webDAVBaseURL(mount);
        c.username = username;
        c.password = password;
        c.serverFlavor = WebDAVAdapter::Config::ServerFlavor::generic;
        c.timeoutSeconds = std::lround(timeout);
        c.allowSelfSignedTLS = allowsSelfSignedTLS(mount);
        return c;
    }
    if (mount.protocolType == "sftp") {
        const std::int64_t port = mount.port.value_or(22);
        if (port < 1 || port > 65535) {
            throw QMAdapterError::invalidConfiguration("invalid SFTP port " + std::to_string(port));
        }
        SFTPAdapter::Config c;
        c.host = mount.host;
        c.port = static_cast<int>(port);
        c.username = username;
        if (extras.sshKeyPath.empty()) c.authMethod = SFTPAdapter::Config::Password{password};
        else c.authMethod = SFTPAdapter::Config::KeyFile{extras.sshKeyPath};
        c.timeoutSeconds = timeout;
        return c;
    }
    if (mount.protocolType == "s3") {
        S3Adapter::Config c;
        c.bucket = mount.sharePath;
        c.accessKeyID = username;
        c.secretAccessKey = password;
        c.region = extras.s3Region.empty() ? "us-east-1" : extras.s3Region;
        c.endpoint = s3Endpoint(mount);
        c.forcePathStyle = false;
        c.timeoutSeconds = std::lround(timeout);
        c.allowSelfSignedTLS = allowsSelfSignedTLS(mount);
        return c;
    }
    throw QMAdapterError::unsupportedProtocol(mount.protocolType);
}

std::shared_ptr<QMProtocolAdapter> MountAdapterFactory::makeAdapter(const Mount& mount, const std::string& password,
                                                                    const EncryptionDecision& encryption) {
    return makeAdapter(mount, password, encryption, MountExtras::stored(mount.uuid));
}

std::shared_ptr<QMProtocolAdapter> MountAdapterFactory::makeAdapter(const Mount& mount, const std::string& password,
                                                                    const EncryptionDecision& encryption,
                                                                    const MountExtras& extras) {
    std::shared_ptr<QMProtocolAdapter> bare = std::visit(
        [](auto&& config) -> std::shared_ptr<QMProtocolAdapter> {
            using C = std::decay_t<decltype(config)>;
            if constexpr (std::is_same_v<C, SMBAdapter::Config>) return std::make_shared<SMBAdapter>(std::move(config));
            if constexpr (std::is_same_v<C, WebDAVAdapter::Config>)
                return std::make_shared<WebDAVAdapter>(std::move(config));
            if constexpr (std::is_same_v<C, SFTPAdapter::Config>)
                return std::make_shared<SFTPAdapter>(std::move(config));
            if constexpr (std::is_same_v<C, S3Adapter::Config>) return std::make_shared<S3Adapter>(std::move(config));
        },
        configuration(mount, password, extras));
    const auto mode = encryption.applyEncryption ? EncryptingAdapterFactory::mode(mount.encryption)
                                                 : EncryptingAdapterFactory::Mode::none;
    return EncryptingAdapterFactory::wrap(std::move(bare), mode, encryption.vaultKey);
}

std::shared_ptr<QMProtocolAdapter> MountAdapterFactory::connectedAdapter(const Mount& mount,
                                                                         const EncryptionDecision& encryption) {
    const std::string password = CredentialStore::passwordOrThrow(mount.uuid).value_or("");
    auto adapter = makeAdapter(mount, password, encryption);
    adapter->connect();
    return adapter;
}

const MountAdapterFactory::EncryptionDecision& MountAdapterFactory::EncryptionDecision::disabled() {
    static const EncryptionDecision d{false, std::nullopt};
    return d;
}

std::string MountAdapterFactory::webDAVBaseURL(const Mount& mount) {
    auto u = urlParts(mount);
    if (!u) throw noURL("WebDAV base", mount);
    std::string path = u->path;
    std::string share = sharePathOnWire(mount.sharePath);
    if (!path.empty() && path.back() == '/' && !share.empty()) path.pop_back();
    return u->scheme + "://" + u->authority + path + share;
}

std::optional<std::string> MountAdapterFactory::s3Endpoint(const Mount& mount) {
    // Amazon's own service, bare or as its https URL, is addressed per region by the client.
    const std::string host = lower(mount.host);
    if (host.empty() || host == defaultS3Host || host == std::string("https://") + defaultS3Host ||
        host == std::string("https://") + defaultS3Host + "/") {
        return std::nullopt;
    }
    auto u = urlParts(mount);
    if (!u) throw noURL("S3 endpoint", mount);
    std::string path = u->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return u->scheme + "://" + u->authority + path;
}

}  // namespace qm
