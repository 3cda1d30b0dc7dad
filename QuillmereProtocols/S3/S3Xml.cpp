/*
 * Reads S3's XML replies into plain structs and writes the one XML request body, using libxml2.
 * The parse functions go through parseDocument(), which gives null for text that is malformed or
 * declares a document type. requireRoot() turns that, or an unexpected root element, into
 * XmlError, while parseError() just reports that there is no error document. Absent child elements
 * become empty optionals. Node pointers belong to their document, so the DocPtr must outlive them;
 * the text is copied out into strings.
 */
#include "QuillmereProtocols/S3/S3Xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <charconv>
#include <climits>
#include <memory>
#include <mutex>

namespace qm::s3 {
namespace {

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// A document type declaration (and with it any entity) ends the parse at once.
void refuseSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    // By default libxml2 passes the parser context itself as the SAX user data, which makes this
    // cast valid.
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}
void refuseEntity(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void silent(void*, const char*, ...) {}

// libxml2 reports some errors (undecodable bytes, say) through its per-thread generic handler rather
// than the parser context; this keeps them off standard error while one reply is parsed.
class QuietErrors {
public:
    // The handler is per-thread state, so the old one is saved here and put back by the destructor
    // on the same thread. Nested use works because the objects are destroyed in reverse order.
    QuietErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, silent);
    }
    ~QuietErrors() { xmlSetGenericErrorFunc(context_, handler_); }
    // A copy would restore the old handler a second time, perhaps after someone else had set a new
    // one.
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    xmlGenericErrorFunc handler_;
    void* context_;
};

DocPtr parseDocument(std::string_view xml) {
    // A store may send whitespace to keep a slow request alive before the document itself.
    while (!xml.empty() && (xml.front() == ' ' || xml.front() == '\n' || xml.front() == '\r' || xml.front() == '\t')) {
        // An XML declaration is allowed only at the very start of a document, so the parser would
        // reject a reply with blanks before it.
        xml.remove_prefix(1);
    }
    static std::once_flag once;
    // Library setup has to happen once before several threads parse; call_once makes the later
    // ones wait for it.
    std::call_once(once, [] { xmlInitParser(); });
    // libxml2 takes the length as an int, so a larger text would overflow the cast below.
    if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    QuietErrors quiet;
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!ctxt) return nullptr;
    // These handlers are set on this context only, so other users of libxml2 in the process keep
    // their own behaviour.
    ctxt->sax->internalSubset = refuseSubset;
    ctxt->sax->externalSubset = refuseSubset;
    ctxt->sax->entityDecl = refuseEntity;
    DocPtr doc(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // A parse stopped by the handlers above may still leave a partly built tree, so the stop code
    // is tested along with well-formedness.
    if (!doc || !ctxt->wellFormed || ctxt->errNo == XML_ERR_USER_STOP) return nullptr;
    return doc;
}

// Compares the local name only and ignores the namespace, so replies with and without the S3
// namespace both match. A null node gives false, which rootNamed() uses for a document without a
// root.
bool named(const xmlNode* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST name);
}

// Looks at direct children only and returns the first match. `parent` must not be null.
const xmlNode* child(const xmlNode* parent, const char* name) {
    for (const xmlNode* c = parent->children; c; c = c->next) {
        if (named(c, name)) return c;
    }
    return nullptr;
}

// libxml2 returns a fresh buffer that must be released with xmlFree. Escapes are already resolved,
// so the escaped quotes around an ETag come out as real quotes.
std::string text(const xmlNode* n) {
    xmlChar* content = xmlNodeGetContent(n);
    std::string out = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return out;
}

// Keeps a missing element (no value) apart from an empty one (an empty string).
std::optional<std::string> childText(const xmlNode* parent, const char* name) {
    const xmlNode* c = child(parent, name);
    if (!c) return std::nullopt;
    return text(c);
}

// Only the exact words count: "True", "1" or an empty element give no value, the same as a missing
// element.
std::optional<bool> childBool(const xmlNode* parent, const char* name) {
    auto t = childText(parent, name);
    if (t == "true") return true;
    if (t == "false") return false;
    return std::nullopt;
}

std::optional<std::int64_t> childInt(const xmlNode* parent, const char* name) {
    auto t = childText(parent, name);
    if (!t) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc() || end != t->data() + t->size()) return std::nullopt;
    return v;
}

std::optional<Date> childDate(const xmlNode* parent, const char* name) {
    auto t = childText(parent, name);
    if (!t) return std::nullopt;
    return iso8601::parse(*t);
}

const xmlNode* rootNamed(const DocPtr& doc, const char* name) {
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    return named(root, name) ? root : nullptr;
}

// The returned node lives inside `doc`, so callers keep the document in a local variable while
// they read from it.
const xmlNode* requireRoot(const DocPtr& doc, const char* name) {
    if (!doc) throw XmlError(std::string("the server's reply is not a well-formed ") + name + " document");
    const xmlNode* root = rootNamed(doc, name);
    if (!root) throw XmlError(std::string("the server's reply is not a ") + name + " document");
    return root;
}

// The text of one child of the root element, when it is there and not empty.
std::optional<std::string> nonEmptyChildOfRoot(std::string_view xml, const char* rootName, const char* childName) {
    DocPtr doc = parseDocument(xml);
    auto t = childText(requireRoot(doc, rootName), childName);
    if (t && t->empty()) return std::nullopt;
    return t;
}

}  // namespace

ListObjectsResult parseListObjects(std::string_view xml) {
    DocPtr doc = parseDocument(xml);
    const xmlNode* root = requireRoot(doc, "ListBucketResult");
    ListObjectsResult r;
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (named(c, "CommonPrefixes")) {
            // The prefix is read from inside CommonPrefixes, because the root has a Prefix child
            // of its own that repeats the one requested. An entry without a prefix is dropped,
            // whereas Contents entries stay even with fields missing.
            if (auto p = childText(c, "Prefix")) r.commonPrefixes.push_back(std::move(*p));
        } else if (named(c, "Contents")) {
            r.contents.push_back({childText(c, "Key"), childText(c, "ETag"), childDate(c, "LastModified"),
                                  childInt(c, "Size")});
        }
    }
    r.isTruncated = childBool(root, "IsTruncated");
    r.nextContinuationToken = childText(root, "NextContinuationToken");
    return r;
}

ListVersionsResult parseListVersions(std::string_view xml) {
    DocPtr doc = parseDocument(xml);
    const xmlNode* root = requireRoot(doc, "ListVersionsResult");
    ListVersionsResult r;
    for (const xmlNode* c = root->children; c; c = c->next) {
        // Delete markers are separate elements and are skipped here, so a page may give few
        // versions or none and still be truncated.
        if (!named(c, "Version")) continue;
        r.versions.push_back({childText(c, "Key"), childText(c, "VersionId"), childText(c, "ETag"),
                              childDate(c, "LastModified"), childInt(c, "Size"), childBool(c, "IsLatest")});
    }
    r.isTruncated = childBool(root, "IsTruncated");
    r.nextKeyMarker = childText(root, "NextKeyMarker");
    r.nextVersionIdMarker = childText(root, "NextVersionIdMarker");
    return r;
}

std::optional<std::string> parseInitiateMultipartUpload(std::string_view xml) {
    return nonEmptyChildOfRoot(xml, "InitiateMultipartUploadResult", "UploadId");
}

std::optional<std::string> parseCompleteMultipartUpload(std::string_view xml) {
    return nonEmptyChildOfRoot(xml, "CompleteMultipartUploadResult", "ETag");
}

std::optional<std::string> parseCopyObject(std::string_view xml) { return parseCopyObjectResult(xml).etag; }

CopyObjectResult parseCopyObjectResult(std::string_view xml) {
    DocPtr doc = parseDocument(xml);
    const xmlNode* root = requireRoot(doc, "CopyObjectResult");
    CopyObjectResult r{childText(root, "ETag"), childDate(root, "LastModified")};
    // An empty ETag counts as absent, as in nonEmptyChildOfRoot(), so callers need only one test.
    if (r.etag && r.etag->empty()) r.etag.reset();
    return r;
}

std::vector<ListedUpload> parseListMultipartUploads(std::string_view xml) {
    DocPtr doc = parseDocument(xml);
    const xmlNode* root = requireRoot(doc, "ListMultipartUploadsResult");
    std::vector<ListedUpload> out;
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (!named(c, "Upload")) continue;
        auto key = childText(c, "Key");
        auto id = childText(c, "UploadId");
        // Without its key and a non-empty id an upload can be neither continued nor aborted, so
        // such an entry is left out. A missing initiator or date does not matter.
        if (!key || !id || id->empty()) continue;
        const xmlNode* initiator = child(c, "Initiator");
        out.push_back({std::move(*key), std::move(*id), initiator ? childText(initiator, "ID") : std::nullopt,
                       childDate(c, "Initiated")});
    }
    return out;
}

// S3 leaves Status out for a bucket whose versioning was never set, so no value means that state,
// as opposed to "Enabled" or "Suspended".
std::optional<std::string> parseBucketVersioningStatus(std::string_view xml) {
    return nonEmptyChildOfRoot(xml, "VersioningConfiguration", "Status");
}

std::optional<ErrorDocument> parseError(std::string_view xml) {
    // Cheap test first: most replies handed here are not error documents.
    if (xml.find("Error") == std::string_view::npos) return std::nullopt;
    DocPtr doc = parseDocument(xml);
    const xmlNode* root = rootNamed(doc, "Error");
    // Malformed text, such as an HTML page from a proxy, ends here too. It does not throw, so
    // callers can fall back on the HTTP status.
    if (!root) return std::nullopt;
    ErrorDocument e;
    // Missing fields become empty strings; S3Client tests for an empty code or region before it
    // uses them.
    e.code = childText(root, "Code").value_or("");
    e.message = childText(root, "Message").value_or("");
    e.region = childText(root, "Region").value_or("");
    e.requestId = childText(root, "RequestId").value_or("");
    return e;
}

std::string completeMultipartUploadBody(const std::vector<CompletedPart>& parts) {
    DocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlNode* root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "CompleteMultipartUpload", nullptr);
    xmlDocSetRootElement(doc.get(), root);
    // Has to come before the parts are added: a child created with a null namespace takes its
    // parent's, which puts every element into the S3 namespace.
    xmlSetNs(root, xmlNewNs(root, BAD_CAST "http://s3.amazonaws.com/doc/2006-03-01/", nullptr));
    for (const auto& p : parts) {
        xmlNode* part = xmlNewChild(root, nullptr, BAD_CAST "Part", nullptr);
        xmlNewTextChild(part, nullptr, BAD_CAST "PartNumber", BAD_CAST std::to_string(p.partNumber).c_str());
        // xmlNewTextChild escapes the content, whereas xmlNewChild would read an "&" in an ETag as
        // the start of an entity reference.
        xmlNewTextChild(part, nullptr, BAD_CAST "ETag", BAD_CAST p.etag.c_str());
    }
    xmlChar* mem = nullptr;
    int size = 0;
    // Allocates the buffer that xmlFree releases below. If it fails, `mem` stays null and the
    // result is an empty string.
    xmlDocDumpMemoryEnc(doc.get(), &mem, &size, "UTF-8");
    std::string out = mem ? std::string(reinterpret_cast<const char*>(mem), static_cast<std::size_t>(size)) : "";
    xmlFree(mem);
    return out;
}

}  // namespace qm::s3
