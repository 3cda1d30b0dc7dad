/*
 * Turns raw byte counts and time points into the short strings the file views show. The functions
 * keep no results between calls: the caller passes in the locale, the zone or the current moment,
 * and translated templates supply the words around the numbers. Sizes climb a table of decimal
 * units until the rounded value fits, dates use a shortened form of the locale's own pattern, and
 * relative dates leave spans under a week to relativeTime.
 */
#include "QuillmereUI/kit/Formatters.hpp"

#include "QuillmereUI/kit/EventText.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include <array>
#include <chrono>
#include <cmath>

namespace qm::ui {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("Formatters", text); }

// The locale's long date without the weekday and with the month abbreviated.
QString abbreviatedDateFormat(const QLocale& locale) {
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Takes the weekday together with the separators after it, up to the next d, M or y: "dddd,
    // MMMM d, yyyy" becomes "MMMM d, yyyy". Where the weekday stands last, the space before it is
    // left over, hence the final trim.
    static const QRegularExpression weekday(QStringLiteral("d{4}[^dMy]*"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format.trimmed();
}

}  // namespace

QString fileByteCount(std::int64_t bytes, const QLocale& locale) {
    const bool negative = bytes < 0;
    // The magnitude without overflow for the most negative count.
    const auto magnitude = negative ? static_cast<std::uint64_t>(-(bytes + 1)) + 1
                                    : static_cast<std::uint64_t>(bytes);
    const QString sign = negative ? locale.negativeSign() : QString();
    if (magnitude == 0) return tr("Zero KB");
    if (magnitude < 1000) {
        return magnitude == 1 ? sign + tr("1 byte")
                              : tr("%1 bytes").arg(sign + locale.toString(static_cast<qulonglong>(magnitude)));
    }
    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double value = static_cast<double>(magnitude) / 1000.0;
    std::size_t unit = 0;
    // Move up while the rounded value would read 1000 or more in the current unit.
    while (unit + 1 < units.size()) {
        // Rounding to the digits that will be shown decides the move: 999,999 bytes is 999.999 KB,
        // which would print as 1000 KB, so it goes on to 0.999999 MB and prints as "1 MB".
        const double scale = std::pow(10.0, units[unit].decimals);
        if (std::round(value * scale) / scale < 1000.0) break;
        value /= 1000.0;
        ++unit;
    }
    QString number = locale.toString(value, 'f', units[unit].decimals);
    // Units without decimals must skip this, or "100 KB" would be cut down to "1 KB".
    if (units[unit].decimals > 0) {
        const QString point = locale.decimalPoint();
        while (number.endsWith(locale.zeroDigit())) number.chop(locale.zeroDigit().size());
        if (number.endsWith(point)) number.chop(point.size());
    }
    return sign + number + QLatin1Char(' ') + QString::fromLatin1(units[unit].name);
}

QString abbreviatedDateTime(Date date, const QLocale& locale, const QTimeZone& zone) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(millis, zone);
    const QString day = locale.toString(when.date(), abbreviatedDateFormat(locale));
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    return tr("%1 at %2").arg(day, time);
}

QString abbreviatedRelativeDate(Date then, Date now) {
    using namespace std::chrono;
    const auto seconds = duration_cast<std::chrono::seconds>(now - then).count();
    const long long span = seconds < 0 ? -seconds : seconds;
    constexpr long long day = 86400;
    if (span < 7 * day) return relativeTime(then, now);
    QString amount;
    // The divisions round down and a month counts as 30 days, so 29 days gives 4 wk. and 364 days
    // gives 12 mo.
    if (span < 30 * day) {
        amount = tr("%1 wk.").arg(span / (7 * day));
    } else if (span < 365 * day) {
        amount = tr("%1 mo.").arg(span / (30 * day));
    } else {
        amount = tr("%1 yr.").arg(span / (365 * day));
    }
    return seconds < 0 ? tr("in %1").arg(amount) : tr("%1 ago").arg(amount);
}

}  // namespace qm::ui
