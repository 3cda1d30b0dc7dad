#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A JSON object whose values are all texts, the form of queued-operation payloads and audit details.
using TextObject = std::map<std::string, std::string>;

// Compact JSON text of the object; invalid UTF-8 is replaced, and "/" is written as "\/" as the
// stored rows have always had it.
std::string encodeTextObject(const TextObject& object);

// The object, or nothing when the text is not a JSON object or a value is not a text.
std::optional<TextObject> decodeTextObject(std::string_view json);

}  // namespace qm
