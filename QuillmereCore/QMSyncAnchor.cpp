#include "QuillmereCore/QMSyncAnchor.hpp"

#include "QuillmereCore/Mount.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace qm {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<std::uint8_t>& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == in.size()) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict standard Base64 with padding; throws DecodingError on anything else.
std::vector<std::uint8_t> base64Decode(const std::string& in) {
    std::array<int, 256> value{};
    value.fill(-1);
    for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(kAlphabet[k])] = k;
    if (in.size() % 4 != 0) throw DecodingError("backendCursor is not Base64");
    std::vector<std::uint8_t> out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = in[i + k];
            if (c == '=' && last && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const int d = value[static_cast<unsigned char>(c)];
            if (d < 0 || pad > 0) throw DecodingError("backendCursor is not Base64");
            v = (v << 6) | std::uint32_t(d);
        }
        out.push_back(std::uint8_t(v >> 16));
        if (pad < 2) out.push_back(std::uint8_t(v >> 8));
        if (pad < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

}  // namespace

QMSyncAnchor::QMSyncAnchor(std::string type, std::vector<std::uint8_t> cursor, std::uint64_t gen, Date issued)
    : backendType(std::move(type)), backendCursor(std::move(cursor)), generation(gen), issuedAt(issued) {}

std::vector<std::uint8_t> QMSyncAnchor::encoded() const {
    nlohmann::json j = {
        {"backendType", backendType},
        {"backendCursor", base64Encode(backendCursor)},
        {"generation", generation},
        {"issuedAt", secondsSinceReferenceDate(issuedAt)},
    };
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

QMSyncAnchor QMSyncAnchor::decode(const std::vector<std::uint8_t>& bytes) {
    nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded()) throw DecodingError("sync anchor is not JSON");
    if (!j.is_object()) throw DecodingError("sync anchor is not a JSON object");
    auto member = [&](const char* key) -> const nlohmann::json& {
        auto it = j.find(key);
        if (it == j.end()) throw DecodingError(std::string("sync anchor lacks ") + key);
        return *it;
    };
    const auto& type = member("backendType");
    const auto& cursor = member("backendCursor");
    const auto& gen = member("generation");
    const auto& issued = member("issuedAt");
    if (!type.is_string()) throw DecodingError("backendType is not a string");
    if (!cursor.is_string()) throw DecodingError("backendCursor is not a string");
    std::uint64_t generation = 0;
    if (gen.is_number_unsigned()) {
        generation = gen.get<std::uint64_t>();
    } else if (gen.is_number_integer() && gen.get<std::int64_t>() >= 0) {
        generation = static_cast<std::uint64_t>(gen.get<std::int64_t>());
    } else {
        throw DecodingError("generation is not an unsigned 64-bit integer");
    }
    if (!issued.is_number()) throw DecodingError("issuedAt is not a number");
    return QMSyncAnchor(type.get<std::string>(), base64Decode(cursor.get<std::string>()), generation,
                        dateFromReferenceSeconds(issued.get<double>()));
}

}  // namespace qm
