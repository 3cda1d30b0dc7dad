#pragma once
// What keyboard users and screen readers need beyond Qt's defaults:
// - a focus ring around the focused button, flat ones included, that does not look like the
//   default button's outline;
// - context menus from the keyboard: Menu and Shift+F10 send the focused widget a keyboard
//   context-menu event, whatever the platform plugin does with those keys;
// - sliders whose accessible value is the text the screen shows ("512 kbps", not "2").

#include <QString>

#include <functional>
#include <vector>

class QAbstractItemView;
class QKeyEvent;
class QPainter;
class QStyleOptionViewItem;
class QWidget;

namespace qm::ui {

// Once per application: the focus ring and the context-menu keys. The application and the
// screenshot program call it at start; tests that press those keys call it too.
void installKeyboardAids();

// Puts the keyboard focus on a page's main control: the control the page gave the focus to itself,
// else its default button, else the first control that Tab reaches in it.
void focusMainControl(QWidget* page);

// Menu, or Shift+F10.
bool isContextMenuKey(const QKeyEvent* event);
// Return, Enter or Space: what activates a focused row.
bool isActivationKey(const QKeyEvent* event);

// Names each form row's input after the row's label where the row's field is a container (a path
// field with its button, a slider with its value text), which Qt's label lookup does not see.
void nameFieldsByFormLabels(QWidget* root);

// One thing a row of a delegate-painted list does (a button or menu the delegate draws).
struct RowAction {
    QString title;
    std::function<void()> run;
};

// Keyboard and screen-reader paths to the controls a delegate paints in the rows of `view`: Return,
// Enter or Space runs `primary` for the current row (or, without one, opens the row's menu), and
// Menu, Shift+F10 or a right click opens a menu of the row's `actions`, each an accessible menu
// item. A row without actions and without `primary` ignores the keys.
void attachRowActions(QAbstractItemView* view, std::function<std::vector<RowAction>(int row)> actions,
                      std::function<bool(int row)> primary = {});

// Draws the keyboard focus of a row that a delegate paints (none when the view lacks focus).
void paintRowFocus(QPainter* painter, const QStyleOptionViewItem& option);

// Gives a clickable widget that Qt sees as a plain widget the role a screen reader should announce
// (a peer row is a radio button); `checked` marks it chosen.
void setAccessibleRole(QWidget* widget, int role, bool checkable = false, bool checked = false);

// The value a slider reports to screen readers, as shown beside it. Set it when the slider is made
// and again whenever the shown text changes.
void setAccessibleValueText(QWidget* slider, const QString& text);

}  // namespace qm::ui
