// The Settings window (each tab, dark, the reset question, the licences) and the update dialogs.

#include "Quillmere/screenshots/Screenshots.hpp"
#include "QuillmereUI/kit/AppPreferences.hpp"
#include "QuillmereUI/shell/SettingsView.hpp"
#include "QuillmereUI/shell/UpdateChecker.hpp"
#include "QuillmereUI/shell/UpdaterManager.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

namespace qm::shots {

namespace {

// The single Settings window on the given tab.
QWidget* settingsWindow(ui::SettingsTab tab) {
    // The window is looked up by object name among the application's top-level widgets. The tab is
    // selected only if the window holds a SettingsView; without a window the result is null, which
    // callers that go on to press a button check first.
    ui::openSettingsWindow();
    for (auto* w : QApplication::topLevelWidgets()) {
        if (w->objectName() != QLatin1String("settingsWindow")) continue;
        if (auto* view = w->findChild<ui::SettingsView*>()) view->selectTab(tab);
        return w;
    }
    return nullptr;
}

// A message box the window opened after `button` was pressed.
QWidget* boxAfter(ui::SettingsTab tab, const char* button, Context& c) {
    QWidget* window = settingsWindow(tab);
    if (!window) return nullptr;
    // click() runs the button's handlers before it returns, so the box has to be opened there
    // without blocking, or the wait below would not be reached until the box was closed.
    window->findChild<QPushButton*>(QLatin1String(button))->click();
    QMessageBox* box = nullptr;
    // The predicate stores each lookup in box, so the wait also delivers the result. Visibility is
    // asked for as well because a box can exist before it is shown. If time runs out, box holds
    // the last lookup, which may be null.
    c.waitUntil([&] { return (box = window->findChild<QMessageBox*>()) && box->isVisible(); });
    return box;
}

QWidget* updateDialog(ui::UpdateCheckResult::Kind kind) {
    // The other fields are filled in the same way whatever the kind, so the four update scenes
    // differ in kind alone and the dialog decides what to show of the rest.
    ui::UpdateCheckResult r;
    r.kind = kind;
    r.currentVersion = "0.1.0";
    r.latestVersion = "0.2.0";
    r.pageURL = "https://quillmere.app/releases/0.2.0";
    r.error = "Could not reach the update server: Couldn't connect to server";
    QWidget* dialog = ui::UpdaterManager::createDialog(r);
    dialog->show();
    return dialog;
}

const Scene general("settings-general", [](Context&) { return settingsWindow(ui::SettingsTab::general); });
const Scene security("settings-security", [](Context&) { return settingsWindow(ui::SettingsTab::security); });
const Scene telemetry("settings-telemetry", [](Context&) {
    QWidget* w = settingsWindow(ui::SettingsTab::telemetry);
    if (w) w->findChild<QToolButton*>(QStringLiteral("whatWeCollect"))->click();
    return w;
});
const Scene bandwidth("settings-bandwidth", [](Context&) {
    // Stored before the window is opened, so the tab can pick up 2560 when it is set up.
    ui::AppPreferences().setDouble(ui::AppPreferences::kUploadLimitKbps, 2560);
    return settingsWindow(ui::SettingsTab::bandwidth);
});
const Scene advanced("settings-advanced", [](Context&) { return settingsWindow(ui::SettingsTab::advanced); });
const Scene dark("settings-advanced-dark", [](Context&) {
    QWidget* w = settingsWindow(ui::SettingsTab::advanced);
    // The look is switched through the tab's own button, so the scene takes the same path as a
    // user's click.
    if (w) w->findChild<QPushButton*>(QStringLiteral("appearance.dark"))->click();
    return w;
});
const Scene about("settings-about", [](Context&) { return settingsWindow(ui::SettingsTab::about); });
const Scene reset("settings-reset-confirmation",
                  [](Context& c) { return boxAfter(ui::SettingsTab::advanced, "resetAll", c); });
const Scene licences("settings-licences", [](Context& c) { return boxAfter(ui::SettingsTab::about, "licences", c); });

const Scene newer("update-newer-version",
                  [](Context&) { return updateDialog(ui::UpdateCheckResult::Kind::newerVersion); });
const Scene upToDate("update-up-to-date", [](Context&) { return updateDialog(ui::UpdateCheckResult::Kind::upToDate); });
const Scene failed("update-failed", [](Context&) { return updateDialog(ui::UpdateCheckResult::Kind::failed); });
const Scene notConfigured("update-not-configured",
                          [](Context&) { return updateDialog(ui::UpdateCheckResult::Kind::notConfigured); });

}  // namespace

}  // namespace qm::shots
