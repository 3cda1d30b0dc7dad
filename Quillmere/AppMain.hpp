#pragma once
// The application object: constructing it runs the start-up sequence (stores, executor of queued
// operations, background drain, monitors, wake observer, notifications, the domains' serving
// processes) and builds the main window and the panel item.

#include "Quillmere/BundleInfo.hpp"
#include "Quillmere/MainWindow.hpp"
#include "Quillmere/SingleInstance.hpp"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
        // The start-up sequence waits for start() instead of running at construction (the program
        // starts it once it knows it is the session's only instance).
        bool deferStartUp = false;
    };

    explicit AppMain(Options options);
    ~AppMain() override;

    // Runs the start-up sequence (once; the constructor does, unless told to defer it): at once while
    // the window is hidden, else after its first paint. Every step that reads or writes a file, a
    // store or the bus runs on a worker.
    void start();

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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startUp();
    void openStoresAndRegisterExecutor();
    void tellIfSettingsUnreadable();
    // Runs `step` once the window was painted for the first time (at once while it is hidden), and
    // a second after it was asked for at the latest.
    void afterFirstPaint(std::function<void()> step);
    void observeWake();
    void followPanelItemSetting();
    void applyPanelItemSetting(bool show);

    Options options_;
    QString buildStamp_;
    std::unique_ptr<MainWindow> window_;
    int wakeObserver_ = 0;
    int settingsObserver_ = 0;
    bool started_ = false;
    bool painted_ = false;
    std::vector<std::function<void()>> afterPaint_;
};

// The program from its application object to its first window. While the window is built, workers
// read the stored settings and claim the session's one instance. Then, in the event loop, either
// another instance was asked to raise its window and the loop ends, or the stored look is applied,
// the window shown and the start-up sequence started.
class Launch : public QObject {
    Q_OBJECT
public:
    explicit Launch(AppMain::Options options);
    ~Launch() override;
    // Built again when the stored settings ask for a look of its own: ask after `decided`.
    AppMain* app() const { return main_.get(); }

signals:
    // The session's instance was claimed (`first`) or handed to the running one.
    void decided(bool first);

private:
    void settingsRead();
    void decide();
    AppMain::Options options_;
    bool settingsRead_ = false;
    std::optional<bool> first_;
    // Shared with the worker that claims the name.
    std::shared_ptr<SingleInstance> instance_;
    std::unique_ptr<AppMain> main_;
};

// The program's entry: one instance per session, the application object, the event loop.
int appMain(int argc, char** argv);

}  // namespace qm::app
