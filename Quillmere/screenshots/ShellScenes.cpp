// The application shell's windows, menus and dialogs.

#include "Quillmere/AppMain.hpp"
#include "Quillmere/screenshots/Screenshots.hpp"
#include "QuillmereUI/shell/MenuBarManager.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/mounts/MountsPopoverView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/kit/QMField.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"
#include "QuillmereUI/shell/StatusItem.hpp"

#include <QMenuBar>
#include <QVBoxLayout>

namespace qm::shots {

namespace {

// An application object without the panel item, notifications, monitors and drain.
app::AppMain* application(bool skipOnboarding) {
    app::AppMain::Options o;
    if (skipOnboarding) o.arguments << app::AppMain::kSkipOnboarding;
    o.panelItem = o.notifications = o.monitors = o.backgroundRefresh = false;
    return new app::AppMain(std::move(o));
}

QWidget* mainWindow(Context& c, bool skipOnboarding) {
    auto* a = application(skipOnboarding);
    auto* w = a->window();
    w->show();
    c.waitUntil([w] { return w->content() != app::MainWindow::Content::none; });
    if (auto* list = w->findChild<ui::MountsListView*>()) {
        c.waitUntil([list] { return !list->rows().empty(); });
    }
    return w;
}

// A panel item that is not shown anywhere, so its menu can be captured.
class OffscreenItem : public ui::StatusItem {
public:
    void setIcon(const QIcon&, const QString&) override {}
    void setMenu(QMenu* m) override { menu_ = m; }
    QMenu* menu() const override { return menu_; }
    void show() override {}
    void hide() override {}
    QRect geometry() const override { return {}; }

private:
    QMenu* menu_ = nullptr;
};

QWidget* shownMenu(QMenu* menu) {
    menu->adjustSize();
    menu->popup(QPoint(0, 0));
    return menu;
}

const Scene onboarding("main-onboarding", [](Context& c) { return mainWindow(c, false); });
const Scene mounts("main-mounts", [](Context& c) { return mainWindow(c, true); });

const Scene fileMenu("menu-file", [](Context& c) -> QWidget* {
    auto* w = static_cast<app::MainWindow*>(mainWindow(c, true));
    return shownMenu(w->menuBar()->actions().at(0)->menu());
});
const Scene helpMenu("menu-help", [](Context& c) -> QWidget* {
    auto* w = static_cast<app::MainWindow*>(mainWindow(c, true));
    return shownMenu(w->menuBar()->actions().at(1)->menu());
});

const Scene trayMenu("panel-menu", [](Context& c) -> QWidget* {
    auto& bar = ui::MenuBarManager::shared();
    bar.setup(std::make_unique<OffscreenItem>());
    bar.updateMountsForPopover(c.mounts);
    auto* menu = new QMenu;
    bar.buildMenu(menu, c.mounts);
    return shownMenu(menu);
});

const Scene popover("panel-popover", [](Context& c) -> QWidget* {
    auto& bar = ui::MenuBarManager::shared();
    bar.setup(std::make_unique<OffscreenItem>());
    bar.updateMountsForPopover(c.mounts);
    bar.togglePopover();
    return bar.popover();
});

const Scene activity("panel-activity", [](Context&) -> QWidget* {
    auto& bar = ui::MenuBarManager::shared();
    bar.openActivity();
    return bar.activityPanel();
});

const Scene rowMenu("row-menu", [](Context& c) -> QWidget* {
    auto* row = new ui::QMMountRow(c.mounts.at(1), ui::QMMountRow::Size::full, [] {}, {});
    return shownMenu(row->buildContextMenu());
});

const Scene deleteConfirm("row-delete-confirmation", [](Context& c) -> QWidget* {
    auto* holder = new QWidget;
    holder->resize(420, 120);
    auto* row = new ui::QMMountRow(c.mounts.at(0), ui::QMMountRow::Size::full, {}, {}, holder);
    holder->show();
    row->requestDelete();
    return row->deleteConfirmation();
});

const Scene kit("kit-rows-and-fields", [](Context& c) -> QWidget* {
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    for (const auto& m : c.mounts) layout->addWidget(new ui::QMMountRow(m, ui::QMMountRow::Size::full));
    for (const auto& m : c.mounts) layout->addWidget(new ui::QMMountRow(m, ui::QMMountRow::Size::compact));
    layout->addWidget(new ui::QMField("Host", "files.example.lan", {}, QString("Name or address of the server")));
    layout->addWidget(new ui::QMSecureField("Password", "Required", {}));
    w->resize(420, 720);
    w->show();
    return w;
});

}  // namespace

}  // namespace qm::shots
