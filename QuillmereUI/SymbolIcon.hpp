#pragma once
// The application's symbols as icons: the icon theme's icon for each symbol name, or a small icon
// drawn here when the theme has none.

#include <QColor>
#include <QIcon>

#include <string>

namespace qm::ui {

// The freedesktop icon name standing for a symbol name ("network", "globe", "terminal", ...).
QString themeIconName(const std::string& symbol);
// The theme's icon for the symbol, else a drawn fallback in the given colour.
QIcon symbolIcon(const std::string& symbol, const QColor& colour);
// A filled dot (menu items, compact rows).
QIcon dotIcon(const QColor& colour, int size = 12);

}  // namespace qm::ui
