#pragma once
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QTabWidget;

namespace qm::ui {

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

// Opens the single Settings window, or raises it when it is already open.
void openSettingsWindow(QWidget* anchor = nullptr);

// Applies an appearance ("system", "light" or "dark"; anything else counts as "system") to the
// whole application at once: the Fusion style with a light or dark palette, or the platform's own
// style and palette for "system".
void applyAppearance(const QString& appearance);
// Applies the stored appearance preference (start-up). True when that changed the look (a light or
// dark one was chosen), false when the platform's stays.
bool applyStoredAppearance();

class AppPreferences;

// The version texts the About tab shows; absent ones show "—".
struct AppVersionInfo {
    std::optional<std::string> version;  // the short version, "1.2.0"
    std::optional<std::string> build;    // the build number
    // This program's own: what start-up set, else the version of the build.
    static AppVersionInfo current();
    static void setCurrent(AppVersionInfo info);
};

// The Settings window's content: six tabs over the application-wide preferences. Opening it reads
// the stored values and writes nothing.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    SettingsView(AppPreferences& preferences, AppVersionInfo info, QWidget* parent = nullptr);
    ~SettingsView() override;

    QTabWidget* tabs() const { return tabs_; }
    void selectTab(SettingsTab tab);
    // What the window says about the settings file (unreadable, or a write that failed); empty when fine.
    QString problemText() const;

private:
    QWidget* content(SettingsTab tab);
    QWidget* generalTab();
    QWidget* securityTab();
    QWidget* telemetryTab();
    QWidget* bandwidthTab();
    QWidget* advancedTab();
    QWidget* aboutTab();
    QWidget* bulletRow(const char* icon, const QString& text, bool negative, QWidget* parent);
    void confirmReset();
    void showLicences();

    AppPreferences& prefs_;
    AppVersionInfo info_;
    QTabWidget* tabs_ = nullptr;
};

}  // namespace qm::ui
