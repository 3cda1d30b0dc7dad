#pragma once
#include <string_view>

namespace qm {

// Whether a host name taken from outside (another application's settings, a profile, a form) can be
// put into a URL as its host without changing what the URL means. Refused: the empty text, text that
// is not valid UTF-8, control characters, white space (ASCII and Unicode), and the delimiters that end
// or redirect the authority, "/", "\", "@", "?" and "#", also in the full-width forms that name
// normalisation turns into them. ":" and "[" "]" stay allowed for IPv6 literals and non-ASCII letters
// for internationalised names.
bool isSafeHost(std::string_view text);

// Whether a remote path taken from outside can be appended to a URL without changing its host, query
// or fragment: valid UTF-8 without control characters, "?", "#", "@" or "\" (nor their full-width
// forms). Spaces are allowed; so is the empty text.
bool isSafeRemotePath(std::string_view text);

}  // namespace qm
