#pragma once
// The application object: constructing it runs the start-up sequence (stores, executor of queued
// operations, background drain, monitors, wake observer, notifications, the domains' serving
// processes) and builds the main window and the panel item.

#include "Quillmere/BundleInfo.hpp"
#include "Quillmere/MainWindow.hpp"

#include <QObject>
#include <QStringList>

#include <memory>

namespace qm::ui {
class OnboardingCoordinator;
}

namespace qm::app {

class AppMain : public QObject {
    Q_OBJECT
public:
    struct Options {
        QStringList arguments;
        BundleInfo bundle = mainBundleInfo();
        ui::OnboardingCoordinator* coordinator = nullptr;  // nothing: the shared one
        // Parts tests leave out: the panel item, the notification listener and permission probe,
        // the monitors and the background drain.
        bool panelItem = true;
        bool notifications = true;
        bool monitors = true;
        bool backgroundRefresh = true;
    };

    explicit AppMain(Options options);
    ~AppMain() override;

    static constexpr const char* kSkipOnboarding = "--skip-onboarding";
    static constexpr const char* kShowMenuBarIconKey = "com.quillmere.app.showMenuBarIcon";

    // QMBuildStamp when it is text, else "dev".
    static QString buildStamp(const BundleInfo& bundle);
    // For every enabled mount, in order: signals its domain's working set (a domain without a manager
    // is skipped, errors are ignored). Blocking: call from a worker.
    static void reconnectAllMounts();

    MainWindow* window() const { return window_.get(); }
    const QString& buildStamp() const { return buildStamp_; }

signals:
    // The stores are opened (or failed to) and the executor is registered.
    void storesReady();
    // The domains' serving processes were started.
    void domainsStarted();
    // A wake's reconnect went through every mount.
    void reconnected();

private:
    void openStoresAndRegisterExecutor();
    void observeWake();
    void followPanelItemSetting();
    void applyPanelItemSetting(bool show);

    Options options_;
    QString buildStamp_;
    std::unique_ptr<MainWindow> window_;
    int wakeObserver_ = 0;
    int settingsObserver_ = 0;
};

// The program's entry: one instance per session, the application object, the event loop.
int appMain(int argc, char** argv);

}  // namespace qm::app
