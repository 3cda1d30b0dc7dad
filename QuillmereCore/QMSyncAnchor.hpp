#pragma once
#include "Platform/ISO8601.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// The sync anchor handed to the system for change enumeration: opaque bytes to the system, the
// compact JSON form of this value to us. Members: "backendType" (string), "backendCursor" (Base64
// with padding), "generation" (unsigned integer) and "issuedAt" (seconds since 2001-01-01 UTC).
struct QMSyncAnchor {
    std::string backendType;
    std::vector<std::uint8_t> backendCursor;
    std::uint64_t generation = 0;
    Date issuedAt;

    QMSyncAnchor(std::string backendType, std::vector<std::uint8_t> backendCursor, std::uint64_t generation,
                 Date issuedAt);

    // The JSON form as UTF-8 bytes.
    std::vector<std::uint8_t> encoded() const;
    // Reads the JSON form; all four members are required, others are ignored. Throws DecodingError.
    static QMSyncAnchor decode(const std::vector<std::uint8_t>& bytes);
};

}  // namespace qm
