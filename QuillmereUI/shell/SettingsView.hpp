#pragma once
#include "QuillmereUI/shell/AppVersionInfo.hpp"

#include <QString>
#include <QWidget>

#include <optional>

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

class AppPreferences;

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
