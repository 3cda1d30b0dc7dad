/*
 * Builds the main window and swaps its central widget between onboarding and the mounts list.
 * Unless onboarding is skipped, a worker reads the completion flag at construction and after each
 * change the coordinator signals, and the answer selects the view. The mounts view passes its
 * loaded list on to the menu bar manager. Menu entries call hooks that the owner sets.
 */
#include "Quillmere/MainWindow.hpp"

#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/onboarding/OnboardingFlowView.hpp"
#include "QuillmereUI/mounts/ProfilePanelCoordinator.hpp"
#include "QuillmereUI/kit/UIThread.hpp"
#include "QuillmereUI/shell/MenuBarManager.hpp"
#include "QuillmereUI/shell/SettingsView.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QMessageBox>

namespace qm::app {

MainWindow::MainWindow(const QString& buildStamp, bool skipOnboarding, ui::OnboardingCoordinator& coordinator,
                       QWidget* parent)
    : QMainWindow(parent), skipOnboarding_(skipOnboarding), coordinator_(coordinator) {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(tr("Quillmere [%1]").arg(buildStamp));
    resize(860, 540);
    // Stands in until the first view is chosen, which without the skip happens only after the
    // worker has answered.
    setCentralWidget(new QWidget(this));
    buildMenus();
    if (skipOnboarding_) {
        showContent(Content::mounts);
    } else {
        // Connected before the first read, so a completion that changes while the read is running
        // still leads to a new choice.
        connect(&coordinator_, &ui::OnboardingCoordinator::completionChanged, this, [this] { chooseContent(); });
        chooseContent();
    }
}

void MainWindow::buildMenus() {
    auto* file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("Export Profiles…"), this,
                    [] { ui::ProfilePanelCoordinator::shared().setShowExportPanel(true); });
    file->addAction(tr("Import Profiles…"), this,
                    [] { ui::ProfilePanelCoordinator::shared().setShowImportPanel(true); });
    file->addSeparator();
    auto* settings = file->addAction(tr("Settings…"), this, [this] {
        // The hook is tested at the click, not when the menu is built, because the owner assigns
        // it after construction.
        if (openSettings) openSettings();
    });
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    file->addSeparator();
    auto* quitAction = file->addAction(tr("Quit"), this, [this] {
        // A hook that is set replaces the normal quit entirely.
        if (quit) {
            quit();
        } else {
            QApplication::quit();
        }
    });
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    auto* help = menuBar()->addMenu(tr("&Help"));
    help->addAction(tr("About Quillmere"), this, [this] {
        QMessageBox::about(this, tr("About Quillmere"),
                           tr("Quillmere %1\nRemote storage as folders.").arg(QApplication::applicationVersion()));
    });
    help->addAction(tr("Check for Updates…"), this, [this] {
        if (checkForUpdates) checkForUpdates();
    });
}

void MainWindow::chooseContent() {
    if (skipOnboarding_) return;
    // Reads may finish out of order. With two calls holding tickets 1 and 2, choice_ is 2, so a
    // late answer to ticket 1 is dropped and cannot bring back the older view.
    const unsigned ticket = ++choice_;
    // The worker captures only the coordinator, not the window; the coordinator must outlive the
    // read.
    auto* coordinator = &coordinator_;
    ui::runInBackground(
        this, [coordinator] { return coordinator->isComplete(); },
        [this, ticket](bool complete) {
            if (ticket == choice_) showContent(complete ? Content::mounts : Content::onboarding);
        });
}

void MainWindow::showContent(Content content) {
    // Choosing the current content again keeps the existing view and its state, and emits nothing.
    if (content == content_) return;
    content_ = content;
    QWidget* view = nullptr;
    if (content == Content::mounts) {
        auto* mounts = new ui::MountsListView(this);
        // Every list the window loads goes on to the panel item; its settings button opens the
        // settings window.
        connect(mounts, &ui::MountsListView::loaded, this, [mounts] {
            std::vector<std::string> uuids;
            uuids.reserve(mounts->mounts().size());
            for (const auto& m : mounts->mounts()) uuids.push_back(m.uuid.uuidString());
            ui::MenuBarManager::shared().setActiveMountUUIDs(std::move(uuids));
            ui::MenuBarManager::shared().updateMountsForPopover(mounts->mounts());
        });
        connect(mounts, &ui::MountsListView::settingsRequested, this, [mounts] { ui::openSettingsWindow(mounts); });
        view = mounts;
    } else {
        view = new ui::OnboardingFlowView(coordinator_, this);
    }
    // content_ is already updated here and the signal follows the swap, so a listener finds both
    // the new value and the new view.
    setCentralWidget(view);  // deletes the previous content
    emit contentChanged(content);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window object alive, so it can be shown again later.
    if (hideOnClose_) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

}  // namespace qm::app
