// Reads arbitrary bytes as an update feed: either a malformed-feed error or releases whose versions
// all compare.
#include "QuillmereUI/shell/UpdateChecker.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& release : qm::ui::UpdateChecker::parseFeed(text))
            if (!qm::ui::UpdateChecker::compareVersions(release.version, "0")) std::abort();
    } catch (const qm::ui::UpdateFeedError&) {
    }
    (void)qm::ui::UpdateChecker::compareVersions(text, "1.2.3");
    return 0;
}
