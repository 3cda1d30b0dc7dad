#pragma once
// The Settings window's state and decisions without widgets: its tabs, the appearance choices, what
// the telemetry tab lists, and the About tab's version texts, over the application-wide preferences.

#include "QuillmereUI/shell/AppVersionInfo.hpp"

#include <QString>

#include <optional>

namespace qm::ui {

class AppPreferences;

// The tabs of the Settings window, in display order.
enum class SettingsTab { general, security, telemetry, bandwidth, advanced, about };

struct SettingsTabInfo {
    SettingsTab tab;
    const char* rawValue;
    const char* title;
    const char* iconName;  // freedesktop icon-theme name
};
// Every tab, in display order.
const SettingsTabInfo (&allSettingsTabs())[6];
std::optional<SettingsTab> settingsTabFromRawValue(const QString& raw);

class SettingsModel {
public:
    // An appearance the Advanced tab offers: its title and its stored value.
    struct AppearanceOption {
        const char* title;
        const char* value;
    };
    // One line of the telemetry tab's list; a negative one says what is never collected.
    struct CollectedItem {
        const char* text;
        bool negative;
    };

    SettingsModel(AppPreferences& preferences, AppVersionInfo info);

    AppPreferences& preferences() const { return prefs_; }

    static const AppearanceOption (&appearanceOptions())[3];
    // The stored appearance.
    QString appearance() const;
    // Stores a chosen appearance; false (nothing written) when it is the stored one already.
    bool chooseAppearance(const QString& value);

    static const CollectedItem (&collectedItems())[6];

    // The About tab's texts: the version and the build, or "—" when absent.
    QString versionText() const;
    QString buildText() const;

private:
    AppPreferences& prefs_;
    AppVersionInfo info_;
};

}  // namespace qm::ui
