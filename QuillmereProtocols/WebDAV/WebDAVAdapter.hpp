#pragma once
// The storage adapter for WebDAV servers: every operation is one HTTP(S) request (a fetch at most
// two) with Basic authentication, built from the base URL and a QMPath. Listings and metadata come
// from PROPFIND replies. The adapter keeps no remote state besides its connected flag.
//
// Downloads stream into a mode-0600 temporary file and uploads stream from the local file; no
// whole file is held in memory. Only http and https base URLs are accepted, and request URLs never
// carry credentials (any user information in the base URL is dropped), so logged URLs are clean.

#include "Platform/HttpClient.hpp"
#include "QuillmereProtocols/ListingSnapshots.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/WebDAV/WebDAVMultistatusParser.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class WebDAVAdapter : public QMProtocolAdapter {
public:
    struct Config {
        // Only `synology` changes behaviour: a ranged GET refused with 416 is retried once without
        // the range. `nextcloud` behaves like `generic`.
        enum class ServerFlavor { generic, synology, nextcloud };

        std::string baseURL;  // the mount's root collection: http(s)://host[:port][/path]
        std::string username;
        std::string password;
        ServerFlavor serverFlavor = ServerFlavor::generic;
        // The connect time-out, and how long a request may go without any byte moving before it
        // fails with QMAdapterError::timeout.
        long timeoutSeconds = 60;
        // An https server whose certificate does not verify is trusted by its key on first use and
        // held to it afterwards (QMTLSPins); never a reason to fall back to plain http.
        bool allowSelfSignedTLS = false;
    };

    // The cap on one whole transfer.
    static constexpr long resourceTimeoutSeconds = 3600;
    // The largest PROPFIND reply read (about 100,000 entries); a larger one fails the listing.
    static constexpr std::size_t maxMultistatusBytes = 64u << 20;

    // Starts not connected. Without a session the adapter makes its own HTTP client (TLS
    // verification on); a given one is used unchanged. Throws QMAdapterError::invalidConfiguration
    // when the base URL is not an absolute http or https URL with a host.
    explicit WebDAVAdapter(Config config, std::shared_ptr<http::Client> session = nullptr);

    const Config& config() const { return config_; }
    bool isConnected() const { return connected_.load(); }

    QMCapabilities capabilities() const override;
    // OPTIONS on the base URL; any 2xx connects (a "DAV" header is not required).
    void connect() override;
    void disconnect() noexcept override;
    // PROPFIND with depth 1; the whole directory sorted by name, one page of 1000. The response
    // describing the listed collection itself is left out by its href, and so is every response
    // that is not a direct child of it (an href outside the base URL, or a name that is ".", ".."
    // or holds "/" or a NUL byte).
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override;
    // GET into a new temporary file (removed again when the request fails).
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override;
    // GET whose reply is appended to `into` as it arrives.
    QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override;
    bool streamsFetches() const override { return true; }
    // Looks at the item first (PROPFIND, depth 0): a folder there is refused (409), and with an
    // expected etag a missing item or another tag (weak and strong forms compare equal) fails with
    // QMAdapterError::conflict before anything is sent. Then PUT, streamed from `contents`, to a
    // hidden sibling, and MOVE with "Overwrite: T" over the item; the sibling is deleted again when
    // either fails, and the item is then untouched. The new version is the MOVE's "ETag", else
    // that of a HEAD of the item.
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override;
    // As upload, with the PUT's body read from the file while it is written ("Transfer-Encoding:
    // chunked"), so the transfer overlaps the writing and ends soon after the writer finishes. The
    // request waits for the writer as long as it writes; a server that stops taking the bytes fails
    // it after timeoutSeconds, and a server may end a request whose body pauses longer than it allows
    // (Apache's Timeout): that upload fails like any other. A writer that abandons the file fails the
    // PUT with its reason. Whenever it fails, the sibling is deleted and the item is untouched.
    QMPutResult uploadStream(const QMPath& path, platform::GrowingFile& contents,
                             const std::optional<QMVersion>& modifyVersion) override;
    bool streamsUploads() const override { return true; }
    // DELETE; `modifyVersion` is not sent (callers compare versions first).
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override;
    // MOVE with "Overwrite: F". When an item is at `to` (412): a folder that holds anything is
    // refused (409, nothing moves); otherwise the item is moved aside to a hidden sibling, `from` is
    // moved to `to`, and the sibling is deleted; when that move fails the item is moved back.
    void move(const QMPath& from, const QMPath& to) override;
    void mkdir(const QMPath& path) override;
    // PROPFIND with depth 0; the metadata carries the requested path.
    QMItemMetadata stat(const QMPath& path) override;
    // PROPPATCH of DAV:getlastmodified (whole seconds), read back with PROPFIND when every property
    // of the reply was set. A server that refuses the property (a protected one, as most servers hold
    // it) or the method gives nothing and has changed nothing.
    std::optional<QMItemMetadata> setModificationTime(const QMPath& path, Date time) override;
    // True when the base URL's host contains "nextcloud" or "owncloud" (case-sensitive).
    bool supportsVersioning() const override;
    std::vector<QMFileVersion> listVersions(const QMPath&) override { return {}; }

    // "Basic " and the Base64 of "username:password"; sent on every request, also when both are empty.
    std::string basicAuthHeader() const;
    // The PUT request of `upload`. Throws QMAdapterError::localIOError when the local file cannot be
    // inspected or opened; nothing is sent then.
    http::Request makeUploadRequest(const QMPath& path, const std::filesystem::path& contents,
                                    const std::optional<QMVersion>& modifyVersion) const;
    // The URL of a path: the base URL with each component appended as one percent-encoded segment;
    // the root gives the base URL. Throws QMAdapterError::localIOError for a "." or ".." component,
    // which would lead outside the item it names.
    std::string url(const QMPath& path) const;

    // The PROPFIND body: the six properties the adapter reads, in the namespace "DAV:".
    static const std::string& propfindBody();

private:
    http::Request makeRequest(const std::string& method, const std::string& url) const;
    // A GET of the item or the range; `intoSink` says where the reply's body goes. A reply other
    // than 2xx is a serverError.
    http::Response get(const QMPath& path, const std::optional<ByteRange>& range,
                       const std::function<void(http::Request&)>& intoSink) const;
    // What every upload checks first: connected, and no name too long for the server.
    void beginUpload(const QMPath& path);
    // The steps of upload after its local checks, with `put` (the PUT carrying the contents).
    QMPutResult putBesideThenMove(const QMPath& path, http::Request put, const std::optional<QMVersion>& modifyVersion);
    http::Response send(const http::Request& request, const char* operation) const;
    // A PROPFIND whose 207 reply is read as it arrives.
    std::vector<WebDAVResource> propfind(const QMPath& path, const char* depth, const char* operation) const;
    void ensureConnected() const;
    std::vector<QMItemMetadata> listChildren(const QMPath& path) const;
    std::string serverText() const;
    void removeLeftovers() const;

    Config config_;
    std::shared_ptr<http::Client> session_;
    std::string origin_;    // scheme://host[:port], no user information
    std::string rootPath_;  // the base URL's path as sent (may end with "/")
    std::string host_;
    std::string basePath_;  // decoded base path ending with "/", for reading hrefs
    std::atomic<bool> connected_{false};
    ListingSnapshots listings_;
};

}  // namespace qm
