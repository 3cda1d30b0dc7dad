// The mount views from the keyboard and through the accessibility interface, as a screen reader or a
// test robot on AT-SPI meets them: names and states of rows, context menus on Menu and Shift+F10,
// rows that open with Return, the focus after an action, values read as shown.

#include "MountsUITestSupport.hpp"

#include "Platform/Defaults.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereUI/settings/BandwidthScheduleView.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/shell/SettingsView.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/files/TextDiffView.hpp"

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

// The Settings window: its path fields and sliders are named after their rows, a slider reads the
// value it shows, and Escape closes the window.
TEST_F(KeyboardTest, SettingsWindowNamesValuesAndEscape) {
    openSettingsWindow(nullptr);
    settle();
    QWidget* window = nullptr;
    for (auto* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "settingsWindow" && w->isVisible()) window = w;
    }
    ASSERT_TRUE(window);
    QApplication::setActiveWindow(window);
    for (const auto& [key, name] : std::vector<std::pair<const char*, const char*>>{
             {"com.quillmere.app.auditLogPath", "Audit log path"}, {"com.quillmere.app.logFilePath", "Log file path"}}) {
        auto* field = window->findChild<QLineEdit*>(key);
        ASSERT_TRUE(field) << key;
        EXPECT_EQ(nameOf(field), name);
    }
    auto sliders = window->findChildren<QSlider*>();
    ASSERT_EQ(sliders.size(), 2);
    QStringList names;
    for (auto* s : sliders) names << nameOf(s);
    names.sort();
    EXPECT_EQ(names, (QStringList{"Download limit", "Upload limit"}));
    sliders[0]->setValue(2);
    settle();
    auto* shown = window->findChild<QLabel*>(sliders[0]->objectName() + ".value");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(), "512 kbps");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(sliders[0])->text(QAccessible::Value), "512 kbps");
    sliders[0]->setValue(0);
    settle();

    QPointer<QWidget> open(window);
    QTest::keyClick(window, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(open.isNull() || !open->isVisible());
}

// The "Add Bandwidth Window" sheet and its three steppers carry names; the steppers read as shown.
TEST_F(KeyboardTest, AddBandwidthWindowSheetIsNamed) {
    BandwidthSchedule schedule;
    BandwidthScheduleView view([&] { return schedule; }, [&](BandwidthSchedule s) { schedule = std::move(s); },
                               "A-UUID", nullptr);
    view.show();
    view.openAddSheet();
    settle();
    auto* sheet = view.findChild<QDialog*>("addWindowSheet");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(nameOf(sheet), "Add Bandwidth Window");
    QStringList names, values;
    for (const char* n : {"fromHour", "toHour", "limit"}) {
        auto* box = sheet->findChild<QSpinBox*>(n);
        ASSERT_TRUE(box) << n;
        names << nameOf(box);
        values << QAccessible::queryAccessibleInterface(box)->text(QAccessible::Value);
    }
    EXPECT_EQ(names, (QStringList{"From", "To", "Limit"}));
    EXPECT_EQ(values, (QStringList{"From: 22:00", "To: 07:00", "Limit: 2048 kbps"}));
    sheet->close();
    settle();
}

// The diff's folds: each row reads as its text, and Return on a fold opens it.
TEST_F(KeyboardTest, DiffFoldOpensWithReturn) {
    QStringList lines;
    for (int i = 0; i < 30; ++i) lines << QStringLiteral("line %1").arg(i);
    const QString oldText = lines.join('\n');
    lines[20] = QStringLiteral("changed");
    TextDiffView view(oldText, lines.join('\n'), QStringLiteral("notes.txt"));
    // The texts are paired and folded on a worker: the rows come once that ends.
    QSignalSpy compared(view.model(), &TextDiffModel::compared);
    ASSERT_TRUE(compared.wait(30000));
    view.resize(700, 500);
    view.show();
    QApplication::setActiveWindow(&view);
    auto* list = view.findChild<QListView*>("diffRows");
    ASSERT_TRUE(list);
    auto* model = list->model();
    const int before = model->rowCount();
    int fold = -1;
    for (int r = 0; r < model->rowCount(); ++r) {
        const QString name = model->index(r, 0).data(Qt::AccessibleTextRole).toString();
        EXPECT_FALSE(name.isEmpty()) << r;
        if (name.contains("unchanged line")) fold = r;
    }
    ASSERT_GE(fold, 0);
    list->setFocus();
    list->setCurrentIndex(model->index(fold, 0));
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_GT(model->rowCount(), before);
    EXPECT_EQ(list->currentIndex().row(), fold);
}

// Without an icon theme every symbol is the bundled drawing in the asked colour, not a letter tile;
// a theme that has the icon wins.
TEST_F(KeyboardTest, SymbolsComeFromTheThemeElseFromTheBundledDrawings) {
    const QStringList paths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QTemporaryDir dir;
    QIcon::setThemeSearchPaths({dir.path()});
    QIcon::setThemeName(QStringLiteral("qm-none"));
    const QColor ink(255, 0, 0);
    for (const auto& symbol : knownSymbols()) {
        const QImage image = symbolIcon(symbol, ink).pixmap(32, 32).toImage();
        ASSERT_FALSE(image.isNull()) << symbol;
        int drawn = 0, inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > 0) ++drawn;
                if (c.alpha() > 40 && c.red() > 200 && c.green() < 60 && c.blue() < 60) ++inked;
            }
        }
        const int all = image.width() * image.height();
        EXPECT_GT(inked, all / 50) << symbol;   // drawn in the asked colour
        EXPECT_LT(drawn, all * 85 / 100) << symbol;  // a symbol, not a filled square
    }

    // A theme with "list-add" provides the plus.
    QDir(dir.path()).mkpath(QStringLiteral("qmtheme/16x16/actions"));
    QFile index(dir.filePath(QStringLiteral("qmtheme/index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=qmtheme\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n");
    index.close();
    QImage plus(16, 16, QImage::Format_ARGB32);
    plus.fill(Qt::blue);
    ASSERT_TRUE(plus.save(dir.filePath(QStringLiteral("qmtheme/16x16/actions/list-add.png"))));
    QIcon::setThemeName(QStringLiteral("qmtheme"));
    EXPECT_EQ(symbolIcon("plus", ink).name(), "list-add");

    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(theme);
}

}  // namespace
}  // namespace qm::ui::test
