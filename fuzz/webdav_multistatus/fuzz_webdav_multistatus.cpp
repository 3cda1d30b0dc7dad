// Feeds arbitrary bytes to the multistatus reader and turns every resource it finds into an item,
// as the WebDAV adapter does with a server's reply.
#include "QuillmereProtocols/WebDAV/WebDAVMultistatusParser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto resources = qm::WebDAVXMLParser().parse(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& r : resources) {
            (void)r.toItemMetadata("http://127.0.0.1:8080/dav/");
            (void)r.toItemMetadata("https://h");
            (void)r.componentsUnder("/dav/");
        }
    } catch (const qm::WebDAVParseError&) {
    }
    return 0;
}
