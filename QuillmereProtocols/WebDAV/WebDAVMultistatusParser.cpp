#include "QuillmereProtocols/WebDAV/WebDAVMultistatusParser.hpp"

#include "Platform/CurlURL.hpp"
#include "Platform/HttpClient.hpp"
#include "Platform/HttpDate.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>

namespace qm {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Element names count by their local name: everything up to the last ":" goes, the rest is
// compared in lower case. So D:href, d:HREF, lp1:href and href are all "href".
std::string localName(std::string_view name) {
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    std::string out(name);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A decimal 64-bit number with an optional sign; 0 for anything else.
std::int64_t parseLength(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

// The code of a status line such as "HTTP/1.1 200 OK", or 0 when the text is no status line.
int parseStatusCode(std::string_view text) {
    if (text.substr(0, 5) != "HTTP/") return 0;
    auto space = text.find_first_of(" \t");
    if (space == std::string_view::npos) return 0;
    text.remove_prefix(space);
    text = trimmed(text);
    if (text.size() < 3 || (text.size() > 3 && !isSpace(text[3]))) return 0;
    int code = 0;
    for (char c : text.substr(0, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

// The three forms servers use: RFC 1123 (getlastmodified), ISO 8601 with and without a fraction of
// a second (creationdate). A date without a time is not read.
std::optional<Date> parseDate(std::string_view text) {
    if (auto d = httpdate::parse(text)) return d;
    // An ISO 8601 year the time point cannot hold is unreadable, as in the form above.
    if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
        int year = 0;
        std::from_chars(text.data(), text.data() + 4, year);
        if (year < httpdate::kFirstYear || year > httpdate::kLastYear) return std::nullopt;
    }
    return iso8601::parse(text);
}

std::string decodedOrSame(std::string_view text) {
    auto d = http::percentDecode(text);
    return d ? *d : std::string(text);
}

std::vector<std::string> splitPath(std::string_view s) { return QMPath::fromString(s).components; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "scheme://..." with an RFC 3986 scheme.
bool isAbsoluteURL(std::string_view href) {
    auto sep = href.find("://");
    if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(href[0]))) return false;
    return std::all_of(href.begin(), href.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// The raw path of an absolute URL, or nothing when it does not parse.
std::optional<std::string> urlPath(std::string_view url) {
    auto u = http::parseURL(std::string(url), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (!u) return std::nullopt;
    return http::urlPart(u.get(), CURLUPART_PATH);
}

// The href's path: an absolute href gives its URL path, a relative one loses any query or fragment.
std::string hrefPath(std::string_view href) {
    if (isAbsoluteURL(href)) {
        if (auto p = urlPath(href)) return decodedOrSame(*p);
        return decodedOrSame(href);
    }
    auto end = href.find_first_of("?#");
    return decodedOrSame(href.substr(0, end));
}

}  // namespace

std::string webDAVBasePath(std::string_view baseURL) {
    std::string path = decodedOrSame(urlPath(baseURL).value_or(""));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/";
}

std::optional<std::vector<std::string>> WebDAVResource::componentsUnder(std::string_view basePath) const {
    std::string decoded = decodedOrSame(href);
    std::string_view base = basePath;
    std::string_view baseWithoutSlash = base.substr(0, base.empty() ? 0 : base.size() - 1);
    if (startsWith(decoded, base)) return splitPath(std::string_view(decoded).substr(base.size()));
    std::string path = hrefPath(href);
    if (startsWith(path, base)) return splitPath(std::string_view(path).substr(base.size()));
    if (path == baseWithoutSlash || decoded == baseWithoutSlash) return std::vector<std::string>{};
    return std::nullopt;
}

QMItemMetadata WebDAVResource::toItemMetadata(std::string_view baseURL) const {
    const std::string basePath = webDAVBasePath(baseURL);
    const std::string decoded = decodedOrSame(href);
    std::vector<std::string> components;
    if (startsWith(decoded, basePath)) {
        components = splitPath(std::string_view(decoded).substr(basePath.size()));
    } else {
        std::string candidate = hrefPath(href);
        if (startsWith(candidate, basePath)) {
            components = splitPath(std::string_view(candidate).substr(basePath.size()));
        } else {
            components = splitPath(candidate);
        }
    }

    const bool isBase = components.empty();
    QMItemMetadata m = metadataAt(QMPath(std::move(components)));
    if (isBase) {
        // The base collection itself: its display name, else the href's last piece.
        if (displayName) {
            m.name = *displayName;
        } else if (auto pieces = splitPath(href); !pieces.empty()) {
            m.name = pieces.back();
        }
    }
    return m;
}

std::string strongEntityTag(std::string_view tag) {
    if (tag.rfind("W/", 0) == 0) tag.remove_prefix(2);
    return std::string(tag);
}

QMItemMetadata WebDAVResource::metadataAt(QMPath path) const {
    QMItemMetadata m;
    m.name = path.name();
    m.path = std::move(path);
    m.isDirectory = isCollection;
    m.size = contentLength;
    m.modifiedAt = lastModified;
    m.createdAt = creationDate;
    m.version = QMVersion{etag ? std::optional(strongEntityTag(*etag)) : std::nullopt, lastModified};
    return m;
}

// The libxml2 SAX callbacks; the user data is the WebDAVXMLParser.
struct WebDAVXMLParser::Callbacks {
    // Calls f with the parser behind the context. No exception may cross libxml2: one that would
    // (out of memory) stops the parse instead. Errors raised while the context is still being made
    // (a bad encoding in the first bytes) reach no parser; they leave the context not well-formed.
    template <class F>
    static void guarded(void* ctx, F&& f) {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        auto* parser = static_cast<WebDAVXMLParser*>(ctxt->_private);
        if (!parser) return;
        try {
            f(*parser);
        } catch (...) {
            parser->outOfMemory_ = true;
            xmlStopParser(ctxt);
        }
    }

    static void startElement(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**,
                             int, int, const xmlChar**) {
        guarded(ctx, [&](WebDAVXMLParser& p) { p.startElement(localName(reinterpret_cast<const char*>(name))); });
    }

    static void endElement(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*) {
        guarded(ctx, [&](WebDAVXMLParser& p) { p.endElement(localName(reinterpret_cast<const char*>(name))); });
    }

    static void characters(void* ctx, const xmlChar* text, int len) {
        guarded(ctx, [&](WebDAVXMLParser& p) {
            p.characters(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len)));
        });
    }

    static void ignoreText(void*, const xmlChar*, int) {}

    // A document type declaration is where entities (and with them entity bombs and external
    // entities) would be declared; a multistatus reply has no use for one.
    static void refuseDocumentType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        guarded(ctx, [&](WebDAVXMLParser& p) {
            if (!p.parseError_) {
                p.parseError_ = "document type declarations are not allowed in a multistatus reply (line " +
                                std::to_string(xmlSAX2GetLineNumber(ctx)) + ")";
            }
        });
        xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    }

    static void error(void* ctx, xmlErrorPtr e) {
        if (!e || e->level < XML_ERR_FATAL) return;  // namespace complaints and warnings do not fail a reply
        guarded(ctx, [&](WebDAVXMLParser& p) {
            if (p.parseError_) return;  // the first fatal error says the most
            std::string message = e->message ? e->message : "malformed XML";
            while (!message.empty() && isSpace(message.back())) message.pop_back();
            p.parseError_ = message + " (line " + std::to_string(e->line) + ")";
        });
    }
};

struct WebDAVXMLParser::Context {
    xmlParserCtxtPtr ctxt = nullptr;
    ~Context() {
        if (ctxt) xmlFreeParserCtxt(ctxt);
    }
};

WebDAVXMLParser::WebDAVXMLParser() = default;
WebDAVXMLParser::~WebDAVXMLParser() = default;

namespace {
// libxml2 takes chunk sizes as int; pieces go in at most this large.
constexpr std::size_t kMaxChunk = 1u << 20;
// libxml2 tells the encoding from the first four bytes.
constexpr std::size_t kEncodingBytes = 4;
}  // namespace

bool WebDAVXMLParser::start(std::string_view firstBytes) {
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &Callbacks::startElement;
    sax.endElementNs = &Callbacks::endElement;
    sax.characters = &Callbacks::characters;
    sax.cdataBlock = &Callbacks::ignoreText;
    sax.ignorableWhitespace = &Callbacks::ignoreText;
    sax.internalSubset = &Callbacks::refuseDocumentType;
    sax.serror = &Callbacks::error;

    context_ = std::make_unique<Context>();
    context_->ctxt = xmlCreatePushParserCtxt(&sax, nullptr, firstBytes.data(), static_cast<int>(firstBytes.size()),
                                             nullptr);
    if (!context_->ctxt) {
        parseError_ = "cannot start reading the reply";
        return false;
    }
    xmlParserCtxtPtr ctxt = context_->ctxt;
    // Network access off; no DTD loading, no entity substitution, default limits (no XML_PARSE_HUGE).
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ctxt->_private = this;
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    return true;
}

bool WebDAVXMLParser::failed() const {
    return outOfMemory_ || parseError_.has_value() || (context_ && context_->ctxt && !context_->ctxt->wellFormed);
}

bool WebDAVXMLParser::feed(std::string_view piece) {
    if (failed()) return false;
    if (!context_) {
        std::size_t take = std::min(piece.size(), kEncodingBytes - firstBytes_.size());
        firstBytes_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (firstBytes_.size() < kEncodingBytes) return true;
        if (!start(firstBytes_)) return false;
    }
    while (!piece.empty() && !failed()) {
        auto n = std::min(piece.size(), kMaxChunk);
        xmlParseChunk(context_->ctxt, piece.data(), static_cast<int>(n), 0);
        piece.remove_prefix(n);
    }
    return !failed();
}

std::vector<WebDAVResource> WebDAVXMLParser::finish() {
    if (!context_ && !failed()) {
        if (firstBytes_.empty()) parseError_ = "the reply is empty";
        else start(firstBytes_);
    }
    if (!failed()) xmlParseChunk(context_->ctxt, nullptr, 0, 1);
    if (failed()) {
        resources_.clear();
        if (outOfMemory_) throw WebDAVParseError("out of memory while reading the multistatus reply");
        throw WebDAVParseError("malformed multistatus reply: " + parseError_.value_or("not well-formed XML"));
    }
    return std::move(resources_);
}

std::vector<WebDAVResource> WebDAVXMLParser::parse(std::string_view data) {
    feed(data);
    return finish();
}

void WebDAVXMLParser::startElement(std::string_view name) {
    currentElement_ = std::string(name);
    currentText_.clear();
    if (name == "collection") currentIsCollection_ = true;
}

void WebDAVXMLParser::characters(std::string_view text) { currentText_.append(text); }

void WebDAVXMLParser::endElement(std::string_view name) {
    std::string text(trimmed(currentText_));
    if (name == "href") {
        currentHref_ = text;
    } else if (name == "getcontentlength") {
        currentContentLength_ = parseLength(text);
    } else if (name == "getetag") {
        currentEtag_ = text.empty() ? std::nullopt : std::optional<std::string>(text);
    } else if (name == "getlastmodified") {
        currentLastModified_ = parseDate(text);
    } else if (name == "creationdate") {
        currentCreationDate_ = parseDate(text);
    } else if (name == "displayname") {
        currentDisplayName_ = text.empty() ? std::nullopt : std::optional<std::string>(text);
    } else if (name == "status") {
        currentStatuses_.push_back(parseStatusCode(text));
    } else if (name == "response") {
        commitResource();
    }
    currentElement_.reset();
    currentText_.clear();
}

void WebDAVXMLParser::commitResource() {
    if (currentHref_) {
        resources_.push_back(WebDAVResource{*currentHref_, currentIsCollection_, currentContentLength_, currentEtag_,
                                            currentLastModified_, currentCreationDate_, currentDisplayName_,
                                            std::move(currentStatuses_)});
    }
    resetCurrent();
}

void WebDAVXMLParser::resetCurrent() {
    currentHref_.reset();
    currentIsCollection_ = false;
    currentContentLength_ = 0;
    currentEtag_.reset();
    currentLastModified_.reset();
    currentCreationDate_.reset();
    currentDisplayName_.reset();
    currentStatuses_.clear();
}

}  // namespace qm
