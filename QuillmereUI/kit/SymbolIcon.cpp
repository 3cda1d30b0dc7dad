/*
 * Turns symbol names into icons. A name is looked up in a fixed table that gives a desktop theme
 * name and a bundled SVG name; the theme is asked first, and the SVG is recoloured and rendered
 * only when the theme has nothing. Finished bundled icons are kept in a cache shared by all
 * callers, and each icon's engine keeps its own rendered pixmaps. Status dots are painted directly
 * and use neither the table nor the caches.
 */
#include "QuillmereUI/kit/SymbolIcon.hpp"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <map>
#include <mutex>

namespace qm::ui {

namespace {

// The two names may differ where theme and bundle call a picture differently: "globe" asks the
// theme for "applications-internet" but falls back to the bundled "web-browser".
struct Entry {
    const char* theme;
    const char* bundled;  // the bundled SVG used when the theme has no such icon
};

// Built on the first call and constant afterwards, so references into it stay valid and threads
// can read it together.
const std::map<std::string, Entry>& table() {
    static const std::map<std::string, Entry> t = {
        {"network", {"network-workgroup", "network-workgroup"}},
        {"globe", {"applications-internet", "web-browser"}},
        {"terminal", {"utilities-terminal", "utilities-terminal"}},
        {"cloud", {"folder-cloud", "weather-overcast"}},
        {"externaldrive", {"drive-harddisk", "drive-harddisk"}},
        {"externaldrive.connected.to.line.below.fill", {"drive-harddisk", "drive-harddisk"}},
        {"externaldrive.trianglebadge.exclamationmark.fill", {"dialog-warning", "dialog-warning"}},
        {"gearshape", {"preferences-system", "emblem-system"}},
        {"plus", {"list-add", "list-add"}},
        {"externaldrive.connected.to.line.below", {"drive-harddisk", "drive-harddisk"}},
        {"folder", {"folder", "folder"}},
        {"folder.fill", {"folder-open", "folder"}},
        {"folder.badge.plus", {"folder-new", "folder-new"}},
        {"folder.badge.questionmark", {"folder", "folder"}},
        // Onboarding pages and the import sheet.
        {"checkmark.shield.fill", {"security-high", "security-high"}},
        {"externaldrive.fill", {"drive-harddisk", "drive-harddisk"}},
        {"faceid", {"auth-fingerprint", "auth-fingerprint"}},
        {"lock.shield.fill", {"channel-secure", "channel-secure"}},
        {"network.slash", {"network-offline", "network-offline"}},
        {"xmark.circle.fill", {"dialog-error", "dialog-error"}},
        {"icloud.and.arrow.down", {"folder-download", "folder-download"}},
        {"cursorarrow.click.2", {"input-mouse", "input-mouse"}},
        {"pin.fill", {"view-pin", "view-pin"}},
        {"tray", {"folder", "folder"}},
        {"square", {"checkbox", "checkbox"}},
        {"checkmark.square.fill", {"checkbox-checked", "checkbox-checked"}},
        {"chevron.left", {"go-previous", "go-previous"}},
        {"arrow.triangle.2.circlepath", {"view-refresh", "view-refresh"}},
        {"server.rack", {"network-server", "network-server"}},
        {"number", {"format-text-direction-ltr", "view-list-ordered"}},
        {"person", {"avatar-default", "avatar-default"}},
        {"circle.fill", {"media-record", "media-record"}},
        {"calendar", {"x-office-calendar", "x-office-calendar"}},
        {"exclamationmark.triangle", {"dialog-warning", "dialog-warning"}},
        {"exclamationmark.circle", {"dialog-error", "dialog-error"}},
        {"pause.circle", {"media-playback-pause", "media-playback-pause"}},
        {"play.circle", {"media-playback-start", "media-playback-start"}},
        {"clock", {"appointment-soon", "appointment-soon"}},
        {"checkmark.circle.fill", {"emblem-default", "emblem-ok"}},
        {"arrow.up.circle", {"go-up", "go-up"}},
        {"trash.circle", {"user-trash", "user-trash"}},
        {"arrow.right.circle", {"go-next", "go-next"}},
        {"pc", {"computer", "computer"}},
        {"square.and.arrow.down", {"document-import", "document-open"}},
        {"wifi.slash", {"network-offline", "network-wireless-offline"}},
        {"speedometer", {"network-transmit-receive", "network-transmit-receive"}},
        {"key", {"dialog-password", "dialog-password"}},
        {"wrench.and.screwdriver", {"preferences-other", "preferences-other"}},
        {"lock.fill", {"changes-prevent", "changes-prevent"}},
        {"doc.on.clipboard", {"edit-copy", "edit-copy"}},
        {"checklist", {"view-list-details", "view-list-bullet"}},
        {"clock.arrow.circlepath", {"document-open-recent", "document-open-recent"}},
        {"arrow.up.circle.fill", {"go-up", "go-up"}},
        {"trash.circle.fill", {"user-trash", "user-trash"}},
        {"arrow.right.circle.fill", {"go-next", "go-next"}},
        {"doc", {"text-x-generic", "text-x-generic"}},
        {"chevron.right", {"go-next-symbolic", "go-next"}},
        {"clock.badge.xmark", {"document-open-recent", "document-open-recent"}},
        {"exclamationmark.triangle.fill", {"dialog-warning", "dialog-warning"}},
        {"icloud.fill", {"folder-remote", "folder-remote"}},
        {"macwindow", {"computer", "video-display"}},
        {"doc.on.doc", {"edit-copy", "edit-copy"}},
        {"arrow.up.to.line", {"document-send", "document-send"}},
    };
    return t;
}

// A bundled symbol: one of the SVGs under :/qm/symbols (Adwaita's symbolic icons), its grey ink
// replaced by the requested colour and rendered at whatever size a view asks for.
class SymbolEngine : public QIconEngine {
public:
    explicit SymbolEngine(QByteArray svg) : svg_(std::move(svg)) {}

    // The SVG is parsed anew at each paint, which is why pixmap requests go through the cache
    // below. Disabled icons multiply the painter's opacity by 0.4 instead of setting it, so an
    // opacity chosen by the caller still counts, and save and restore keep the change from leaking
    // out.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QSvgRenderer renderer(svg_);
        painter->save();
        if (mode == QIcon::Disabled) painter->setOpacity(painter->opacity() * 0.4);
        renderer.render(painter, QRectF(rect));
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // Size is in logical pixels and the pixmap in device pixels: 16 by 16 at scale 2 renders
        // 32 by 32.
        const QSize device = (QSizeF(size) * scale).toSize();
        // The on or off state is not part of the key because paint draws both alike.
        const QString key = QStringLiteral("%1x%2/%3").arg(device.width()).arg(device.height()).arg(int(mode));
        auto it = cache_.constFind(key);
        if (it != cache_.constEnd()) return *it;
        QPixmap pm(device);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            paint(&p, QRect(QPoint(0, 0), device), mode, state);
        }
        // Set only after painting. With the ratio already in place the painter would work in
        // logical coordinates, and the device-sized rectangle would overshoot the pixmap.
        pm.setDevicePixelRatio(scale);
        cache_.insert(key, pm);
        return pm;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    // A copy takes over the SVG but starts with an empty pixmap cache.
    QIconEngine* clone() const override { return new SymbolEngine(svg_); }
    QString key() const override { return QStringLiteral("qm-symbol"); }

private:
    QByteArray svg_;
    QHash<QString, QPixmap> cache_;
};

// Loads a symbol in one colour and keeps it for the life of the process. The key joins file name
// and colour with alpha, so "folder" in opaque red is stored under "folder#ffff0000" and a half
// transparent red gets an entry of its own. The lock is held from lookup to insertion, so two
// threads asking for the same icon do not build it twice.
QIcon bundled(const char* file, const QColor& colour) {
    static std::mutex lock;
    static QHash<QString, QIcon> icons;
    const QString key = QString::fromLatin1(file) + colour.name(QColor::HexArgb);
    std::lock_guard<std::mutex> hold(lock);
    auto it = icons.constFind(key);
    if (it != icons.constEnd()) return *it;
    QFile source(QStringLiteral(":/qm/symbols/%1-symbolic.svg").arg(QString::fromLatin1(file)));
    // A file that cannot be opened gives a null icon, which is not cached, so the next request
    // tries again.
    if (!source.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = source.readAll();
    // The theme draws its symbols in dark grey; the views ask for their own ink.
    const QByteArray ink = colour.name(QColor::HexRgb).toLatin1();
    // The ink is spliced in as text, so only these exact lower-case spellings are recoloured and
    // other colours in the drawing stay as they are.
    for (const char* grey : {"#2e3436", "#2e3434", "#474747", "#bebebe"}) svg.replace(grey, ink);
    svg.replace("color=\"#000\"", "color=\"" + ink + "\"");
    // The ink carries no alpha, so transparency goes onto the root element instead. An alpha of
    // 128 becomes an opacity of about 0.502 for the whole drawing.
    if (colour.alpha() < 255) {
        svg.replace("<svg ", QByteArray("<svg opacity=\"") + QByteArray::number(colour.alphaF()) + "\" ");
    }
    QIcon icon(new SymbolEngine(std::move(svg)));
    icons.insert(key, icon);
    return icon;
}

}  // namespace

// Unknown symbols get the drive icon; symbolIcon makes the same choice for the bundled file, so
// both routes agree.
QString themeIconName(const std::string& symbol) {
    auto it = table().find(symbol);
    return QString::fromLatin1(it == table().end() ? "drive-harddisk" : it->second.theme);
}

QIcon symbolIcon(const std::string& symbol, const QColor& colour) {
    QIcon themed = QIcon::fromTheme(themeIconName(symbol));
    // A themed icon is returned in the theme's own colours: the requested colour reaches only the
    // bundled drawing.
    if (!themed.isNull()) return themed;
    auto it = table().find(symbol);
    return bundled(it == table().end() ? "drive-harddisk" : it->second.bundled, colour);
}

// The names come out in sorted order, since the table is an ordered map.
std::vector<std::string> knownSymbols() {
    std::vector<std::string> out;
    for (const auto& [name, entry] : table()) out.push_back(name);
    return out;
}

QIcon dotIcon(const QColor& colour, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The circle leaves a fifth of the size free on each side: at size 10 it starts at 2 and is 6
    // wide.
    p.drawEllipse(QRectF(size * 0.2, size * 0.2, size * 0.6, size * 0.6));
    p.end();
    // The colour is the message: disabled items (the panel menu's mount lines) keep it.
    QIcon icon(pm);
    // Without a pixmap of its own for the disabled mode, QIcon would derive a greyed one from the
    // normal pixmap.
    icon.addPixmap(pm, QIcon::Disabled);
    return icon;
}

}  // namespace qm::ui
