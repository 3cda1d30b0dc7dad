/*
 * Turns raw event fields into display text: a type name into a title, a time stamp into a date,
 * and two dates into a translated phrase. The functions keep no state between calls apart from one
 * compiled pattern.
 */
#include "QuillmereUI/kit/EventText.hpp"

#include <QCoreApplication>

#include <chrono>
#include <regex>

namespace qm::ui {

QString eventTitle(std::string_view eventType) {
    QString title = QString::fromUtf8(eventType.data(), static_cast<qsizetype>(eventType.size()));
    title.replace(QLatin1Char('_'), QLatin1Char(' '));
    bool wordStart = true;
    for (auto& ch : title) {
        if (ch.isSpace()) {
            wordStart = true;
            continue;
        }
        ch = wordStart ? ch.toUpper() : ch.toLower();
        wordStart = false;
    }
    return title;
}

std::optional<Date> parseEventTimestamp(std::string_view text) {
    // Checks only the shape: month 13 matches here and is left to the ISO 8601 parser.
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+(Z|[+-]\d{2}:\d{2}))");
    if (!std::regex_match(text.begin(), text.end(), form)) return std::nullopt;
    return iso8601::parse(text);
}

QString relativeTime(Date then, Date now) {
    using namespace std::chrono;
    // The cast truncates toward zero, so less than a second either way gives 0 and reads "now".
    const auto seconds = duration_cast<std::chrono::seconds>(now - then).count();
    const long long span = seconds < 0 ? -seconds : seconds;
    if (span < 1) return QCoreApplication::translate("EventText", "now");
    QString amount;
    // Each unit is cut, not rounded: 119 seconds reads "1 min." and 7199 reads "1 hr.". Days are
    // the largest unit, so 400 days stays "400 days".
    if (span < 60) {
        amount = QCoreApplication::translate("EventText", "%1 sec.").arg(span);
    } else if (span < 3600) {
        amount = QCoreApplication::translate("EventText", "%1 min.").arg(span / 60);
    } else if (span < 86400) {
        amount = QCoreApplication::translate("EventText", "%1 hr.").arg(span / 3600);
    } else {
        const long long days = span / 86400;
        amount = days == 1 ? QCoreApplication::translate("EventText", "1 day")
                           : QCoreApplication::translate("EventText", "%1 days").arg(days);
    }
    return seconds < 0 ? QCoreApplication::translate("EventText", "in %1").arg(amount)
                       : QCoreApplication::translate("EventText", "%1 ago").arg(amount);
}

}  // namespace qm::ui
