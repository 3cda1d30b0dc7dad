#include "QuillmereUI/shell/UpdateChecker.hpp"

#include "Platform/CurlURL.hpp"
#include "Platform/ErrorText.hpp"
#include "Platform/HttpClient.hpp"
#include "QuillmereCore/ImportSupport.hpp"

#include <arpa/inet.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstring>

namespace qm::ui {

namespace {

constexpr std::size_t kMaxFeedBytes = 1u << 20;

// "localhost", ::1 or an address of 127.0.0.0/8 written as one (not a name that merely starts so).
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// What the SAX handler collects from a feed document.
struct FeedReader {
    std::vector<std::string> path;  // open elements: local names, "qm:" before ours
    std::string text;
    FeedRelease current;
    std::vector<FeedRelease> releases;
    bool sawDoctype = false;
    bool wrongRoot = false;

    static std::string elementName(const xmlChar* localname, const xmlChar* uri) {
        const char* local = reinterpret_cast<const char*>(localname);
        if (!uri) return local;
        const char* space = reinterpret_cast<const char*>(uri);
        std::string name = std::strcmp(space, UpdateChecker::kFeedNamespace) == 0
                               ? std::string("qm:")
                               : std::string("{").append(space).append("}");
        return name.append(local);
    }
    bool inItem() const {
        return path.size() >= 3 && path[0] == "rss" && path[1] == "channel" && path[2] == "item";
    }
};

void startElement(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar* uri, int, const xmlChar**, int,
                  int, const xmlChar**) {
    auto* r = static_cast<FeedReader*>(ctx);
    r->path.push_back(FeedReader::elementName(localname, uri));
    if (r->path.size() == 1 && r->path[0] != "rss") r->wrongRoot = true;
    if (r->path.size() == 3 && r->inItem()) r->current = {};
    r->text.clear();
}

void endElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* r = static_cast<FeedReader*>(ctx);
    auto trimmed = [](std::string s) {
        const char* ws = " \t\r\n";
        s.erase(0, s.find_first_not_of(ws));
        s.erase(s.find_last_not_of(ws) + 1);
        return s;
    };
    if (r->path.size() == 4 && r->inItem()) {
        if (r->path[3] == "qm:version") r->current.version = trimmed(r->text);
        if (r->path[3] == "link") r->current.pageURL = trimmed(r->text);
    }
    if (r->path.size() == 3 && r->inItem() && UpdateChecker::compareVersions(r->current.version, "0"))
        r->releases.push_back(r->current);
    r->path.pop_back();
    r->text.clear();
}

void characters(void* ctx, const xmlChar* ch, int len) {
    auto* r = static_cast<FeedReader*>(ctx);
    if (r->text.size() < 4096) r->text.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

void doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    static_cast<FeedReader*>(ctx)->sawDoctype = true;
}

// Dotted numbers; nothing when any piece is not a run of at most nine digits.
std::optional<std::vector<long>> versionNumbers(const std::string& v) {
    std::vector<long> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = v.find('.', start);
        std::string piece = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (piece.empty() || piece.size() > 9 ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        out.push_back(std::stol(piece));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

UpdateCheckResult failure(const UpdateChecker::Options& o, std::string error) {
    UpdateCheckResult r;
    r.kind = UpdateCheckResult::Kind::failed;
    r.currentVersion = o.currentVersion;
    r.error = std::move(error);
    return r;
}

}  // namespace

UpdateChecker::UpdateChecker(Options options) : options_(std::move(options)) {
    http::ClientOptions co;
    co.maxMemoryBody = kMaxFeedBytes;
    client_ = std::make_unique<http::Client>(co);
}

UpdateChecker::~UpdateChecker() = default;

std::optional<int> UpdateChecker::compareVersions(const std::string& a, const std::string& b) {
    auto x = versionNumbers(a), y = versionNumbers(b);
    if (!x || !y) return std::nullopt;
    std::size_t n = std::max(x->size(), y->size());
    x->resize(n, 0);
    y->resize(n, 0);
    if (*x < *y) return -1;
    if (*y < *x) return 1;
    return 0;
}

bool UpdateChecker::isAcceptableURL(const std::string& url, bool allowLoopbackHTTP) {
    auto u = http::parseURL(url);
    if (!u) return false;
    auto scheme = http::urlPart(u.get(), CURLUPART_SCHEME);
    auto host = http::urlPart(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return false;
    if (*scheme == "https") return true;
    return *scheme == "http" && allowLoopbackHTTP && isLoopbackHost(*host);
}

std::vector<FeedRelease> UpdateChecker::parseFeed(const std::string& document) {
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = startElement;
    handler.endElementNs = endElement;
    handler.characters = characters;
    handler.internalSubset = doctype;
    FeedReader reader;
    bool wellFormed = importing::parseXML(document, handler, &reader);
    if (reader.sawDoctype) throw UpdateFeedError("The update feed carries a document type declaration.");
    if (!wellFormed || document.empty()) throw UpdateFeedError("The update feed is not a well-formed document.");
    if (reader.wrongRoot) throw UpdateFeedError("The update feed is not an RSS document.");
    return reader.releases;
}

UpdateCheckResult UpdateChecker::check() {
    if (options_.feedURL.empty()) {
        UpdateCheckResult r;
        r.currentVersion = options_.currentVersion;
        return r;
    }
    if (!isAcceptableURL(options_.feedURL, options_.allowLoopbackHTTP))
        return failure(options_, "The update feed address is not an https address.");
    http::Request request;
    request.url = options_.feedURL;
    request.headers = {{"Accept", "application/rss+xml, application/xml;q=0.9"}};
    request.connectTimeoutSeconds = 15;
    request.totalTimeoutSeconds = 60;
    http::Response response;
    try {
        response = client_->perform(request);
    } catch (...) {
        return failure(options_,
                       "Could not reach the update server: " + platform::errorDescription(std::current_exception()));
    }
    if (!response.ok())
        return failure(options_, "The update server answered with status " + std::to_string(response.status) + ".");
    std::vector<FeedRelease> releases;
    try {
        releases = parseFeed(response.body);
    } catch (const UpdateFeedError& e) {
        return failure(options_, e.what());
    }
    // A feed without one readable release says nothing about the newest version: that is no answer.
    if (releases.empty())
        return failure(options_, "Could not read the update feed: it names no release with a readable version number.");
    UpdateCheckResult r;
    r.kind = UpdateCheckResult::Kind::upToDate;
    r.currentVersion = options_.currentVersion;
    const FeedRelease* newest = nullptr;
    for (const auto& release : releases)
        if (!newest || compareVersions(release.version, newest->version).value_or(0) > 0) newest = &release;
    r.latestVersion = newest->version;
    if (compareVersions(newest->version, options_.currentVersion).value_or(1) <= 0) return r;
    if (!isAcceptableURL(newest->pageURL, options_.allowLoopbackHTTP))
        return failure(options_, "The update feed names version " + newest->version + " without an https page.");
    r.kind = UpdateCheckResult::Kind::newerVersion;
    r.pageURL = newest->pageURL;
    return r;
}

}  // namespace qm::ui
