#pragma once
// How stored events read in the views: their titles, their strictly read time stamps and the time
// since them.

#include "Platform/ISO8601.hpp"

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace qm::ui {

// "conflict_detected" reads "Conflict Detected": "_" becomes a space, each word is capitalised with
// the rest of it in lower case.
QString eventTitle(std::string_view eventType);

// An internet date-time whose seconds carry a fraction ("2026-01-02T03:04:05.678Z", or an offset
// "+01:00" in place of "Z"); anything else, a time without a fraction included, gives nothing.
std::optional<Date> parseEventTimestamp(std::string_view text);

// The time from `then` to `now` in words: "now", "12 sec. ago", "5 min. ago", "3 hr. ago",
// "2 days ago"; a time in the future reads "in ..." the same way.
QString relativeTime(Date then, Date now);

}  // namespace qm::ui
