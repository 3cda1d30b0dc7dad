#pragma once
// Public keys of https servers whose certificate does not verify, pinned on first use for mounts that
// allow self-signed certificates. The file "Quillmere/tls_pins" beside the SSH known-hosts file has
// the same form: one line per server, "host:port SHA256:<Base64>".

#include "Platform/HttpClient.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

struct QMTLSPins {
    QMTLSPins() = delete;
    static const std::filesystem::path& fileURL();
    // The pins as the HTTP client uses them.
    static http::PinnedKeys pinnedKeys();
    // The pin for the server of an http(s) URL, or nothing.
    static std::optional<std::string> fingerprint(const std::string& url);
    // Removes the pin of the URL's server; gives whether there was one.
    static bool forget(const std::string& url);
};

}  // namespace qm
