#include "QuillmereCore/HostValidation.hpp"

#include "Platform/UTF8.hpp"

namespace qm {

namespace {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool isWhiteSpace(char32_t c) {
    return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// "?", "#", "@", "\" and, for hosts, "/": ASCII and full width.
bool isDelimiter(char32_t c, bool slash) {
    switch (c) {
        case '?': case '#': case '@': case '\\':
        case 0xFF1F: case 0xFF03: case 0xFF20: case 0xFF3C:
            return true;
        case '/': case 0xFF0F:
            return slash;
        default:
            return false;
    }
}

template <class Refuse>
bool allScalarsPass(std::string_view text, Refuse refuse) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = platform::utf8::nextScalar(text, i);
        if (!c || refuse(*c)) return false;
    }
    return true;
}

}  // namespace

bool isSafeHost(std::string_view text) {
    return !text.empty() &&
           allScalarsPass(text, [](char32_t c) { return isControl(c) || isWhiteSpace(c) || isDelimiter(c, true); });
}

bool isSafeRemotePath(std::string_view text) {
    return allScalarsPass(text, [](char32_t c) { return isControl(c) || isDelimiter(c, false); });
}

}  // namespace qm
