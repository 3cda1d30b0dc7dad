// Feeds arbitrary bytes to every reader of S3 replies: listings, version listings, error
// documents, multipart replies and HTTP dates. Each must either give a value or throw XmlError.
#include "Platform/HttpDate.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereProtocols/S3/S3Xml.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {
// A malformed reply may be refused, and only with XmlError.
template <class Parse>
void tolerate(Parse parse) {
    try {
        parse();
    } catch (const qm::s3::XmlError&) {
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace qm::s3;
    tolerate([&] {
        const ListObjectsResult r = parseListObjects(text);
        std::vector<CompletedPart> parts;
        for (const auto& o : r.contents) parts.push_back({1, o.key.value_or("") + o.etag.value_or("")});
        (void)completeMultipartUploadBody(parts);
    });
    tolerate([&] { (void)parseListVersions(text); });
    tolerate([&] { (void)parseInitiateMultipartUpload(text); });
    tolerate([&] { (void)parseCompleteMultipartUpload(text); });
    tolerate([&] { (void)parseCopyObject(text); });
    (void)parseError(text);
    (void)qm::httpdate::parse(text);
    return 0;
}
