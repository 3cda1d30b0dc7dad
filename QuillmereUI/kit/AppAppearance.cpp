/*
 * Switches the whole application between a fixed light or dark look and the look the platform gave
 * it. The platform's style name and palette are captured once, in a function-local static, and
 * every path back to "system" restores from that copy. The capture therefore has to happen before
 * the first style or palette change, which is why both public apply functions reach it whichever
 * branch they take.
 */
#include "QuillmereUI/kit/AppAppearance.hpp"

#include "QuillmereUI/kit/AppPreferences.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace qm::ui {

namespace {

// The style and palette the platform gave the application, kept for "system".
struct PlatformLook {
    QString styleName;
    QPalette palette;
};

// The initialiser runs on the first call only, so a first call made after a style change would
// record the changed look as the platform's.
PlatformLook& platformLook() {
    static PlatformLook look = [] {
        PlatformLook l;
        if (QApplication::style()) l.styleName = QApplication::style()->name();
        l.palette = QApplication::palette();
        return l;
    }();
    return look;
}

QPalette darkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x20), text(0xee, 0xee, 0xee);
    const QColor highlight(0x3d, 0x8b, 0xfd), disabled(0x80, 0x80, 0x80);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window.lighter(130));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, highlight.lighter(120));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, window.lighter(150));
    p.setColor(QPalette::Midlight, window.lighter(125));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group writes the active, inactive and disabled groups alike, so these
    // disabled greys must come after the general colours or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabled);
    return p;
}

}  // namespace

void rememberPlatformAppearance() { platformLook(); }

void applyAppearance(const QString& appearance) {
    if (!qApp) return;
    // Taken before setStyle below, in case nothing has captured the platform's look yet.
    const PlatformLook& look = platformLook();
    if (appearance == QLatin1String("dark") || appearance == QLatin1String("light")) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // Runs after setStyle, so the standard palette read for "light" is Fusion's and not that
        // of the style just replaced.
        QApplication::setPalette(appearance == QLatin1String("dark") ? darkPalette()
                                                                     : QApplication::style()->standardPalette());
        return;
    }
    if (!look.styleName.isEmpty()) QApplication::setStyle(QStyleFactory::create(look.styleName));
    QApplication::setPalette(look.palette);
}

bool applyStoredAppearance() {
    const QString stored = QString::fromStdString(AppPreferences().stringValue(AppPreferences::kAppearance));
    // At start-up the application already has the platform's look, and keeps following it when it
    // is left alone; only a chosen light or dark look is applied.
    if (stored == QLatin1String("dark") || stored == QLatin1String("light")) {
        applyAppearance(stored);
        return true;
    }
    // Nothing changes now, but a later switch to dark and back to "system" needs this copy.
    platformLook();
    return false;
}

}  // namespace qm::ui
