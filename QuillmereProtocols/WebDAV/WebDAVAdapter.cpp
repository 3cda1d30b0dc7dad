#include "QuillmereProtocols/WebDAV/WebDAVAdapter.hpp"

#include "Platform/CurlURL.hpp"
#include "Platform/HttpDate.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereProtocols/AtomicReplace.hpp"
#include "QuillmereProtocols/StreamedTransfers.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/TLSPins.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace qm {
namespace {

using http::CurlURL;
using http::urlPart;

// The status of a refused PUT or MKCOL: the server answers 409 when the folder it goes into is
// missing, which the contract calls a missing item.
int parentAware(long status) { return status == 409 ? 404 : static_cast<int>(status); }

// The version of a GET or PUT reply: its "ETag" in its strong form, and no date.
QMVersion replyVersion(const http::Response& reply) {
    auto tag = reply.header("ETag");
    return QMVersion{tag ? std::optional(strongEntityTag(*tag)) : std::nullopt, std::nullopt};
}

// A name a listing may carry: not empty, not "." or "..", no "/" and no NUL.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

WebDAVAdapter::WebDAVAdapter(Config config, std::shared_ptr<http::Client> session)
    : config_(std::move(config)), session_(std::move(session)) {
    const auto invalid = [] {
        return QMAdapterError::invalidConfiguration(
            "WebDAV base URL must be an absolute http or https URL with a host");
    };
    if (!http::hasHttpScheme(config_.baseURL)) throw invalid();
    CurlURL u = http::parseURL(config_.baseURL);
    if (!u) throw invalid();
    auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
    auto host = urlPart(u.get(), CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) throw invalid();
    host_ = *host;
    rootPath_ = urlPart(u.get(), CURLUPART_PATH).value_or("/");
    // The origin without user information, query or fragment: credentials travel only in the
    // "Authorization" header, never in a URL that might be logged.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PATH, "/", 0);
    auto origin = urlPart(u.get(), CURLUPART_URL);
    if (!origin || origin->empty() || origin->back() != '/') throw invalid();
    origin->pop_back();
    origin_ = *origin;
    basePath_ = webDAVBasePath(origin_ + rootPath_);
    if (!session_) {
        http::ClientOptions options;
        if (config_.allowSelfSignedTLS) options.pinnedKeys = QMTLSPins::pinnedKeys();
        session_ = std::make_shared<http::Client>(std::move(options));
    }
}

QMCapabilities WebDAVAdapter::capabilities() const {
    return QMCapabilities{
        .supportsAtomicMove = false,
        .supportsRangeRequests = true,
        .supportsServerNotifications = false,
        .supportsETag = true,
        .supportsVersioning = supportsVersioning(),
        .maxPathLength = 4096,
        .caseSensitive = true,
        .supportsSymlinks = false,
    };
}

bool WebDAVAdapter::supportsVersioning() const {
    return host_.find("nextcloud") != std::string::npos || host_.find("owncloud") != std::string::npos;
}

std::string WebDAVAdapter::basicAuthHeader() const {
    const std::string plain = config_.username + ":" + config_.password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(std::max(n, 0)));
    return "Basic " + encoded;
}

const std::string& WebDAVAdapter::propfindBody() {
    static const std::string body =
        "<?xml version=\"1.0\"?>\n"
        "<propfind xmlns=\"DAV:\"><prop><resourcetype/><getcontentlength/><getlastmodified/><getetag/>"
        "<creationdate/><displayname/></prop></propfind>";
    return body;
}

std::string WebDAVAdapter::url(const QMPath& path) const {
    if (path.isRoot()) return origin_ + rootPath_;
    std::string out = origin_ + rootPath_;
    if (out.back() == '/') out.pop_back();
    for (const auto& name : path.components) {
        // The client would fold these into their parent, reaching past the item the path names.
        if (name == "." || name == "..") {
            throw QMAdapterError::localIOError("invalid name \"" + name + "\" in remote path " + path.description());
        }
        out += '/';
        out += http::percentEncode(name);
    }
    return out;
}

http::Request WebDAVAdapter::makeRequest(const std::string& method, const std::string& requestURL) const {
    http::Request r;
    r.method = method;
    r.url = requestURL;
    r.headers.emplace_back("Authorization", basicAuthHeader());
    r.connectTimeoutSeconds = config_.timeoutSeconds;
    r.lowSpeedTimeSeconds = config_.timeoutSeconds;
    r.totalTimeoutSeconds = resourceTimeoutSeconds;
    return r;
}

http::Response WebDAVAdapter::send(const http::Request& request, const char* operation) const {
    http::Response reply;
    try {
        reply = session_->perform(request);
    } catch (const http::TransportError& e) {
        // A server that cannot be reached or stopped answering is a transient failure; a local file
        // or an aborted reply reader is not the connection's fault.
        if (e.isTimeout()) {
            QMLog::adapter().info("WebDAV " + std::string(operation) + " " + request.url + ": " + e.what());
            throw QMAdapterError::timeout(static_cast<double>(config_.timeoutSeconds));
        }
        if (e.isConnectionFailure()) {
            QMLog::adapter().info("WebDAV " + std::string(operation) + " " + request.url + ": " + e.what());
            throw QMAdapterError::notConnected();
        }
        throw;
    }
    QMLog::adapter().logLazy(platform::LogLevel::Debug, [&] {
        return "WebDAV " + std::string(operation) + " " + request.url + " -> " + std::to_string(reply.status);
    });
    if (reply.status == 0) throw QMAdapterError::serverError(0, "No HTTP response from " + std::string(operation));
    return reply;
}

void WebDAVAdapter::ensureConnected() const {
    if (!connected_.load()) throw QMAdapterError::notConnected();
}

void WebDAVAdapter::connect() {
    auto reply = send(makeRequest("OPTIONS", url(QMPath())), "OPTIONS");
    if (!reply.ok()) throw QMAdapterError::serverError(static_cast<int>(reply.status), "OPTIONS failed");
    connected_.store(true);
}

void WebDAVAdapter::disconnect() noexcept {
    connected_.store(false);
    listings_.invalidate();
}

std::vector<WebDAVResource> WebDAVAdapter::propfind(const QMPath& path, const char* depth,
                                                    const char* operation) const {
    auto request = makeRequest("PROPFIND", url(path));
    request.headers.emplace_back("Depth", depth);
    request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
    request.body = propfindBody();
    // The reply is parsed while it arrives. A reply that turns out malformed is still read to its
    // end (up to the size limit), so that its status decides first.
    WebDAVXMLParser parser;
    std::size_t received = 0;
    request.responseReader = [&](std::string_view piece) {
        received += piece.size();
        if (received > maxMultistatusBytes) return false;
        try {
            parser.feed(piece);
        } catch (...) {
            return false;
        }
        return true;
    };
    http::Response reply;
    try {
        reply = send(request, operation);
    } catch (const http::TransportError&) {
        if (received > maxMultistatusBytes) {
            throw WebDAVParseError("multistatus reply is larger than " + std::to_string(maxMultistatusBytes >> 20) +
                                   " MiB");
        }
        throw;
    }
    if (reply.status != 207) {
        throw QMAdapterError::serverError(static_cast<int>(reply.status), std::string(operation) + " failed");
    }
    return parser.finish();
}

// Where a sibling left behind is remembered: the server, its folder and the login.
std::string WebDAVAdapter::serverText() const { return origin_ + rootPath_ + " " + config_.username; }

// Removes the hidden siblings that sends left behind (cut off with their connection, or by the end of
// an earlier process) while the server answers; one it cannot reach now stays for the next request.
void WebDAVAdapter::removeLeftovers() const {
    LeftoverSiblings::shared().removeAll(serverText(), [&](const std::string& text) {
        try {
            auto reply = send(makeRequest("DELETE", url(QMPath::fromString(text))), "DELETE");
            if (!reply.ok() && reply.status != 404)
                QMLog::adapter().info("WebDAV removing the temporary " + text +
                                      " failed: " + std::to_string(reply.status));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    });
}

QMEnumeration WebDAVAdapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    ensureConnected();
    removeLeftovers();
    return listings_.page(path, cursor, [&] { return listChildren(path); });
}

std::vector<QMItemMetadata> WebDAVAdapter::listChildren(const QMPath& path) const {
    auto resources = propfind(path, "1", "PROPFIND");
    const auto& dir = path.components;
    std::vector<QMItemMetadata> items;
    items.reserve(resources.size());
    std::size_t skipped = 0;
    for (const auto& resource : resources) {
        auto components = resource.componentsUnder(basePath_);
        if (components && *components == dir) continue;  // the listed collection itself
        if (!components || components->size() != dir.size() + 1 ||
            !std::equal(dir.begin(), dir.end(), components->begin()) || !isPlainName(components->back())) {
            ++skipped;
            continue;
        }
        items.push_back(resource.metadataAt(QMPath(std::move(*components))));
    }
    if (skipped > 0) {
        QMLog::adapter().notice("WebDAV PROPFIND of " + path.description() + ": skipped " + std::to_string(skipped) +
                                " response(s) that are not children of the listed folder");
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const QMItemMetadata& a, const QMItemMetadata& b) { return a.name < b.name; });
    return items;
}

http::Response WebDAVAdapter::get(const QMPath& path, const std::optional<ByteRange>& range,
                                  const std::function<void(http::Request&)>& intoSink) const {
    ensureConnected();
    auto request = makeRequest("GET", url(path));
    intoSink(request);
    if (range) {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(range->lowerBound) + "-" +
                                                  std::to_string(range->upperBound - 1));
    }
    auto reply = send(request, "GET");
    if (config_.serverFlavor == Config::ServerFlavor::synology && range && reply.status == 416) {
        request.headers.pop_back();  // the same GET once more, without "Range"
        reply = send(request, "GET");
    }
    if (!reply.ok()) throw QMAdapterError::serverError(static_cast<int>(reply.status), "GET failed");
    return reply;
}

QMFetchResult WebDAVAdapter::fetch(const QMPath& path, const std::optional<ByteRange>& range) {
    platform::TemporaryFileGuard file(platform::makeTemporaryFile());
    const auto reply = get(path, range, [&](http::Request& request) { request.responseFile = file.path(); });
    return QMFetchResult{file.release(), replyVersion(reply)};
}

QMVersion WebDAVAdapter::fetchStream(const QMPath& path, platform::GrowingFile& into) {
    return downloadInto(into, [&](const PieceReader& reader) {
        return replyVersion(get(path, std::nullopt, [&](http::Request& request) { request.responseReader = reader; }));
    });
}

http::Request WebDAVAdapter::makeUploadRequest(const QMPath& path, const std::filesystem::path& contents,
                                               const std::optional<QMVersion>& modifyVersion) const {
    auto request = makeRequest("PUT", url(path));
    if (modifyVersion && modifyVersion->etag) {
        request.headers.emplace_back("If-Match", strongEntityTag(*modifyVersion->etag));
    }
    std::error_code ec;
    auto status = std::filesystem::status(contents, ec);
    if (ec) throw QMAdapterError::localIOError("Could not read upload source: " + ec.message());
    if (!std::filesystem::is_regular_file(status)) {
        throw QMAdapterError::localIOError("Could not read upload source: " + contents.string() +
                                           " is not a regular file");
    }
    if (FILE* f = std::fopen(contents.c_str(), "rb")) {
        std::fclose(f);
    } else {
        throw QMAdapterError::localIOError("Could not open upload source: " + contents.string());
    }
    // The client streams the file and declares its size as "Content-Length".
    request.bodyFile = contents;
    return request;
}

void WebDAVAdapter::beginUpload(const QMPath& path) {
    listings_.invalidate();
    ensureConnected();
    removeLeftovers();
    if (hasOverlongName(path)) throw QMAdapterError::serverError(414, "PUT failed");
}

QMPutResult WebDAVAdapter::upload(const QMPath& path, const std::filesystem::path& contents,
                                  const std::optional<QMVersion>& modifyVersion) {
    beginUpload(path);
    return putBesideThenMove(path, makeUploadRequest(path, contents, std::nullopt), modifyVersion);
}

QMPutResult WebDAVAdapter::uploadStream(const QMPath& path, platform::GrowingFile& contents,
                                        const std::optional<QMVersion>& modifyVersion) {
    beginUpload(path);
    auto request = makeRequest("PUT", url(path));
    request.bodySource = readingInOrder(contents);
    // The writer sets the pace: the request lasts as long as the file is being written. A server
    // that stops taking the bytes still fails it after timeoutSeconds.
    request.totalTimeoutSeconds = 0;
    return putBesideThenMove(path, std::move(request), modifyVersion);
}

QMPutResult WebDAVAdapter::putBesideThenMove(const QMPath& path, http::Request request,
                                             const std::optional<QMVersion>& modifyVersion) {
    // What is at the path now: a folder is never replaced by a file, and an expected version is
    // compared here, before anything is sent (a weak tag matches its strong form).
    std::optional<QMItemMetadata> current;
    try {
        current = stat(path);
    } catch (const QMAdapterError& e) {
        if (e.kind() != QMAdapterError::Case::serverError || e.code() != 404) throw;
    }
    if (current && current->isDirectory) throw QMAdapterError::serverError(409, "PUT failed");
    if (modifyVersion && modifyVersion->etag) {
        const auto now = current ? current->version.etag : std::nullopt;
        if (!now || *now != strongEntityTag(*modifyVersion->etag)) {
            throw QMAdapterError::conflict(path, QMVersion{now, std::nullopt});
        }
    }
    // The contents go to a hidden sibling first and are moved over the item in one request, so an
    // interrupted send never leaves a torn file under the item's name.
    http::Response moved;
    sendBesideThenReplace(
        path,
        [&](const QMPath& temporary) {
            request.url = url(temporary);
            http::Response reply;
            try {
                reply = send(request, "PUT");
            } catch (const http::TransportError& e) {
                // The file went away between the checks above and the upload.
                if (e.curlCode() == CURLE_READ_ERROR && request.bodyFile) {
                    throw QMAdapterError::localIOError("Could not open upload source: " + request.bodyFile->string());
                }
                throw;
            }
            if (!reply.ok()) throw QMAdapterError::serverError(parentAware(reply.status), "PUT failed");
        },
        [&](const QMPath& temporary, const QMPath& target) {
            auto move = makeRequest("MOVE", url(temporary));
            move.headers.emplace_back("Destination", url(target));
            move.headers.emplace_back("Overwrite", "T");
            moved = send(move, "MOVE");
            if (!moved.ok()) throw QMAdapterError::serverError(static_cast<int>(moved.status), "PUT failed");
        },
        [&](const QMPath& temporary) {
            try {
                send(makeRequest("DELETE", url(temporary)), "DELETE");
            } catch (...) {
                // Out of reach: the next request that reaches the server removes it.
                LeftoverSiblings::shared().remember(serverText(), temporary.description());
                throw;
            }
        },
        "WebDAV", serverText());
    if (moved.header("ETag")) return QMPutResult{replyVersion(moved)};
    // The version the item has under its name now.
    auto head = makeRequest("HEAD", url(path));
    head.noResponseBody = true;
    auto reply = send(head, "HEAD");
    return QMPutResult{reply.ok() ? replyVersion(reply) : QMVersion{}};
}

void WebDAVAdapter::deleteItem(const QMPath& path, const std::optional<QMVersion>&) {
    listings_.invalidate();
    ensureConnected();
    auto reply = send(makeRequest("DELETE", url(path)), "DELETE");
    if (!reply.ok()) throw QMAdapterError::serverError(static_cast<int>(reply.status), "DELETE failed");
}

void WebDAVAdapter::move(const QMPath& from, const QMPath& to) {
    listings_.invalidate();
    ensureConnected();
    if (hasOverlongName(to)) throw QMAdapterError::serverError(414, "MOVE failed");
    const auto rename = [&](const QMPath& a, const QMPath& b) {
        auto request = makeRequest("MOVE", url(a));
        request.headers.emplace_back("Destination", url(b));
        request.headers.emplace_back("Overwrite", "F");
        auto reply = send(request, "MOVE");
        if (!reply.ok()) throw QMAdapterError::serverError(static_cast<int>(reply.status), "MOVE failed");
    };
    try {
        rename(from, to);
        return;
    } catch (const QMAdapterError& e) {
        if (e.kind() != QMAdapterError::Case::serverError || e.code() != 412) throw;
    }
    // An item is at `to`. Servers carry out "Overwrite: T" as a delete followed by the move, which
    // loses the target when the move is then refused: the target is moved aside instead, and put
    // back when the move fails.
    if (from == to) return;
    const auto resources = propfind(to, "1", "PROPFIND");
    const bool nonEmptyFolder =
        resources.size() > 1 && std::any_of(resources.begin(), resources.end(), [&](const auto& r) {
            auto components = r.componentsUnder(basePath_);
            return components && *components == to.components && r.isCollection;
        });
    if (nonEmptyFolder) throw QMAdapterError::serverError(409, "MOVE failed");
    moveReplacingAside(
        from, to, rename,
        [&](const QMPath& aside) {
            auto reply = send(makeRequest("DELETE", url(aside)), "DELETE");
            if (!reply.ok()) throw QMAdapterError::serverError(static_cast<int>(reply.status), "DELETE failed");
        },
        "WebDAV");
}

void WebDAVAdapter::mkdir(const QMPath& path) {
    listings_.invalidate();
    ensureConnected();
    if (hasOverlongName(path)) throw QMAdapterError::serverError(414, "MKCOL failed");
    auto reply = send(makeRequest("MKCOL", url(path)), "MKCOL");
    if (!reply.ok()) throw QMAdapterError::serverError(parentAware(reply.status), "MKCOL failed");
}

QMItemMetadata WebDAVAdapter::stat(const QMPath& path) {
    ensureConnected();
    auto resources = propfind(path, "0", "PROPFIND stat");
    if (resources.empty()) throw QMAdapterError::serverError(0, "PROPFIND stat returned no resource");
    return resources.front().metadataAt(path);
}

std::optional<QMItemMetadata> WebDAVAdapter::setModificationTime(const QMPath& path, Date time) {
    listings_.invalidate();
    ensureConnected();
    auto request = makeRequest("PROPPATCH", url(path));
    request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
    request.body = "<?xml version=\"1.0\"?>\n<propertyupdate xmlns=\"DAV:\"><set><prop><getlastmodified>" +
                   httpdate::format(time) + "</getlastmodified></prop></set></propertyupdate>";
    auto reply = send(request, "PROPPATCH");
    if (reply.status == 404) throw QMAdapterError::serverError(404, "PROPPATCH failed");
    if (reply.status >= 500 && reply.status != 501) {
        throw QMAdapterError::serverError(static_cast<int>(reply.status), "PROPPATCH failed");
    }
    if (reply.status != 207) return std::nullopt;
    // One status per property: the time was set when every one of them is a success. The reply is
    // read like every other multistatus reply; one that does not read as one sets nothing.
    std::vector<WebDAVResource> resources;
    try {
        resources = WebDAVXMLParser().parse(reply.body);
    } catch (const WebDAVParseError& e) {
        QMLog::adapter().debug(std::string("PROPPATCH reply not read: ") + e.what());
        return std::nullopt;
    }
    bool any = false;
    for (const auto& resource : resources) {
        for (int code : resource.statuses) {
            if (code < 200 || code > 299) return std::nullopt;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return stat(path);
}

}  // namespace qm
