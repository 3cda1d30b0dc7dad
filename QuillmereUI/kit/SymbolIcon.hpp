#pragma once
// The application's symbols as icons: the icon theme's icon for each symbol name, or, when the
// desktop's theme has none, the bundled SVG symbol (symbols/, from the Adwaita icon theme).

#include <QColor>
#include <QIcon>

#include <string>
#include <vector>

namespace qm::ui {

// The freedesktop icon name standing for a symbol name ("network", "globe", "terminal", ...).
QString themeIconName(const std::string& symbol);
// The theme's icon for the symbol, else the bundled symbol drawn in the given colour.
QIcon symbolIcon(const std::string& symbol, const QColor& colour);
// Every symbol name the table knows (each has a bundled SVG).
std::vector<std::string> knownSymbols();
// A filled dot (menu items, compact rows).
QIcon dotIcon(const QColor& colour, int size = 12);

}  // namespace qm::ui
