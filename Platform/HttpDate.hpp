#pragma once
// The date of HTTP headers and of WebDAV's getlastmodified: "Mon, 01 Jan 2024 10:00:00 GMT".

#include "Platform/ISO8601.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::httpdate {

// Reads "<day name>, <day> <month> <year> <hh>:<mm>:<ss> <zone>": day and month names in any letter
// case, a day of one or two digits, a four-digit year, and a zone of GMT, UTC or UT, optionally with an offset
// ("GMT+1", "GMT+01:00"), or a bare offset ("+0100"). A date a time point cannot hold (years before
// 1678 or after 2261) or that does not exist ("31 Feb") gives nothing, as does anything else.
std::optional<Date> parse(std::string_view text);

// The date as HTTP writes it ("Mon, 01 Jan 2024 10:00:00 GMT"), in whole seconds (a fraction is cut).
std::string format(Date date);

// The years a date may have; outside them a reader gives nothing rather than overflow.
inline constexpr int kFirstYear = 1678;
inline constexpr int kLastYear = 2261;

}  // namespace qm::httpdate
