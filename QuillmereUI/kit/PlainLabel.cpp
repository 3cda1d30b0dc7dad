/*
 * Builds labels with markup detection turned off and recolours widgets through their palette,
 * leaving its other colours as they were.
 */
#include "QuillmereUI/kit/PlainLabel.hpp"

#include <QPalette>

namespace qm::ui {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent, const QColor& colour) {
    auto* label = plainLabel(text, parent);
    label->setFont(font);
    if (colour.isValid()) setTextColour(label, colour);
    return label;
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    // Labels draw their text with WindowText and push buttons with ButtonText, so both are set.
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::ButtonText, colour);
    widget->setPalette(p);
}

}  // namespace qm::ui
