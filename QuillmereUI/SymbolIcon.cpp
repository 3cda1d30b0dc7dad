/*
 * Turns symbol names into icons through one table that pairs each name with an icon theme name and
 * a one-character glyph. symbolIcon asks the desktop's icon theme first and passes along a badge
 * painted from the glyph, which QIcon uses when the theme lacks the icon. A name missing from the
 * table is no error: it gives the drive icon, or a badge with a question mark. dotIcon does not
 * use the table and paints a plain disc. The painting goes through QPixmap, so a QGuiApplication
 * must exist before either icon function is called.
 */
#include "QuillmereUI/SymbolIcon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <map>

namespace qm::ui {

namespace {

// Both pointers refer to string literals, so an entry owns nothing and stays valid for the whole
// run. The texts are decoded as Latin-1, which a new glyph has to fit.
struct Entry {
    const char* theme;
    const char* glyph;  // drawn in the fallback
};

const std::map<std::string, Entry>& table() {
    // Built on the first call, with the language guarding against two threads building it at once,
    // and constant from then on, so the returned reference and its iterators stay valid. Keys have
    // to be unique: a repeated one would be dropped silently instead of failing to compile.
    static const std::map<std::string, Entry> t = {
        {"network", {"network-workgroup", "S"}},
        {"globe", {"applications-internet", "W"}},
        {"terminal", {"utilities-terminal", ">"}},
        {"cloud", {"folder-cloud", "3"}},
        {"externaldrive", {"drive-harddisk", "D"}},
        {"externaldrive.connected.to.line.below.fill", {"drive-harddisk", "Q"}},
        {"externaldrive.trianglebadge.exclamationmark.fill", {"dialog-warning", "!"}},
        {"gearshape", {"preferences-system", "*"}},
        {"plus", {"list-add", "+"}},
        {"externaldrive.connected.to.line.below", {"drive-harddisk", "Q"}},
        {"folder", {"folder", "F"}},
        {"folder.fill", {"folder-open", "F"}},
        {"folder.badge.plus", {"folder-new", "+"}},
        {"folder.badge.questionmark", {"folder", "?"}},
        // Onboarding pages and the import sheet.
        {"checkmark.shield.fill", {"security-high", "V"}},
        {"externaldrive.fill", {"drive-harddisk", "D"}},
        {"faceid", {"auth-fingerprint", "I"}},
        {"lock.shield.fill", {"channel-secure", "L"}},
        {"network.slash", {"network-offline", "/"}},
        {"xmark.circle.fill", {"dialog-error", "X"}},
        {"icloud.and.arrow.down", {"folder-download", "v"}},
        {"cursorarrow.click.2", {"input-mouse", "2"}},
        {"pin.fill", {"view-pin", "P"}},
        {"tray", {"folder", "0"}},
        {"square", {"checkbox", " "}},
        {"checkmark.square.fill", {"checkbox-checked", "V"}},
        {"chevron.left", {"go-previous", "<"}},
        {"arrow.triangle.2.circlepath", {"view-refresh", "R"}},
        {"server.rack", {"network-server", "H"}},
        {"number", {"format-text-direction-ltr", "#"}},
        {"person", {"avatar-default", "U"}},
        {"circle.fill", {"media-record", "o"}},
        {"calendar", {"x-office-calendar", "C"}},
        {"exclamationmark.triangle", {"dialog-warning", "!"}},
        {"exclamationmark.circle", {"dialog-error", "!"}},
        {"pause.circle", {"media-playback-pause", "="}},
        {"play.circle", {"media-playback-start", ">"}},
        {"clock", {"appointment-soon", "T"}},
        {"checkmark.circle.fill", {"emblem-default", "V"}},
        {"arrow.up.circle", {"go-up", "^"}},
        {"trash.circle", {"user-trash", "X"}},
        {"arrow.right.circle", {"go-next", ">"}},
        {"pc", {"computer", "P"}},
        {"square.and.arrow.down", {"document-import", "I"}},
        {"wifi.slash", {"network-offline", "/"}},
        {"speedometer", {"network-transmit-receive", "B"}},
        {"key", {"dialog-password", "K"}},
        {"wrench.and.screwdriver", {"preferences-other", "A"}},
        {"lock.fill", {"changes-prevent", "L"}},
        {"doc.on.clipboard", {"edit-copy", "C"}},
        {"checklist", {"view-list-details", "L"}},
        {"clock.arrow.circlepath", {"document-open-recent", "H"}},
        {"arrow.up.circle.fill", {"go-up", "^"}},
        {"trash.circle.fill", {"user-trash", "X"}},
        {"arrow.right.circle.fill", {"go-next", ">"}},
        {"doc", {"text-x-generic", "D"}},
        {"chevron.right", {"go-next-symbolic", ">"}},
        {"clock.badge.xmark", {"document-open-recent", "X"}},
        {"exclamationmark.triangle.fill", {"dialog-warning", "!"}},
        {"icloud.fill", {"folder-remote", "R"}},
        {"macwindow", {"computer", "L"}},
        {"doc.on.doc", {"edit-copy", "2"}},
        {"arrow.up.to.line", {"document-send", "^"}},
    };
    return t;
}

// Paints the badge: a rounded square in the given colour with the glyph in bold white. Everything
// scales with the size: at 16 pixels the square is 14 wide with a corner radius of 4 and a 9 pixel
// glyph (96 / 10, rounded down); at 48 it is 46 wide with a radius of 12 and a 28 pixel glyph.
QIcon drawn(const QString& glyph, const QColor& colour) {
    QIcon icon;
    // Several sizes go into one icon so that Qt can pick a close one and does not have to shrink a
    // single large picture, which would blur the glyph.
    for (int size : {16, 22, 32, 48}) {
        QPixmap pm(size, size);
        // A new pixmap's content is undefined until it is filled; without this the corners outside
        // the rounded square could show garbage.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 4.0, size / 4.0);
        p.fillPath(path, colour);
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(size * 6 / 10);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
        // The painter has to let go of the pixmap before the icon takes its copy, since a pixmap
        // should not be copied while it is being painted on.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

// Matching is exact and case-sensitive, and an unknown name gives "drive-harddisk", so the result
// is never empty.
QString themeIconName(const std::string& symbol) {
    auto it = table().find(symbol);
    return QString::fromLatin1(it == table().end() ? "drive-harddisk" : it->second.theme);
}

QIcon symbolIcon(const std::string& symbol, const QColor& colour) {
    auto it = table().find(symbol);
    const QString glyph = QString::fromLatin1(it == table().end() ? "?" : it->second.glyph);
    // The colour reaches only the drawn badge; an icon found in the theme keeps its own colours.
    // The badge is an ordinary argument, so it is painted on each call even when the theme has the
    // icon.
    return QIcon::fromTheme(themeIconName(symbol), drawn(glyph, colour));
}

QIcon dotIcon(const QColor& colour, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The disc leaves a fifth of the size free on each side: at the default 12 it starts at 2.4
    // and is 7.2 wide.
    p.drawEllipse(QRectF(size * 0.2, size * 0.2, size * 0.6, size * 0.6));
    p.end();
    // The colour is the message: disabled items (the panel menu's mount lines) keep it.
    QIcon icon(pm);
    // Without a pixmap for this mode, Qt would derive a greyed one from the normal pixmap.
    icon.addPixmap(pm, QIcon::Disabled);
    return icon;
}

}  // namespace qm::ui
