#pragma once
// The shared visual vocabulary of the application's views: spacings, sizes, radii, durations, type
// styles, colours and the card shadow.

#include <QColor>
#include <QFont>

class QWidget;

namespace qm::ui {

struct QMDesign {
    struct Spacing {
        static constexpr double xs = 4, sm = 8, md = 16, lg = 24, xl = 32, xxl = 48;
    };
    struct Icon {
        static constexpr double sm = 16, md = 20, lg = 32, hero = 56, splash = 80;
    };
    struct Radius {
        static constexpr double sm = 6, md = 10, lg = 16;
    };
    struct Anim {
        static constexpr double fast = 0.15, normal = 0.25, slow = 0.4;
    };
    // Fonts derived once from the application font (the platform's body text) and kept.
    struct Typography {
        static const QFont& caption();
        static const QFont& caption2();
        static const QFont& body();
        static const QFont& callout();
        static const QFont& subhead();
        static const QFont& headline();
        static const QFont& title3();
        static const QFont& title2();
        static const QFont& title();
        static const QFont& largeTitle();
    };
    static const QFont& sectionHeaderStyle();

    static constexpr double cardPadding = 16;
    static constexpr double cornerRadius = 10;
    static constexpr double sidebarRowHeight = 44;
    static constexpr double iconSize = 20;
    static constexpr double detailIconSize = 48;
    static constexpr double actionButtonSpacing = 8;
    static constexpr double accentOpacity = 0.12;

    // Colours, read from the application palette at every call so they follow a theme change.
    static QColor textPrimary();
    static QColor textSecondary();
    static QColor textTertiary();
    static QColor backgroundPrimary();
    static QColor cardBackground();
    static QColor backgroundElevated();
    static QColor backgroundCard();
    static QColor accentFill();
    static QColor destructiveFill();
    // Standard colours of status marks.
    static QColor green();
    static QColor gray();
    static QColor red();
    static QColor purple();
    static QColor accent();
};

// Gives the widget the one drop shadow cards use: black at 0.08, blur 8, offset (0, 2).
void qmCardShadow(QWidget* widget);

// The colour at the given opacity.
QColor withOpacity(QColor colour, double opacity);

}  // namespace qm::ui
