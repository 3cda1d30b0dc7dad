#pragma once
// Small pieces the onboarding pages and the import sheet share: symbol images, the wide main button
// and the rounded card (plain-text labels come from the kit).

#include "QuillmereUI/kit/PlainLabel.hpp"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <string>

class QVBoxLayout;

namespace qm::ui {

// The symbol as an image of `size` pixels in `colour`.
QLabel* symbolImage(const std::string& symbol, const QColor& colour, int size, QWidget* parent);
// Sets the label's image to the symbol (for labels whose symbol follows a state).
void setSymbol(QLabel* label, const std::string& symbol, const QColor& colour, int size);

// A centred title over a centred, wrapped line in the secondary colour (spacing 8); `symbol`, when
// given, stands above both.
QVBoxLayout* pageHeading(const QString& title, const QFont& titleFont, const QString& subtitle,
                         const QFont& subtitleFont, QWidget* parent, QWidget* symbol = nullptr);

// The page's main button: default, large, 240 to 300 pixels wide.
QPushButton* prominentButton(const QString& text, QWidget* parent);

// A frame named `name`, painted as a rounded card in `fill` with the corner radius.
QFrame* roundedCard(const QColor& fill, int radius, QWidget* parent, const QString& name = QStringLiteral("card"));

}  // namespace qm::ui
