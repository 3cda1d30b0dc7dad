#include "Quillmere/AppMain.hpp"

#include "Platform/Defaults.hpp"
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/TaskPool.hpp"
#include "Quillmere/SingleInstance.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/FileProviderIdentityStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereFileProvider/SyncOpExecutorFactory.hpp"
#include "QuillmereProtocols/NetworkMonitor.hpp"
#include "QuillmereProtocols/PowerMonitor.hpp"
#include "QuillmereUI/kit/AppAppearance.hpp"
#include "QuillmereUI/kit/AppPreferences.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/LoginItemRule.hpp"
#include "QuillmereUI/shell/MenuBarManager.hpp"
#include "QuillmereUI/shell/NotificationManager.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/shell/SettingsView.hpp"
#include "QuillmereUI/shell/StatusItem.hpp"
#include "QuillmereUI/kit/UIThread.hpp"
#include "QuillmereUI/shell/UpdaterManager.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace qm::app {

namespace {

template <class F>
void ignoringErrors(F&& step) {
    try {
        step();
    } catch (...) {
    }
}

void raise(QWidget* window) {
    if (!window) return;
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

}  // namespace

QString AppMain::buildStamp(const BundleInfo& bundle) {
    if (const auto* text = bundleText(bundle, "QMBuildStamp")) return QString::fromStdString(*text);
    return QStringLiteral("dev");
}

AppMain::AppMain(Options options) : options_(std::move(options)) {
    auto& coordinator = options_.coordinator ? *options_.coordinator : ui::OnboardingCoordinator::shared();
    buildStamp_ = buildStamp(options_.bundle);
    ui::installKeyboardAids();

    window_ = std::make_unique<MainWindow>(buildStamp_, options_.arguments.contains(QLatin1String(kSkipOnboarding)),
                                           coordinator);
    window_->installEventFilter(this);
    window_->openSettings = [w = window_.get()] { ui::openSettingsWindow(w); };
    window_->checkForUpdates = [] { ui::UpdaterManager::shared().checkForUpdates(); };
    ui::MenuBarManager::shared().showMainWindow = [w = window_.get()] { raise(w); };

    if (!options_.deferStartUp) start();
}

void AppMain::start() {
    if (std::exchange(started_, true)) return;
    // While the window comes up its thread draws it, and no new worker competes for the processor:
    // the sequence starts once the window is on screen.
    afterFirstPaint([this] { startUp(); });
}

void AppMain::startUp() {
    openStoresAndRegisterExecutor();
    auto& pool = platform::TaskPool::shared();
    if (options_.backgroundRefresh) pool.submit([] { SyncEngine::shared().registerBackgroundRefresh(); });
    if (options_.monitors) {
        pool.submit([] {
            ignoringErrors([] { QMPowerMonitor::shared().start(); });
            ignoringErrors([] { QMNetworkMonitor::shared().start(); });
        });
    }
    observeWake();
    if (options_.notifications) {
        pool.submit([] { ignoringErrors([] { ui::NotificationManager::shared().requestPermission(); }); });
        // Subscribing seeds the random source of the event identifiers: not on the GUI thread either.
        pool.submit([] { ui::NotificationManager::shared().startListening(); });
    }

    // Every registered domain is served while the application runs, as the system does at log-in.
    ui::runInBackground(
        this,
        [] {
            if (auto registry = std::dynamic_pointer_cast<fp::FuseDomainRegistry>(fp::FileProviderSystem::current())) {
                registry->startAllDomains();
            }
            ui::syncLoginItem();
        },
        [this] { emit domainsStarted(); }, [this](std::exception_ptr) { emit domainsStarted(); });

    tellIfSettingsUnreadable();
    // The panel item asks the desktop for its tray host: after the window is on screen too.
    if (options_.panelItem) followPanelItemSetting();
}

// A settings file that cannot be read leaves the defaults in place; the user is told, and the
// application goes on.
void AppMain::tellIfSettingsUnreadable() {
    ui::runInBackground(
        this, [] { return ui::AppPreferences::preload(); },
        [this](std::optional<QString> problem) {
            if (!problem) return;
            auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings Unavailable"), *problem,
                                        QMessageBox::Ok, window_.get());
            box->setObjectName(QStringLiteral("settingsUnreadable"));
            box->setTextFormat(Qt::PlainText);
            box->setWindowModality(Qt::WindowModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        });
}

void AppMain::afterFirstPaint(std::function<void()> step) {
    if (painted_ || window_->isHidden()) {
        step();
        return;
    }
    afterPaint_.push_back(std::move(step));
    // A window the desktop keeps from view (started minimised) is never painted.
    QTimer::singleShot(1000, this, [this] {
        painted_ = true;
        for (auto& late : std::exchange(afterPaint_, {})) late();
    });
}

bool AppMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Paint && !painted_) {
        painted_ = true;
        // After this paint is on screen, not inside it.
        QTimer::singleShot(0, this, [this] {
            for (auto& step : std::exchange(afterPaint_, {})) step();
        });
    }
    return QObject::eventFilter(watched, event);
}

AppMain::~AppMain() {
    platform::NotificationCenter::defaultCenter().removeObserver(wakeObserver_);
    if (settingsObserver_) platform::Defaults::removeObserver(settingsObserver_);
    ui::MenuBarManager::shared().showMainWindow = nullptr;
}

void AppMain::openStoresAndRegisterExecutor() {
    ui::runInBackground(
        this,
        [] {
            // Each step runs whatever the one before it did; a store that fails stays closed.
            ignoringErrors([] { AuditLog::shared().open(); });
            ignoringErrors([] { AuditLog::shared().purgeOlderThan(365); });
            ignoringErrors([] { SyncQueue::shared().open(); });
            ignoringErrors([] { FileProviderIdentityStore::shared().open(); });
            SyncOpExecutorFactory::registerProduction();
        },
        [this] { emit storesReady(); }, [this](std::exception_ptr) { emit storesReady(); });
}

void AppMain::reconnectAllMounts() {
    std::vector<Mount> mounts;
    try {
        mounts = MountStore::shared().all();
    } catch (...) {
    }
    for (const auto& m : mounts) {
        if (!m.isEnabled) continue;
        auto manager = fp::FileProviderManager::forDomain(MountRegistrar::domain(m));
        if (!manager) continue;
        ignoringErrors(
            [&] { manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier, [](std::exception_ptr) {}); });
    }
}

void AppMain::observeWake() {
    // The power monitor posts on its own thread; the reconnect starts from the GUI thread, like every
    // other task of the application, and runs on a worker.
    wakeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(qmSystemDidWake, [this](
                                                                                                   const std::string&) {
        ui::onGuiThread(this, [this] {
            ui::runInBackground(this, [] { reconnectAllMounts(); }, [this] { emit reconnected(); });
        });
    });
}

void AppMain::followPanelItemSetting() {
    auto defaults = platform::Defaults::standard();
    settingsObserver_ = platform::Defaults::addObserver(defaults->name(), [this](const std::string& key) {
        if (key != kShowMenuBarIconKey) return;
        ui::onGuiThread(this, [this] {
            ui::runInBackground(
                this, [] { return platform::Defaults::standard()->boolValue(kShowMenuBarIconKey).value_or(true); },
                [this](bool show) { applyPanelItemSetting(show); });
        });
    });
    // A settings file that cannot be read gives the default: the item is shown.
    ui::runInBackground(
        this, [defaults] { return defaults->boolValue(kShowMenuBarIconKey).value_or(true); },
        [this](bool show) { applyPanelItemSetting(show); },
        [this](std::exception_ptr) { applyPanelItemSetting(true); });
}

void AppMain::applyPanelItemSetting(bool show) {
    auto& bar = ui::MenuBarManager::shared();
    const bool install = show && ui::SystemStatusItem::hostAvailable();
    if (install && !bar.isInstalled()) {
        bar.setup();
    } else if (!install && bar.isInstalled()) {
        bar.teardown();
    }
    // With the item the application lives on when its window is closed; without it, the window is
    // the only way back.
    window_->setHideOnClose(bar.isInstalled());
    QApplication::setQuitOnLastWindowClosed(!bar.isInstalled());
    if (!bar.isInstalled() && window_->isHidden()) raise(window_.get());
}

Launch::Launch(AppMain::Options options) : options_(std::move(options)), instance_(std::make_shared<SingleInstance>()) {
    options_.deferStartUp = true;
    std::function<void()> raiseWindow = [self = QPointer<Launch>(this)] {
        if (self && self->main_) raise(self->main_->window());
    };
    // Off the GUI thread, while the window is built below: the stored settings and the bus.
    ui::runInBackground(
        this, [] { ui::AppPreferences::preload(); }, [this] { settingsRead(); },
        [this](std::exception_ptr) { settingsRead(); });
    auto claimed = [this](bool first) {
        first_ = first;
        if (settingsRead_) decide();
    };
    ui::runInBackground(
        this, [instance = instance_, raiseWindow] { return instance->claim(raiseWindow); }, claimed,
        // A bus that fails half-way leaves nobody to hand over to: this one goes on.
        [claimed](std::exception_ptr) { claimed(true); });
    main_ = std::make_unique<AppMain>(options_);
}

Launch::~Launch() = default;

void Launch::settingsRead() {
    // The window was built in the platform's look. A look of its own chosen in the settings takes its
    // place now, and the window, not shown yet, is built again in it (its symbols take their colours
    // when they are made).
    if (ui::applyStoredAppearance()) {
        main_.reset();
        main_ = std::make_unique<AppMain>(options_);
    }
    settingsRead_ = true;
    if (first_) decide();
}

void Launch::decide() {
    if (*first_) {
        main_->window()->show();
        main_->start();
    } else {
        QCoreApplication::exit(0);
    }
    emit decided(*first_);
}

int appMain(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationVersion(
        QString::fromStdString(bundleText(mainBundleInfo(), "CFBundleShortVersionString")
                                   ? *bundleText(mainBundleInfo(), "CFBundleShortVersionString")
                                   : std::string()));
    QApplication::setDesktopFileName(QStringLiteral("quillmere"));
    auto text = [](const char* key) -> std::optional<std::string> {
        if (const auto* t = bundleText(mainBundleInfo(), key)) return *t;
        return std::nullopt;
    };
    ui::AppVersionInfo::setCurrent({text("CFBundleShortVersionString"), text("CFBundleVersion")});
    AppMain::Options options;
    options.arguments = QApplication::arguments();
    Launch launch(std::move(options));
    return QApplication::exec();
}

}  // namespace qm::app
