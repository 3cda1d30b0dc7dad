#pragma once
#include <string>
#include <string_view>

namespace qm::platform {

// Lower-case hexadecimal text of the bytes.
std::string hexEncode(std::string_view bytes);
// SHA-256 of the bytes: 32 raw bytes, or their hexadecimal text.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

}  // namespace qm::platform
