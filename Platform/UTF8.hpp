#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform::utf8 {

// Decodes the UTF-8 sequence at `i` and moves `i` past it. Nothing (and `i` unchanged) when the bytes
// there are not a shortest-form sequence of a Unicode scalar value.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& i);

// The text with every malformed byte replaced by U+FFFD.
std::string replacingInvalid(std::string_view bytes);

void append(std::string& out, char32_t scalar);

// Whether the bytes are well-formed UTF-8 throughout (shortest forms of Unicode scalar values only).
bool isValid(std::string_view bytes);

}  // namespace qm::platform::utf8
