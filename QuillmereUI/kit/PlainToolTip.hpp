#pragma once
// Tool tips that carry outside text (names, hosts, identifiers, event details). Qt shows a tool tip
// that looks like markup as rich text, so such a text is escaped and kept on its lines; any other
// text is passed through unchanged.

#include <QString>
#include <QTextDocument>

namespace qm::ui {

inline QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace qm::ui
