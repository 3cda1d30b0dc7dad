#pragma once
#include "QuillmereUI/shell/AppVersionInfo.hpp"
#include "QuillmereUI/shell/SettingsModel.hpp"

#include <QString>
#include <QWidget>

#include <optional>

class QTabWidget;

namespace qm::ui {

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

    const SettingsModel& model() const { return model_; }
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
    SettingsModel model_;
    QTabWidget* tabs_ = nullptr;
};

}  // namespace qm::ui
