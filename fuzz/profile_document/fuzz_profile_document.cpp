// Decodes arbitrary bytes as a connection profile; a document that decodes must survive a round trip.
#include "QuillmereCore/ConnectionProfile.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto profile = qm::ConnectionProfile::decode(text);
        auto mounts = profile.toMounts();
        if (mounts.size() != profile.mounts().size()) std::abort();
        auto again = qm::ConnectionProfile::decode(profile.encode());
        if (again.mounts().size() != profile.mounts().size() ||
            again.quillmereProfileVersion() != profile.quillmereProfileVersion())
            std::abort();
    } catch (const qm::DecodingError&) {
    }
    return 0;
}
