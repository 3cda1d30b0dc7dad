#include "QuillmereCore/TextObjectJSON.hpp"

#include <nlohmann/json.hpp>

namespace qm {

std::string encodeTextObject(const TextObject& object) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : object) j[key] = value;
    std::string compact = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // In an object of texts a slash can only stand inside a string, where "\/" is its escaped form.
    std::string out;
    out.reserve(compact.size());
    for (char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::optional<TextObject> decodeTextObject(std::string_view json) {
    auto j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    TextObject out;
    for (const auto& [key, value] : j.items()) {
        if (!value.is_string()) return std::nullopt;
        out[key] = value.get<std::string>();
    }
    return out;
}

}  // namespace qm
