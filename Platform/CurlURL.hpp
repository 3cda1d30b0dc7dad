#pragma once
// libcurl's URL parser held by a smart pointer, and the reading of one part of a parsed URL.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace qm::http {

using CurlURL = std::unique_ptr<CURLU, void (*)(CURLU*)>;

// The URL as libcurl parses it, or null when it is not a URL libcurl accepts.
// `flags` are curl_url_set's (CURLU_PATH_AS_IS, ...).
inline CurlURL parseURL(const std::string& url, unsigned int flags = 0) {
    CurlURL u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
        return CurlURL(nullptr, curl_url_cleanup);
    return u;
}

// One part of a parsed URL; nothing when the URL has no such part.
inline std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace qm::http
