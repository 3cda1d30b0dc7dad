/*
 * Fills in keyboard and screen-reader behaviour through event filters and custom accessible
 * interfaces. One filter on the application draws the focus ring and turns the menu keys into
 * context-menu events sent to the focused widget; a filter per item view then turns those events,
 * and the activation keys, into row actions. The accessibility half stores what should be
 * announced in dynamic properties of the widget, and a factory picks the matching interface by
 * looking for them. A property therefore has to be set before the interface is asked for.
 */
#include "QuillmereUI/kit/KeyboardAccess.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QMenu>
#include <QStyleOptionViewItem>
#include <QAbstractSlider>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractSpinBox>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

namespace qm::ui {

namespace {

constexpr const char* kValueText = "qmAccessibleValueText";

// A slider that reads out the text shown beside it.
class ShownValueSlider : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ShownValueSlider(QAbstractSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    // Qt finds the value interface through this cast; inheriting from it is not enough for a
    // screen reader to reach the methods below.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        // Read from the property at each query, so a new text shows up without rebuilding the
        // interface.
        if (t == QAccessible::Value) return widget()->property(kValueText).toString();
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return slider()->value(); }
    // Goes through the slider's own setter, which clamps to the range and emits valueChanged, so a
    // change made by assistive technology reaches the same slots as a drag.
    void setCurrentValue(const QVariant& value) override { slider()->setValue(value.toInt()); }
    QVariant maximumValue() const override { return slider()->maximum(); }
    QVariant minimumValue() const override { return slider()->minimum(); }
    QVariant minimumStepSize() const override { return slider()->singleStep(); }

private:
    QAbstractSlider* slider() const { return static_cast<QAbstractSlider*>(widget()); }
};

constexpr const char* kRole = "qmAccessibleRole";
constexpr const char* kChecked = "qmAccessibleChecked";

// A widget with the role (and the checked state) its view gave it.
class RoledWidget : public QAccessibleWidget {
public:
    explicit RoledWidget(QWidget* w)
        : QAccessibleWidget(w, static_cast<QAccessible::Role>(w->property(kRole).toInt())) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const QVariant checked = widget()->property(kChecked);
        // An absent property means the widget is not checkable at all, which differs from one that
        // is checkable and unchecked.
        if (checked.isValid()) {
            s.checkable = true;
            s.checked = checked.toBool();
        }
        return s;
    }
};

// A slider with a value text is matched before a widget with a role, so a slider that has both
// reads out its text. Returning null leaves the object to Qt's other factories.
QAccessibleInterface* shownValueFactory(const QString&, QObject* object) {
    auto* slider = qobject_cast<QAbstractSlider*>(object);
    if (slider && slider->property(kValueText).isValid()) return new ShownValueSlider(slider);
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->property(kRole).isValid()) return new RoledWidget(widget);
    return nullptr;
}

// Installs the factory once, and drops an interface Qt made for the widget before it had the
// property that the factory looks for, so the next query makes ours.
template <class Ours>
void useOurInterface(QWidget* widget) {
    // The static belongs to one instantiation of the template, so the installation can run once
    // for each interface class; Qt ignores a factory it already has.
    static const bool installed = [] {
        QAccessible::installFactory(shownValueFactory);
        return true;
    }();
    (void)installed;
    // This query itself creates an interface when there is none yet, by then through our factory.
    // The cast tells that one from an older interface made by Qt, which is the one to delete.
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(widget);
    if (existing && !dynamic_cast<Ours*>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

// Check boxes and radio buttons are buttons too, but they keep the focus mark that their style
// draws.
bool wantsRing(QObject* object) {
    auto* button = qobject_cast<QAbstractButton*>(object);
    return button && !qobject_cast<QCheckBox*>(object) && !qobject_cast<QRadioButton*>(object) && button->hasFocus();
}

class KeyboardAids : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Paint:
            // The cast holds because wantsRing has just established that the object is a button.
            // While a ring is being drawn, a nested paint of a focused button goes through
            // undecorated.
            if (!painting_ && wantsRing(watched)) return paintWithRing(static_cast<QWidget*>(watched), event);
            break;
        case QEvent::ContextMenu:
            // The X11 plugin turns the Menu key into a context-menu event of its own.
            if (static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) sinceMenu_.start();
            break;
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            // A key press passes the filter for the native window object before it reaches a
            // widget; skipping non-widgets keeps one press from being handled twice.
            if (!isContextMenuKey(key) || !watched->isWidgetType()) break;
            QWidget* target = QApplication::focusWidget();
            if (!target || static_cast<QWidget*>(watched)->window() != target->window()) break;
            // If the platform's own context-menu event came first, say 5 ms ago, the Menu key
            // press that follows is swallowed so that one press opens one menu. Shift+F10 is not
            // held back, and before the first menu the timer is invalid and blocks nothing.
            if (key->key() == Qt::Key_Menu && sinceMenu_.isValid() && sinceMenu_.elapsed() < 300) return true;
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, target->rect().center(),
                                   target->mapToGlobal(target->rect().center()), key->modifiers());
            // Started before sending, since the receiver may run a menu's event loop before
            // sendEvent returns.
            sinceMenu_.start();
            QApplication::sendEvent(target, &menu);
            return true;
        }
        default:
            break;
        }
        return false;
    }

private:
    // The button paints itself as if its focus had come from the mouse (no outline that could be
    // taken for the default button's), then the ring goes on top.
    bool paintWithRing(QWidget* button, QEvent* event) {
        painting_ = true;
        QWidget* window = button->window();
        const bool keyboardFocus = window->testAttribute(Qt::WA_KeyboardFocusChange);
        // Styles read this window attribute to decide whether to draw their own focus outline. It
        // is cleared for the one paint and put back afterwards, as the whole window shares it.
        window->setAttribute(Qt::WA_KeyboardFocusChange, false);
        // QWidget's event() is protected, so the call goes through QObject, where it is public and
        // virtual. Calling it directly also bypasses the event filters, including this one.
        static_cast<QObject*>(button)->event(event);
        window->setAttribute(Qt::WA_KeyboardFocusChange, keyboardFocus);
        {
            // The scope ends the painter before the paint event is over. With the path 1 px inside
            // the edge, the 2 px pen covers the outermost 2 px of the button and nothing is
            // clipped.
            QPainter p(button);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath ring;
            ring.addRoundedRect(QRectF(button->rect()).adjusted(1, 1, -1, -1), 4, 4);
            p.strokePath(ring, QPen(button->palette().color(QPalette::Highlight), 2));
        }
        painting_ = false;
        // The button is already painted; letting the event continue would paint it again over the
        // ring.
        return true;
    }

    bool painting_ = false;
    QElapsedTimer sinceMenu_;
};

// The row-actions behaviour of one item view (see attachRowActions).
class RowActions : public QObject {
public:
    RowActions(QAbstractItemView* view, std::function<std::vector<RowAction>(int)> actions,
               std::function<bool(int)> primary)
        : QObject(view), view_(view), actions_(std::move(actions)), primary_(std::move(primary)) {
        // Key presses arrive at the view, but mouse context menus arrive at its viewport, so both
        // are watched. The view owns this object.
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const QModelIndex current = view_->currentIndex();
            if (!isActivationKey(key) || key->modifiers() != Qt::NoModifier || !current.isValid()) return false;
            // Kept as a number because running the primary action may change the model and leave
            // the index stale.
            const int row = current.row();
            if (primary_ && primary_(row)) {
                // A row that changed the list under it (an opened fold) keeps the keyboard there.
                if (!view_->currentIndex().isValid() && row < view_->model()->rowCount()) {
                    view_->setCurrentIndex(view_->model()->index(row, 0));
                }
                return true;
            }
            // Reached without a primary action or when it returned false. If the row has no
            // actions either, the key goes on to the view's own handling.
            return popup(row);
        }
        if (event->type() == QEvent::ContextMenu) {
            auto* menu = static_cast<QContextMenuEvent*>(event);
            int row = -1;
            if (watched == view_ && menu->reason() == QContextMenuEvent::Keyboard) {
                // Without a current row the index is invalid and its row is -1, so no menu opens.
                row = view_->currentIndex().row();
            } else if (watched == view_->viewport()) {
                row = view_->indexAt(menu->pos()).row();
            } else {
                return false;
            }
            if (row >= 0) popup(row);
            // Consumed even when no menu opened, such as on the blank area below the rows.
            return true;
        }
        return false;
    }

private:
    // Asks for the actions at the moment of opening, so they match the row's present state, and
    // returns whether a menu was shown.
    bool popup(int row) {
        auto actions = actions_(row);
        if (actions.empty()) return false;
        auto* menu = new QMenu(view_);
        menu->setObjectName(QStringLiteral("rowActions"));
        // popup() returns at once, so the menu has to outlive this function and deletes itself on
        // closing.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (auto& action : actions) {
            QString title = action.title;
            // A single ampersand would mark a shortcut letter: "R&D" has to be passed as "R&&D" to
            // read as typed. The view is the connection's context, so the action cannot run after
            // the view is gone.
            menu->addAction(title.replace(QLatin1Char('&'), QStringLiteral("&&")), view_, std::move(action.run));
        }
        const QRect r = view_->visualRect(view_->model()->index(row, 0));
        menu->popup(view_->viewport()->mapToGlobal(QPoint(r.left() + 16, r.bottom())));
        return true;
    }

    QAbstractItemView* view_;
    std::function<std::vector<RowAction>(int)> actions_;
    std::function<bool(int)> primary_;
};

}  // namespace

void attachRowActions(QAbstractItemView* view, std::function<std::vector<RowAction>(int row)> actions,
                      std::function<bool(int row)> primary) {
    new RowActions(view, std::move(actions), std::move(primary));
}

void paintRowFocus(QPainter* painter, const QStyleOptionViewItem& option) {
    // The style option may still mark the row as focused, so the widget itself is asked as well.
    if (!(option.state & QStyle::State_HasFocus) || !option.widget || !option.widget->hasFocus()) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath ring;
    ring.addRoundedRect(QRectF(option.rect).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
    painter->strokePath(ring, QPen(option.palette.color(QPalette::Highlight), 2));
    painter->restore();
}

void installKeyboardAids() {
    // The object name set below is what this check finds, so a repeated call adds no second
    // filter. Before the application object exists the call does nothing.
    if (!qApp || qApp->findChild<QObject*>(QStringLiteral("qmKeyboardAids"), Qt::FindDirectChildrenOnly)) return;
    auto* aids = new KeyboardAids(qApp);
    aids->setObjectName(QStringLiteral("qmKeyboardAids"));
    qApp->installEventFilter(aids);
}

void focusMainControl(QWidget* page) {
    // Visibility is tested relative to the page, so this also works before the page is shown.
    if (!page) return;
    // A page that chose its own control already (the mount wizard's protocol card) keeps it.
    if (QWidget* chosen = page->focusWidget(); chosen && chosen->isVisibleTo(page) && chosen->isEnabled()) {
        chosen->setFocus(Qt::OtherFocusReason);
        return;
    }
    for (auto* button : page->findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isVisibleTo(page) && button->isEnabled()) {
            button->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // The focus chain is a ring through the whole window, so widgets outside the page are skipped
    // and the walk ends on returning to the page. Widgets that take focus by click alone do not
    // count.
    for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
        if (page->isAncestorOf(w) && w->isVisibleTo(page) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

// The keypad flag is masked out, but a further modifier such as Ctrl with Shift+F10 makes the
// match fail.
bool isContextMenuKey(const QKeyEvent* event) {
    return event->key() == Qt::Key_Menu ||
           (event->key() == Qt::Key_F10 && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ShiftModifier);
}

bool isActivationKey(const QKeyEvent* event) {
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space;
}

void nameFieldsByFormLabels(QWidget* root) {
    auto isInput = [](QWidget* w) {
        return qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSlider*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
               qobject_cast<QComboBox*>(w);
    };
    for (auto* form : root->findChildren<QFormLayout*>()) {
        for (int row = 0; row < form->rowCount(); ++row) {
            auto* labelItem = form->itemAt(row, QFormLayout::LabelRole);
            auto* fieldItem = form->itemAt(row, QFormLayout::FieldRole);
            auto* label = labelItem ? qobject_cast<QLabel*>(labelItem->widget()) : nullptr;
            QWidget* field = fieldItem ? fieldItem->widget() : nullptr;
            // A field slot that holds a layout instead of a widget gives null here and is skipped
            // too.
            if (!label || !field || isInput(field)) continue;
            for (auto* child : field->findChildren<QWidget*>()) {
                if (!isInput(child) || !child->accessibleName().isEmpty()) continue;
                // "&Cache size:" becomes "Cache size". The first unnamed input in the container
                // gets the name and becomes the label's buddy, so the label's shortcut moves the
                // focus there.
                QString name = label->text();
                name.remove(QLatin1Char('&'));
                if (name.endsWith(QLatin1Char(':'))) name.chop(1);
                child->setAccessibleName(name);
                label->setBuddy(child);
                break;
            }
        }
    }
}

void setAccessibleRole(QWidget* widget, int role, bool checkable, bool checked) {
    widget->setProperty(kRole, role);
    useOurInterface<RoledWidget>(widget);
    // Read before it is overwritten: a change is announced when an earlier state existed and
    // differs, so the first call stays silent.
    const QVariant before = widget->property(kChecked);
    if (checkable) widget->setProperty(kChecked, checked);
    if (checkable && QAccessible::isActive() && before.isValid() && before.toBool() != checked) {
        QAccessible::State change;
        // Marks which state flipped, not its new value; a reader gets that from state().
        change.checked = true;
        QAccessibleStateChangeEvent update(widget, change);
        QAccessible::updateAccessibility(&update);
    }
}

void setAccessibleValueText(QWidget* slider, const QString& text) {
    // Compared before the write, so setting the same text again announces nothing.
    const bool changed = slider->property(kValueText).toString() != text;
    slider->setProperty(kValueText, text);
    useOurInterface<ShownValueSlider>(slider);
    if (changed && QAccessible::isActive()) {
        QAccessibleValueChangeEvent update(slider, text);
        QAccessible::updateAccessibility(&update);
    }
}

}  // namespace qm::ui
