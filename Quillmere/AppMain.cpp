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
#include "QuillmereUI/AppPreferences.hpp"
#include "QuillmereUI/ImportWizardView.hpp"
#include "QuillmereUI/KeyboardAccess.hpp"
#include "QuillmereUI/LoginItemRule.hpp"
#include "QuillmereUI/MenuBarManager.hpp"
#include "QuillmereUI/MountViewHosts.hpp"
#include "QuillmereUI/MountWizardView.hpp"
#include "QuillmereUI/MountManagementViews.hpp"
#include "QuillmereUI/NotificationManager.hpp"
#include "QuillmereUI/OnboardingCoordinator.hpp"
#include "QuillmereUI/SettingsView.hpp"
#include "QuillmereUI/StatusItem.hpp"
#include "QuillmereUI/UIThread.hpp"
#include "QuillmereUI/UpdaterManager.hpp"

#include <QApplication>
#include <QMessageBox>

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

    openStoresAndRegisterExecutor();
    if (options_.backgroundRefresh) SyncEngine::shared().registerBackgroundRefresh();
    if (options_.monitors) {
        platform::TaskPool::shared().submit([] {
            ignoringErrors([] { QMPowerMonitor::shared().start(); });
            ignoringErrors([] { QMNetworkMonitor::shared().start(); });
        });
    }
    observeWake();
    if (options_.notifications) {
        platform::TaskPool::shared().submit([] { ignoringErrors([] { ui::NotificationManager::shared().requestPermission(); }); });
        ui::NotificationManager::shared().startListening();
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

    // The mounts window's add sheet shows the mount wizard.
    ui::MountViewHosts::mountWizard = [](ui::OnboardingCoordinator& c, int initialStep, QWidget* parent) -> QWidget* {
        return new ui::MountWizardView(c, initialStep, parent);
    };
    // The mount wizard's "Import from App" card shows the import sheet.
    ui::MountWizardView::importWizard = [](QWidget* parent) { return new ui::ImportWizardView(parent); };

    ui::installMountManagementViews();
    window_ = std::make_unique<MainWindow>(buildStamp_, options_.arguments.contains(QLatin1String(kSkipOnboarding)),
                                           coordinator);
    window_->openSettings = [w = window_.get()] { ui::openSettingsWindow(w); };
    window_->checkForUpdates = [] { ui::UpdaterManager::shared().checkForUpdates(); };
    // A settings file that cannot be read leaves the defaults in place; the user is told, and the
    // application goes on.
    if (const auto problem = ui::AppPreferences().loadError()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings Unavailable"), *problem,
                                    QMessageBox::Ok, window_.get());
        box->setObjectName(QStringLiteral("settingsUnreadable"));
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    auto& bar = ui::MenuBarManager::shared();
    bar.showMainWindow = [w = window_.get()] { raise(w); };
    if (options_.panelItem) followPanelItemSetting();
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
        ignoringErrors([&] { manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier, [](std::exception_ptr) {}); });
    }
}

void AppMain::observeWake() {
    // The power monitor posts on its own thread; the reconnect starts from the GUI thread, like every
    // other task of the application, and runs on a worker.
    wakeObserver_ = platform::NotificationCenter::defaultCenter().addObserver(qmSystemDidWake, [this](const std::string&) {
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
        [this](bool show) { applyPanelItemSetting(show); }, [this](std::exception_ptr) { applyPanelItemSetting(true); });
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

int appMain(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationVersion(QString::fromStdString(
        bundleText(mainBundleInfo(), "CFBundleShortVersionString") ? *bundleText(mainBundleInfo(), "CFBundleShortVersionString")
                                                                    : std::string()));
    QApplication::setDesktopFileName(QStringLiteral("quillmere"));

    SingleInstance instance;
    MainWindow* window = nullptr;
    if (!instance.claim([&window] { raise(window); })) return 0;

    ui::applyStoredAppearance();
    auto text = [](const char* key) -> std::optional<std::string> {
        if (const auto* t = bundleText(mainBundleInfo(), key)) return *t;
        return std::nullopt;
    };
    ui::AppVersionInfo::setCurrent({text("CFBundleShortVersionString"), text("CFBundleVersion")});
    AppMain::Options options;
    options.arguments = QApplication::arguments();
    AppMain main(std::move(options));
    window = main.window();
    window->show();
    return QApplication::exec();
}

}  // namespace qm::app
