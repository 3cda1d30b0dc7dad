// Walks every shown window of a scene through Qt's accessibility interface (what AT-SPI publishes to
// screen readers and test robots) and reports each interactive element that has no name or that the
// keyboard cannot reach.

#include "Quillmere/screenshots/Screenshots.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QButtonGroup>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

#include <iostream>
#include <set>

namespace qm::shots {

namespace {

bool interactive(QAccessible::Role role) {
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::Link:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::ListItem:
    case QAccessible::TreeItem:
    case QAccessible::Cell:
    case QAccessible::HotkeyField:
        return true;
    default:
        return false;
    }
}

QWidget* widgetOf(QAccessibleInterface* iface) {
    for (auto* i = iface; i; i = i->parent()) {
        if (auto* w = qobject_cast<QWidget*>(i->object())) return w;
    }
    return nullptr;
}

// Whether the keyboard reaches the element: it takes focus by Tab, or it is an entry of a focusable
// view, a tab bar or a menu (whose entries the arrow keys walk).
bool keyboardPath(QAccessibleInterface* iface) {
    QWidget* w = widgetOf(iface);
    if (!w) return false;
    // Menus walk their entries with the arrows; a menu bar opens with its mnemonics and F10.
    if (qobject_cast<QMenu*>(w) || qobject_cast<QMenuBar*>(w)) return true;
    if (auto* label = qobject_cast<QLabel*>(w)) {
        return label->textInteractionFlags() & Qt::LinksAccessibleByKeyboard;
    }
    if (w->focusProxy()) w = w->focusProxy();
    // Of a group of exclusive buttons Tab reaches the chosen one and the arrows the others.
    if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->group()) {
        for (auto* other : button->group()->buttons()) {
            if (other->isVisible() && other->isEnabled() && (other->focusPolicy() & Qt::TabFocus)) return true;
        }
    }
    return (w->focusPolicy() & Qt::TabFocus) != 0;
}

QString describe(QAccessibleInterface* iface) {
    QString where;
    for (QObject* o = widgetOf(iface); o; o = o->parent()) {
        const QString n =
            o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : o->objectName();
        where = where.isEmpty() ? n : n + QStringLiteral("/") + where;
    }
    return QStringLiteral("%1 role %2 text \"%3\" at %4")
        .arg(QString::fromLatin1(iface->object() ? iface->object()->metaObject()->className() : "item"))
        .arg(static_cast<int>(iface->role()), 0, 16)
        .arg(iface->text(QAccessible::Name).isEmpty() ? iface->text(QAccessible::Value)
                                                      : iface->text(QAccessible::Name))
        .arg(where);
}

void walk(QAccessibleInterface* iface, std::set<QString>& findings, int depth) {
    if (!iface || !iface->isValid() || depth > 64) return;
    const QAccessible::State state = iface->state();
    if (state.invisible) return;
    if (interactive(iface->role()) && !state.disabled) {
        // A table row reads as its first cell; the others may be empty (a folder's size).
        const auto* cell = iface->tableCellInterface();
        const bool named = !iface->text(QAccessible::Name).trimmed().isEmpty() || (cell && cell->columnIndex() > 0);
        if (!named) findings.insert(QStringLiteral("no name: ") + describe(iface));
        if (!keyboardPath(iface)) findings.insert(QStringLiteral("no keyboard path: ") + describe(iface));
    }
    // A widget drawn to be clicked (pointing hand) is a control too.
    if (auto* w = qobject_cast<QWidget*>(iface->object())) {
        if (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor && w->isEnabled() &&
            !interactive(iface->role())) {
            findings.insert(QStringLiteral("clickable without a control role: ") + describe(iface));
        }
    }
    const int n = iface->childCount();
    for (int i = 0; i < n && i < 2000; ++i) walk(iface->child(i), findings, depth + 1);
}

}  // namespace

int checkAccessibility(const std::string& scene) {
    std::set<QString> findings;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        walk(QAccessible::queryAccessibleInterface(top), findings, 0);
    }
    for (const auto& f : findings) std::cerr << scene << ": " << f.toStdString() << "\n";
    return findings.empty() ? 0 : 1;
}

}  // namespace qm::shots
