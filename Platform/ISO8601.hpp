#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

using Date = std::chrono::system_clock::time_point;

namespace iso8601 {

// "2025-03-01T09:15:42Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string format(Date d);
// "2025-03-01T09:15:42.123Z": UTC with three digits of milliseconds, 24 characters; sorts as text in
// time order (years 0000-9999).
std::string formatWithMilliseconds(Date d);
// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length, and "Z" or a "+HH:MM"/"-HH:MM"
// offset. Anything else gives nothing.
std::optional<Date> parse(std::string_view text);

}  // namespace iso8601

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of stored time intervals.
double secondsSinceReferenceDate(Date d);
Date dateFromReferenceSeconds(double seconds);

}  // namespace qm
