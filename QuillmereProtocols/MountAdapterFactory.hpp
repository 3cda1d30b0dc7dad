#pragma once
// Turns a stored mount and its secret into a storage adapter of the mount's protocol, wrapped by the
// mount's encryption layer when the caller asks for it. Keeps no state: every call builds a new adapter.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/S3/S3Adapter.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "QuillmereProtocols/SMB/SMBAdapter.hpp"
#include "QuillmereProtocols/WebDAV/WebDAVAdapter.hpp"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qm {

struct MountAdapterFactory {
    // What the caller decides about the mount's encryption layer.
    struct EncryptionDecision {
        bool applyEncryption = false;  // false: the protocol adapter alone, whatever the mount's setting
        std::optional<Bytes> vaultKey;  // the key a cryptomator mount needs, when the caller has one

        // No encryption layer and no key.
        static const EncryptionDecision& disabled();
    };

    // Per-mount settings kept beside the record in the application group's suite, under a name, "_"
    // and the mount's UUID text: the S3 signing region and the SFTP key file (its path only; the key
    // itself is read by the SSH client when it signs in).
    struct MountExtras {
        std::string s3Region;    // empty: "us-east-1"
        std::string sshKeyPath;  // empty: password sign-in

        static constexpr const char* s3RegionKeyPrefix = "s3Region_";
        static constexpr const char* sshKeyPathKeyPrefix = "sshKeyPath_";
        // What is stored for the mount (empty texts when nothing is).
        static MountExtras stored(const UUID& mount);
        // Writes the non-empty values and removes the keys of empty ones.
        void store(const UUID& mount) const;
        static void remove(const UUID& mount);
        friend bool operator==(const MountExtras&, const MountExtras&) = default;
    };

    // The configuration of the adapter of a mount's protocol.
    using AdapterConfiguration =
        std::variant<SMBAdapter::Config, WebDAVAdapter::Config, SFTPAdapter::Config, S3Adapter::Config>;

    // A new adapter of the mount's protocol, not connected, wrapped by the mount's encryption layer when
    // `encryption.applyEncryption` is true. Throws QMAdapterError: unsupportedProtocol (with the
    // protocol text) for a protocol type other than "smb", "webdav", "sftp", "s3" (compared exactly),
    // invalidConfiguration when the mount's settings cannot form a working configuration, localIOError
    // for a cryptomator mount without a vault key.
    static std::shared_ptr<QMProtocolAdapter> makeAdapter(const Mount& mount, const std::string& password,
                                                          const EncryptionDecision& encryption);
    // The same with the per-mount settings given instead of read from the suite (a mount not yet stored).
    static std::shared_ptr<QMProtocolAdapter> makeAdapter(const Mount& mount, const std::string& password,
                                                          const EncryptionDecision& encryption,
                                                          const MountExtras& extras);

    // Reads the mount's secret from the keychain (none: the empty text), builds as makeAdapter does and
    // connects. Keychain and connection failures reach the caller unchanged; no adapter is returned then.
    static std::shared_ptr<QMProtocolAdapter> connectedAdapter(const Mount& mount,
                                                               const EncryptionDecision& encryption);

    // What the bare adapter of the mount is built from (the SMB time-out read from the mount's advanced
    // settings in the application group's suite; for S3 the region "us-east-1", which the client leaves
    // for the bucket's own region when the service redirects it). Throws as makeAdapter does.
    static AdapterConfiguration configuration(const Mount& mount, const std::string& password);
    static AdapterConfiguration configuration(const Mount& mount, const std::string& password,
                                              const MountExtras& extras);

    // The host the wizard stores for an S3 mount without an endpoint: Amazon's own service.
    static constexpr const char* defaultS3Host = "s3.amazonaws.com";

    // The base URL of a WebDAV mount: scheme from useTLS, the host, the port when set, then the share
    // path with each piece percent-encoded once. A host that holds a whole http(s) URL (as the wizard
    // stores it) is that URL, with the share path appended. Throws QMAdapterError::invalidConfiguration
    // ("could not build WebDAV base URL for host " + host) when no URL can be formed, including a host
    // holding "/", "@", "?", "#" or a space.
    static std::string webDAVBaseURL(const Mount& mount);

    // The S3 endpoint of a mount: none for an empty host or the default AWS host; a host holding a whole
    // http(s) URL is that URL; any other host gives scheme (from useTLS) "://" host [":" port]. Throws
    // QMAdapterError::invalidConfiguration for a host that cannot form a URL (as for WebDAV).
    static std::optional<std::string> s3Endpoint(const Mount& mount);
};

}  // namespace qm
