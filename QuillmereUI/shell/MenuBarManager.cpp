/*
 * Drives the panel icon, its menu, the mounts popover and the Activity panel from one stored list
 * of mounts. updateMountsForPopover() replaces that list, recolours the icon and swaps the mount
 * rows of the attached menu; the menu and the popover read the list again when they open. setup()
 * creates the icon, menu and popover, and until it has run the update calls leave only the stored
 * list behind. Pausing works on a separate list of mount UUIDs and runs on a worker.
 */
#include "QuillmereUI/shell/MenuBarManager.hpp"

#include "Platform/TaskPool.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereUI/mounts/MountsPopoverView.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/shell/StatusItem.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/mounts/SyncQueueView.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// Menu titles take "&" as the mnemonic mark; a name from outside keeps its "&".
QString menuTitle(const std::string& text) { return QString::fromStdString(text).replace('&', "&&"); }

}  // namespace

// The instance is never deleted, so none of its widgets is destroyed during static destruction,
// after the QApplication has gone.
MenuBarManager& MenuBarManager::shared() {
    static auto* instance = new MenuBarManager;
    return *instance;
}

// Defined here because the header only forward-declares StatusItem, and unique_ptr needs the
// complete type to delete it.
MenuBarManager::~MenuBarManager() = default;

void MenuBarManager::setup(std::unique_ptr<StatusItem> item) {
    teardown();
    statusItem_ = item ? std::move(item) : std::make_unique<SystemStatusItem>();
    symbol_ = kConnectedSymbol;
    statusItem_->setIcon(symbolIcon(symbol_, QMDesign::accent()), QStringLiteral("Quillmere"));
    connect(statusItem_.get(), &StatusItem::clicked, this, [this] { togglePopover(); });
    // The host shows the attached menu itself; it is built anew each time it opens.
    menu_ = std::make_unique<QMenu>();
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { buildMenu(menu_.get(), currentMounts_); });
    // Filled once now as well, so the menu has its heading and rows before its first aboutToShow.
    buildMenu(menu_.get(), currentMounts_);
    statusItem_->setMenu(menu_.get());
    updateStatusIcon(currentMounts_);

    auto* pop = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    pop->setObjectName(QStringLiteral("MountsPopover"));
    pop->resize(320, 400);
    new QVBoxLayout(pop);
    pop->layout()->setContentsMargins(0, 0, 0, 0);
    popover_ = pop;
    statusItem_->show();
}

void MenuBarManager::teardown() {
    if (statusItem_) {
        statusItem_->hide();
        // The item was given a bare pointer to the menu, so it is detached before menu_ is freed.
        // The stored mounts and the pause state survive for a later setup().
        statusItem_->setMenu(nullptr);
    }
    statusItem_.reset();
    menu_.reset();
    if (popover_) popover_->deleteLater();
    popover_ = nullptr;
    symbol_.clear();
}

void MenuBarManager::updateMountsForPopover(std::vector<Mount> mounts) {
    currentMounts_ = std::move(mounts);
    updateStatusIcon(currentMounts_);
    updateMounts(currentMounts_);
}

void MenuBarManager::updateStatusIcon(const std::vector<Mount>& mounts) {
    if (!statusItem_) return;
    // An empty list counts as nothing enabled and gives the grey warning symbol.
    const bool anyEnabled = std::any_of(mounts.begin(), mounts.end(), [](const Mount& m) { return m.isEnabled; });
    symbol_ = anyEnabled ? kConnectedSymbol : kWarningSymbol;
    statusItem_->setIcon(symbolIcon(symbol_, anyEnabled ? QMDesign::accent() : QMDesign::gray()),
                         QStringLiteral("Quillmere"));
}

QMenu* MenuBarManager::attachedMenu() const { return statusItem_ ? statusItem_->menu() : nullptr; }

void MenuBarManager::updateMounts(const std::vector<Mount>& mounts) {
    QMenu* menu = attachedMenu();
    if (!menu) return;
    // The old rows sit directly after the heading, so removing index 1 once per row takes out just
    // them: with two rows, the second moves to index 1 when the first goes. The size check spares
    // the heading. removeAction() only detaches, hence the deleteLater().
    for (int i = 0; i < mountMenuItemCount_; ++i) {
        auto actions = menu->actions();
        if (actions.size() > 1) {
            menu->removeAction(actions[1]);
            actions[1]->deleteLater();
        }
    }
    addMountItems(menu, mounts, 1);
}

void MenuBarManager::buildMenu(QMenu* menu, const std::vector<Mount>& mounts) {
    menu->clear();
    menu->addAction(tr("Mounts"))->setEnabled(false);
    mountMenuItemCount_ = 0;
    addMountItems(menu, mounts, 1);
    menu->addSeparator();
    auto* pause = menu->addAction(allPaused_ ? tr("Resume All") : tr("Pause All"));
    pause->setData(kPauseItemTag);
    connect(pause, &QAction::triggered, this, [this, pause] { togglePauseAll(pause); });
    connect(menu->addAction(tr("Activity…")), &QAction::triggered, this, [this] { openActivity(); });
    connect(menu->addAction(tr("Open Quillmere")), &QAction::triggered, this, [this] { openApp(); });
    menu->addSeparator();
    auto* quit = menu->addAction(tr("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] { quitApp(); });
}

void MenuBarManager::addMountItems(QMenu* menu, const std::vector<Mount>& mounts, int afterIndex) {
    mountMenuItemCount_ = static_cast<int>(mounts.size());
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const auto& m = mounts[i];
        // The dot's colour rides on the item's icon: menus of the panel show no coloured text.
        auto* item = new QAction(dotIcon(m.isEnabled ? QMDesign::green() : QMDesign::gray()),
                                 QStringLiteral("● ") + menuTitle(m.displayName), menu);
        item->setEnabled(false);
        // Read again for each row because every insertion shifts the list. With a separator after
        // the heading, the first mount goes in before index 1 and the second before index 2, which
        // is the separator again, so the order is kept. While the menu holds just the heading,
        // index 1 is past the end and the null makes insertAction() append.
        auto actions = menu->actions();
        const int at = afterIndex + static_cast<int>(i);
        menu->insertAction(at < actions.size() ? actions[at] : nullptr, item);
    }
}

void MenuBarManager::togglePopover() {
    if (!popover_) return;
    if (popover_->isVisible()) {
        popover_->close();
        return;
    }
    auto* layout = popover_->layout();
    // takeAt() hands over the layout item but not its widget, so both are disposed of here before
    // a view is made from the mounts stored now.
    while (auto* item = layout->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    auto* view = new MountsPopoverView(currentMounts_, popover_);
    view->openApp = [this] { openApp(); };
    view->quitApp = [this] { quitApp(); };
    layout->addWidget(view);
    // At the item when the host says where it is, else at the pointer; kept on the screen.
    const QRect at = statusItem_ ? statusItem_->geometry() : QRect();
    // 160 is half the popover's width of 320, which centres it on the item; 4 is the gap below it.
    QPoint pos = at.isValid() ? QPoint(at.center().x() - 160, at.bottom() + 4) : QCursor::pos() - QPoint(160, 0);
    if (auto* screen = QGuiApplication::screenAt(at.isValid() ? at.center() : QCursor::pos())) {
        const QRect avail = screen->availableGeometry();
        // Flips above the item when the height of 400 does not fit below. An item with its top at
        // 1050 gives y = 646, so the popover ends 4 above it.
        if (pos.y() + 400 > avail.bottom()) pos.setY((at.isValid() ? at.top() : QCursor::pos().y()) - 404);
        // std::max keeps the upper bound from falling below the lower one, which std::clamp does
        // not allow; on a screen narrower than the popover the left edge wins.
        pos.setX(std::clamp(pos.x(), avail.left(), std::max(avail.left(), avail.right() - 320)));
        pos.setY(std::clamp(pos.y(), avail.top(), std::max(avail.top(), avail.bottom() - 400)));
    }
    popover_->move(pos);
    popover_->show();
}

void MenuBarManager::togglePauseAll(QAction* sender) {
    const bool wasPaused = allPaused_;
    // The worker gets copies, so a UUID list or hook replaced meanwhile does not touch the running
    // pass.
    const auto uuids = activeMountUUIDs_;
    auto apply = setMountPaused ? setMountPaused : [](const std::string& uuid, bool pause) {
        if (pause) {
            SyncEngine::shared().pauseMount(uuid);
        } else {
            SyncEngine::shared().resumeMount(uuid);
        }
    };
    runInBackground(
        this,
        [uuids, wasPaused, apply] {
            for (const auto& u : uuids) apply(u, !wasPaused);
        },
        [this] { emit pauseAllFinished(); });
    // Flips without waiting for the worker, so the label and the next buildMenu() already show the
    // new state; pauseAllFinished() tells when the pass is through.
    allPaused_ = !wasPaused;
    if (sender) sender->setText(allPaused_ ? tr("Resume All") : tr("Pause All"));
}

void MenuBarManager::openActivity() {
    // WA_DeleteOnClose destroys a closed panel and the QPointer then turns null, so the next call
    // builds a new one; a live panel is only brought forward.
    if (activityPanel_) {
        activityPanel_->show();
        activityPanel_->raise();
        activityPanel_->activateWindow();
        return;
    }
    auto* panel = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setObjectName(QStringLiteral("ActivityPanel"));
    panel->setWindowTitle(tr("Activity"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SyncQueueView(panel));
    panel->resize(400, 360);
    if (auto* screen = QGuiApplication::primaryScreen()) {
        panel->move(screen->availableGeometry().center() - QPoint(200, 180));
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
    activityPanel_ = panel;
}

void MenuBarManager::openApp() {
    if (showMainWindow) showMainWindow();
}

std::unique_ptr<QMessageBox> MenuBarManager::quitConfirmation() {
    auto box = std::make_unique<QMessageBox>();
    box->setText(tr("Quit Quillmere?"));
    box->setInformativeText(tr("Mounted folders stay available after Quillmere quits."));
    // The object name identifies the button to quitApp(), since its text changes with the
    // translation.
    box->addButton(tr("Quit"), QMessageBox::AcceptRole)->setObjectName(QStringLiteral("quit"));
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    return box;
}

void MenuBarManager::quitApp() {
    // With no mount enabled the question is skipped and the application ends at once.
    const bool anyEnabled =
        std::any_of(currentMounts_.begin(), currentMounts_.end(), [](const Mount& m) { return m.isEnabled; });
    if (anyEnabled) {
        bool go = false;
        if (confirmQuit) {
            go = confirmQuit();
        } else {
            auto box = quitConfirmation();
            box->exec();
            go = box->clickedButton() && box->clickedButton()->objectName() == QLatin1String("quit");
        }
        if (!go) return;
    }
    if (terminate) {
        terminate();
    } else {
        QApplication::quit();
    }
}

}  // namespace qm::ui
