#pragma once
// Labels that show their text as typed, never as markup (names, hosts and paths come from users and
// servers).

#include <QColor>
#include <QFont>
#include <QLabel>

namespace qm::ui {

// A label showing `text` as typed, in the widget's own font.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// The same in the font and, when valid, the colour.
QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent, const QColor& colour = {});
// Paints the widget's text in the colour.
void setTextColour(QWidget* widget, const QColor& colour);

}  // namespace qm::ui
