/*
 * Supplies the fixed tables behind the Settings window and the few values that take a decision.
 * The tables hold untranslated source strings marked for the SettingsView context, so the view
 * must pass each one through its own tr() when it shows it. The appearance is read from the
 * preferences on each call and not cached here, while the version texts come from the info given
 * at construction.
 */
#include "QuillmereUI/shell/SettingsModel.hpp"

#include "QuillmereUI/kit/AppPreferences.hpp"

#include <QtGlobal>

namespace qm::ui {

// Returns a reference to an array, so a range-for works and the length is part of the type. The
// rows must keep the order of the SettingsTab enum, because SettingsView::selectTab uses the enum
// value as the tab index.
const SettingsTabInfo (&allSettingsTabs())[6] {
    static const SettingsTabInfo tabs[6] = {
        {SettingsTab::general, "general", QT_TRANSLATE_NOOP("qm::ui::SettingsView", "General"), "preferences-system"},
        {SettingsTab::security, "security", QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Security"), "security-high"},
        {SettingsTab::telemetry, "telemetry", QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Telemetry"),
         "utilities-system-monitor"},
        {SettingsTab::bandwidth, "bandwidth", QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Bandwidth"),
         "network-transmit-receive"},
        {SettingsTab::advanced, "advanced", QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Advanced"),
         "applications-engineering"},
        {SettingsTab::about, "about", QT_TRANSLATE_NOOP("qm::ui::SettingsView", "About"), "help-about"},
    };
    return tabs;
}

// The match is exact and case-sensitive: "about" gives SettingsTab::about, "About" gives nothing.
std::optional<SettingsTab> settingsTabFromRawValue(const QString& raw) {
    for (const auto& t : allSettingsTabs())
        if (raw == QLatin1String(t.rawValue)) return t.tab;
    return std::nullopt;
}

// Only a reference to the preferences is kept, so they must outlive the model's use of them.
SettingsModel::SettingsModel(AppPreferences& preferences, AppVersionInfo info)
    : prefs_(preferences), info_(std::move(info)) {}

const SettingsModel::AppearanceOption (&SettingsModel::appearanceOptions())[3] {
    static const AppearanceOption options[3] = {
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "System"), "system"},
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Light"), "light"},
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Dark"), "dark"},
    };
    return options;
}

QString SettingsModel::appearance() const {
    return QString::fromStdString(prefs_.stringValue(AppPreferences::kAppearance));
}

// Comparing first lets the caller skip applying the look when the current choice is picked again.
bool SettingsModel::chooseAppearance(const QString& value) {
    if (value.toStdString() == prefs_.stringValue(AppPreferences::kAppearance)) return false;
    prefs_.setString(AppPreferences::kAppearance, value.toStdString());
    return true;
}

const SettingsModel::CollectedItem (&SettingsModel::collectedItems())[6] {
    static const CollectedItem items[6] = {
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Mount protocol type (smb / webdav / sftp / s3)"), false},
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "App version and operating system version"), false},
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Feature usage events (e.g. mount added, sync completed)"), false},
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "File paths \u2014 never collected"), true},
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Hostnames or server addresses \u2014 never collected"), true},
        {QT_TRANSLATE_NOOP("qm::ui::SettingsView", "Credentials or tokens \u2014 never collected"), true},
    };
    return items;
}

QString SettingsModel::versionText() const {
    // Only an absent version becomes the dash; one that is present is shown as it is.
    return info_.version ? QString::fromStdString(*info_.version) : QStringLiteral("\u2014");
}

QString SettingsModel::buildText() const {
    return info_.build ? QString::fromStdString(*info_.build) : QStringLiteral("\u2014");
}

}  // namespace qm::ui
