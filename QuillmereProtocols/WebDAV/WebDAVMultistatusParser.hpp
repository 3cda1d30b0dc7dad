#pragma once
// Reading of WebDAV multistatus documents (the 207 replies to PROPFIND): one WebDAVResource per
// `response` element, in document order, and the item each resource describes relative to the
// mount's base URL.
//
// The reader is libxml2's SAX parser with network access, DTD loading and entity substitution off.
// A document that declares a document type is refused outright: multistatus replies never need
// one, and refusing it shuts out entity expansion and external entities altogether.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A multistatus document that is not well-formed XML, ends early, or is refused (document type
// declarations). Carries libxml2's first fatal message and its line.
class WebDAVParseError : public std::runtime_error {
public:
    explicit WebDAVParseError(const std::string& message) : std::runtime_error(message) {}
};

// One `response` element of a multistatus document.
struct WebDAVResource {
    std::string href;  // trimmed, not percent-decoded
    bool isCollection = false;
    std::int64_t contentLength = 0;
    std::optional<std::string> etag;  // exactly as sent: quotes and any "W/" kept
    std::optional<Date> lastModified;
    std::optional<Date> creationDate;
    std::optional<std::string> displayName;
    // The HTTP status code of each `status` element in the response, in document order (a
    // PROPPATCH reply gives one per property): 0 where the text is not a status line.
    std::vector<int> statuses;

    // The item this resource describes, its path taken relative to `baseURL`'s path (an href
    // outside the base path gives its own path with leading and trailing "/" removed). Never fails.
    QMItemMetadata toItemMetadata(std::string_view baseURL) const;

    // The resource's metadata under the given path, named by its last component ("" for the root).
    // Its version's etag is the strong form (see strongEntityTag), as GET and PUT replies give it.
    QMItemMetadata metadataAt(QMPath path) const;

    // The href's decoded path components below `basePath` (see webDAVBasePath), or nothing when the
    // href lies outside it. The href of the base collection itself, with or without its trailing
    // "/", gives no components. Absolute hrefs are judged by their path alone.
    std::optional<std::vector<std::string>> componentsUnder(std::string_view basePath) const;
};

// An entity tag without a leading weak mark "W/" (its quotes kept). Servers such as Apache call a
// file's tag weak for a second after each change and strong afterwards: one version reads the same
// in every reply, and it is the form a conditional request (If-Match) compares.
std::string strongEntityTag(std::string_view tag);

// The base URL's path, percent-decoded (left as sent when it holds a malformed escape), ending with
// exactly one "/": "http://h/dav" and "http://h/dav/" give "/dav/", "http://h:8080" gives "/".
std::string webDAVBasePath(std::string_view baseURL);

// Reads one multistatus document, whole or as it arrives in pieces. Used for one document and then
// dropped.
class WebDAVXMLParser {
public:
    WebDAVXMLParser();
    ~WebDAVXMLParser();
    WebDAVXMLParser(const WebDAVXMLParser&) = delete;
    WebDAVXMLParser& operator=(const WebDAVXMLParser&) = delete;

    // The resources of the document, in document order; responses without an href are left out.
    // Throws WebDAVParseError for a document that is not well-formed or declares a document type;
    // nothing gathered before the failure is returned.
    std::vector<WebDAVResource> parse(std::string_view data);

    // Reading in pieces: feed() each piece in order (it gives false once the document is known to
    // be bad; stop feeding then), and finish() for what parse() returns or throws.
    bool feed(std::string_view piece);
    std::vector<WebDAVResource> finish();

private:
    struct Callbacks;
    struct Context;
    bool start(std::string_view firstBytes);
    bool failed() const;
    void startElement(std::string_view localName);
    void characters(std::string_view text);
    void endElement(std::string_view localName);
    void commitResource();
    void resetCurrent();

    std::unique_ptr<Context> context_;
    std::string firstBytes_;  // held back until there are enough to tell the encoding
    std::vector<WebDAVResource> resources_;
    std::optional<std::string> parseError_;
    bool outOfMemory_ = false;

    std::optional<std::string> currentHref_;
    bool currentIsCollection_ = false;
    std::int64_t currentContentLength_ = 0;
    std::optional<std::string> currentEtag_;
    std::optional<Date> currentLastModified_;
    std::optional<Date> currentCreationDate_;
    std::optional<std::string> currentDisplayName_;
    std::vector<int> currentStatuses_;

    std::optional<std::string> currentElement_;
    std::string currentText_;
};

}  // namespace qm
