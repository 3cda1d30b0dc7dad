/*
 * Supplies the fonts, colours and card shadow shared by the views, derived mostly from the
 * application's font and palette. Fonts are computed on first use and then kept, while palette
 * colours are looked up at each call, so a theme change reaches the colours but not fonts already
 * read. The application object and its font must be set up before the first font is read.
 */
#include "QuillmereUI/kit/QMDesign.hpp"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QPalette>
#include <QWidget>

namespace qm::ui {

namespace {

// A font from the application font: scaled point size and weight. Made once, on the first read
// (function-local statics are thread-safe to initialise).
QFont derived(double scale, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    // A font sized in pixels reports a point size of -1, so 10 points stands in for it.
    const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    // Scales are fractions of a 13-point body: with a 13-point application font 22.0 / 13 gives 22
    // points, with a 10-point one about 16.9.
    f.setPointSizeF(base * scale);
    f.setWeight(weight);
    return f;
}

QPalette palette() { return QApplication::palette(); }

}  // namespace

const QFont& QMDesign::Typography::caption() { static const QFont f = derived(10.0 / 13); return f; }
const QFont& QMDesign::Typography::caption2() { static const QFont f = derived(10.0 / 13, QFont::Normal); return f; }
const QFont& QMDesign::Typography::body() { static const QFont f = derived(1.0); return f; }
const QFont& QMDesign::Typography::callout() { static const QFont f = derived(12.0 / 13); return f; }
const QFont& QMDesign::Typography::subhead() { static const QFont f = derived(11.0 / 13); return f; }
const QFont& QMDesign::Typography::headline() { static const QFont f = derived(1.0, QFont::Bold); return f; }
const QFont& QMDesign::Typography::title3() { static const QFont f = derived(15.0 / 13); return f; }
const QFont& QMDesign::Typography::title2() { static const QFont f = derived(17.0 / 13); return f; }
const QFont& QMDesign::Typography::title() { static const QFont f = derived(22.0 / 13); return f; }
const QFont& QMDesign::Typography::largeTitle() { static const QFont f = derived(26.0 / 13); return f; }
const QFont& QMDesign::sectionHeaderStyle() { static const QFont f = derived(11.0 / 13, QFont::DemiBold); return f; }

QColor withOpacity(QColor colour, double opacity) {
    // Multiplies the existing alpha instead of replacing it, so a colour that is half transparent
    // stays at most that opaque: 0.5 at opacity 0.3 gives 0.15.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return colour;
}

QColor QMDesign::textPrimary() { return palette().color(QPalette::WindowText); }
QColor QMDesign::textSecondary() { return withOpacity(palette().color(QPalette::WindowText), 0.55); }
QColor QMDesign::textTertiary() { return withOpacity(palette().color(QPalette::WindowText), 0.3); }
QColor QMDesign::backgroundPrimary() { return palette().color(QPalette::Window); }
QColor QMDesign::cardBackground() { return palette().color(QPalette::Base); }
QColor QMDesign::backgroundElevated() { return cardBackground(); }
QColor QMDesign::backgroundCard() { return withOpacity(cardBackground(), 0.7); }
QColor QMDesign::accent() { return palette().color(QPalette::Highlight); }
QColor QMDesign::accentFill() { return withOpacity(accent(), accentOpacity); }
QColor QMDesign::destructiveFill() { return withOpacity(red(), accentOpacity); }
QColor QMDesign::green() { return QColor(52, 199, 89); }
QColor QMDesign::gray() { return QColor(142, 142, 147); }
QColor QMDesign::red() { return QColor(255, 59, 48); }
QColor QMDesign::purple() { return QColor(175, 82, 222); }

void qmCardShadow(QWidget* widget) {
    auto* effect = new QGraphicsDropShadowEffect(widget);
    // The half rounds to the nearest step before the cast cuts the fraction: 20.4 + 0.5 is 20.9,
    // giving an alpha of 20.
    effect->setColor(QColor(0, 0, 0, static_cast<int>(0.08 * 255 + 0.5)));
    effect->setBlurRadius(8);
    effect->setOffset(0, 2);
    // The widget takes ownership of the effect and holds one at a time, so this replaces and
    // deletes an effect set earlier.
    widget->setGraphicsEffect(effect);
}

}  // namespace qm::ui
