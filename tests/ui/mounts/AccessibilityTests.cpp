// The mount views from the keyboard and through the accessibility interface, as a screen reader or a
// test robot on AT-SPI meets them: names and states of rows, context menus on Menu and Shift+F10,
// rows that open with Return, the focus after an action, values read as shown.

#include "ui/MountsUITestSupport.hpp"

#include "Platform/Defaults.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPointer>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace qm::ui::test {
namespace {

QString nameOf(QObject* object) { return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name); }

QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions()) {
        if (!a->isSeparator()) out << a->text();
    }
    return out;
}

// The menu that the key opened, closed again.
QStringList menuAfter(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(target, key, modifiers);
    settle();
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return {QStringLiteral("<no menu>")};
    QStringList texts = menuTexts(menu);
    menu->close();
    settle();
    return texts;
}

class KeyboardTest : public MountsUITest {
protected:
    void SetUp() override {
        MountsUITest::SetUp();
        installKeyboardAids();
    }
};

// A screen reader reads each mount row as its name, host and state; the two icon buttons above the
// list read as their help texts.
TEST_F(KeyboardTest, MountRowsAndToolbarButtonsAreNamed) {
    store(makeMount("Team", "smb", "files.lan", std::nullopt));
    auto offline = makeMount("Builds", "sftp", "10.0.0.7", 22);
    offline.isEnabled = false;
    store(offline);
    auto view = openMountsWindow();
    auto* list = view->findChild<QListWidget*>("mountList");
    ASSERT_TRUE(list);
    auto* iface = QAccessible::queryAccessibleInterface(list);
    ASSERT_EQ(iface->childCount(), 2);
    EXPECT_EQ(iface->child(0)->text(QAccessible::Name), "Team, files.lan/share, Active");
    EXPECT_EQ(iface->child(1)->text(QAccessible::Name), "Builds, 10.0.0.7:22/share, Offline");
    EXPECT_EQ(nameOf(view->findChild<QToolButton*>("addMount")), "Add new mount");
    EXPECT_EQ(nameOf(view->findChild<QToolButton*>("settings")), "Quillmere Settings (Ctrl+,)");
    // The first load gives the list the keyboard.
    EXPECT_TRUE(list->hasFocus());
}

// Menu and Shift+F10 open the focused row's menu (the mouse's right click opens the same); Return opens
// the row's page with the keyboard on its first action.
TEST_F(KeyboardTest, RowMenuFromTheKeyboardAndReturnOpensThePage) {
    auto m = store(makeMount("Keys"));
    auto view = openMountsWindow();
    auto* list = view->findChild<QListWidget*>("mountList");
    list->setFocus();
    list->setCurrentRow(0);
    const QStringList expected{"Open in File Manager", "Edit Settings", "Disconnect", "Delete", "Reindex"};
    EXPECT_EQ(menuAfter(list, Qt::Key_Menu), expected);
    EXPECT_EQ(menuAfter(list, Qt::Key_F10, Qt::ShiftModifier), expected);

    QTest::keyClick(list, Qt::Key_Return);
    settle();
    ASSERT_TRUE(view->detailView());
    EXPECT_EQ(view->detailView()->mount().uuid, m.uuid);
    EXPECT_EQ(QApplication::focusWidget(), view->detailView()->findChild<QPushButton*>("openInFileManager"));
}

// A reconnect started from the keyboard leaves the keyboard on "Reconnect", not on the tab bar.
TEST_F(KeyboardTest, ReconnectKeepsTheFocusOnItsButton) {
    auto m = store(makeMount("Again"));
    MountRegistrar::shared().registerMount(m);
    MountDetailView view(m, [] {});
    view.resize(600, 500);
    view.show();
    QApplication::setActiveWindow(&view);
    auto* button = view.findChild<QPushButton*>("reconnect");
    button->setFocus();
    QSignalSpy finished(&view, &MountDetailView::reconnectFinished);
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(waitFor(finished));
    EXPECT_TRUE(button->hasFocus());
}

}  // namespace
}  // namespace qm::ui::test
