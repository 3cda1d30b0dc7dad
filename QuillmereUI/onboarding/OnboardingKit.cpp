/*
 * Builds the labels, headings, buttons and cards the pages share; widgets belong to the parent
 * passed in, while a heading's layout is left for the caller to place.
 */
#include "QuillmereUI/onboarding/OnboardingKit.hpp"

#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"

#include <QVBoxLayout>

namespace qm::ui {

QLabel* symbolImage(const std::string& symbol, const QColor& colour, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    setSymbol(label, symbol, colour, size);
    return label;
}

void setSymbol(QLabel* label, const std::string& symbol, const QColor& colour, int size) {
    label->setPixmap(symbolIcon(symbol, colour).pixmap(size, size));
    // The name is kept as a property because it can't be read back from the pixmap.
    label->setProperty("symbol", QString::fromStdString(symbol));
}

// The returned layout has no parent yet, so the caller has to add it to one, as the import view
// does with addLayout().
QVBoxLayout* pageHeading(const QString& title, const QFont& titleFont, const QString& subtitle,
                         const QFont& subtitleFont, QWidget* parent, QWidget* symbol) {
    auto* heading = new QVBoxLayout;
    heading->setSpacing(8);
    if (symbol) heading->addWidget(symbol, 0, Qt::AlignHCenter);
    heading->addWidget(plainLabel(title, titleFont, parent), 0, Qt::AlignHCenter);
    auto* line = plainLabel(subtitle, subtitleFont, parent, QMDesign::textSecondary());
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    heading->addWidget(line);
    return heading;
}

QPushButton* prominentButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setDefault(true);
    button->setAutoDefault(true);
    button->setMinimumSize(240, 32);
    button->setMaximumWidth(300);
    // The button widens with its page up to the maximum but keeps its height.
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

QFrame* roundedCard(const QColor& fill, int radius, QWidget* parent, const QString& name) {
    auto* card = new QFrame(parent);
    card->setObjectName(name);
    // The selector names this one frame, since a bare QFrame rule would also style the labels
    // inside it, QLabel being a QFrame. HexArgb keeps the fill's transparency: half-transparent
    // red becomes #80ff0000.
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }")
                            .arg(name, fill.name(QColor::HexArgb))
                            .arg(radius));
    return card;
}

}  // namespace qm::ui
