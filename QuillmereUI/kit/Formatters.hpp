#pragma once
// How sizes and times read in the file views: a byte count the way a file manager writes it, a date
// with its time, and the time since a date.

#include "Platform/ISO8601.hpp"

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include <cstdint>

namespace qm::ui {

// A file size in decimal units (1 kB = 1000 bytes): "Zero KB", "1 byte", "999 bytes", "12 KB",
// "1.5 MB", "2.35 GB"; kilobytes show no fraction, megabytes one digit, larger units two, trailing
// zeros dropped. Digits and the decimal separator follow `locale`. A negative count reads as its
// magnitude with a minus sign.
QString fileByteCount(std::int64_t bytes, const QLocale& locale = QLocale());

// An abbreviated date with a short time: "Dec 16, 2026 at 10:36 PM" in American English; the
// order of day, month and year and the clock follow `locale`, the wall clock follows `zone`.
QString abbreviatedDateTime(Date date, const QLocale& locale = QLocale(),
                            const QTimeZone& zone = QTimeZone::systemTimeZone());

// The time from `then` to `now` with abbreviated units: "now", "12 sec. ago", "5 min. ago",
// "3 hr. ago", "2 days ago", "3 wk. ago", "4 mo. ago", "2 yr. ago"; a later `then` reads "in ...".
QString abbreviatedRelativeDate(Date then, Date now);

}  // namespace qm::ui
