#pragma once
// A small HTTP(S) client over libcurl for the WebDAV and S3 adapters: connection reuse, bodies that
// stream from and to files, TLS verification on, and only the http and https schemes (also on
// redirects, which are never followed automatically).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

// A transport failure: nothing, or no complete reply, came back (refused connection, DNS, TLS,
// time-out, aborted by the progress handler, local file I/O).
class TransportError : public std::runtime_error {
public:
    TransportError(int curlCode, const std::string& message) : std::runtime_error(message), curlCode_(curlCode) {}
    int curlCode() const { return curlCode_; }
    bool isTimeout() const;
    bool isAborted() const;
    // The server could not be reached, or the connection broke before the reply was complete.
    bool isConnectionFailure() const;

private:
    int curlCode_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;

    // The body: in memory, or a slice of a local file (whole file when no length).
    std::optional<std::string> body;
    std::optional<std::filesystem::path> bodyFile;
    std::int64_t bodyFileOffset = 0;
    std::optional<std::int64_t> bodyFileLength;
    // Or the body read from a source while it is still being produced (a file another thread is
    // writing): each call writes up to `capacity` bytes into `buffer` and gives how many, waiting
    // until some are there, and gives 0 at the end. Sent with "Transfer-Encoding: chunked" unless
    // bodySourceLength is known (then as exactly that many bytes). What the source throws ends the
    // transfer and is rethrown by perform. The body cannot be sent twice, so it is never rewound.
    std::function<std::size_t(char* buffer, std::size_t capacity)> bodySource;
    std::optional<std::int64_t> bodySourceLength;

    // A 2xx reply body is streamed into this file (created or truncated); other replies are kept in
    // memory so their error document can be read.
    std::optional<std::filesystem::path> responseFile;
    // Without a response file, a 2xx reply body is handed to this reader piece by piece as it
    // arrives instead of being kept in memory. Returning false stops the transfer (perform then
    // throws TransportError); what the reader throws stops it too and is rethrown by perform.
    std::function<bool(std::string_view piece)> responseReader;
    // HEAD-like requests: no reply body is read.
    bool noResponseBody = false;

    std::optional<std::pair<std::string, std::string>> basicAuth;  // user, password
    // Sends the URL path exactly as written ("." and ".." segments are not squashed).
    bool pathAsIs = false;
    long connectTimeoutSeconds = 30;
    // Gives up when fewer than 1 byte/s moved for this long (0: never).
    long lowSpeedTimeSeconds = 60;
    // Caps the whole transfer (0: no cap).
    long totalTimeoutSeconds = 0;
    // Called with (bytes sent, bytes received) as the transfer moves; false aborts it.
    std::function<bool(std::int64_t sent, std::int64_t received)> progress;
};

struct Response {
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;                                  // when not written to the response file
    std::int64_t bodyBytes = 0;                        // bytes of reply body received

    // The first value of a header (name in any case).
    std::optional<std::string> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

// Trust on first use for servers that may present a certificate that does not verify (self-signed):
// the SHA-256 of the server's public key (its SubjectPublicKeyInfo), written "SHA256:" and unpadded
// Base64, is pinned per "host:port" at the first connection, whether its certificate verifies or not,
// and required at every later one; another key is refused with a message naming `fileName`.
struct PinnedKeys {
    std::function<std::optional<std::string>(const std::string& hostPort)> lookup;
    std::function<void(const std::string& hostPort, const std::string& fingerprint)> remember;
    std::string fileName;  // where the pins live, named when a changed key is refused
};

struct ClientOptions {
    bool verifyTLS = true;
    // Unset: a certificate that does not verify fails the request.
    std::optional<PinnedKeys> pinnedKeys;
    std::optional<std::filesystem::path> caFile;
    std::string userAgent = "Quillmere/0.1";
    // Largest reply body kept in memory; a larger one fails the request.
    std::size_t maxMemoryBody = 64u << 20;
};

// Thread-safe: concurrent requests each use their own pooled connection handle.
class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Performs one request. Throws TransportError when no complete reply came back; any HTTP status
    // is a Response. Throws std::invalid_argument for a URL whose scheme is not http or https.
    Response perform(const Request& request);

private:
    struct Handle;
    struct TlsMode;
    Response performWith(const Request& request, const TlsMode& tls);
    std::unique_ptr<Handle> takeHandle();
    void giveBack(std::unique_ptr<Handle> h);

    ClientOptions options_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Handle>> idle_;
    void* share_ = nullptr;  // CURLSH*: shared DNS cache and TLS sessions
    std::mutex shareLocks_[4];

public:
    // Lock callbacks of the shared DNS and TLS-session cache (internal).
    static void lockShare(void* client, int data);
    static void unlockShare(void* client, int data);
};

// RFC 3986 percent-encoding with upper-case hex; unreserved characters stay. With keepSlash, "/"
// stays too (for URL paths).
std::string percentEncode(std::string_view text, bool keepSlash = false);
// The same, keeping the ASCII characters of `keep` as well.
std::string percentEncodeKeeping(std::string_view text, std::string_view keep);
// Decodes %XX sequences; gives nothing for a malformed sequence.
std::optional<std::string> percentDecode(std::string_view text);
// Lower-case http or https, per the URL's scheme.
bool hasHttpScheme(std::string_view url);
// "host:port" of an http(s) URL, the scheme's port when it names none; nothing for another text.
std::optional<std::string> hostPortOf(const std::string& url);
// The pin of a PEM certificate's public key ("SHA256:" and unpadded Base64), or nothing.
std::optional<std::string> publicKeyFingerprint(const std::string& pemCertificate);

}  // namespace qm::http
