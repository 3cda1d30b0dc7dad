#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A 128-bit universally unique identifier. Prints as the canonical 36-character upper-case text
// (8-4-4-4-12 hexadecimal digits), the form every store, domain identifier and keychain account uses.
class UUID {
public:
    UUID() = default;  // the nil UUID
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A fresh random (version 4) UUID.
    static UUID random();
    // `count` fresh random UUIDs from one draw of the generator (a draw costs a system call).
    static std::vector<UUID> random(std::size_t count);
    // Parses the 8-4-4-4-12 hexadecimal text in either case; anything else gives nothing.
    static std::optional<UUID> parse(std::string_view text);

    std::string uuidString() const;  // canonical upper-case text
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool isNil() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace qm

template <>
struct std::hash<qm::UUID> {
    std::size_t operator()(const qm::UUID& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
