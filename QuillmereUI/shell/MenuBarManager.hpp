#pragma once
// The application's item in the panel: an icon telling whether any mount is enabled, a menu (the
// mounts with their state, Pause All / Resume All, Activity, opening the main window, Quit), a popover
// with the mounts on a primary click and the floating Activity panel.
//
// GUI thread only. The mounts window hands every list it loads to setActiveMountUUIDs() and
// updateMountsForPopover(); without an installed item those only store the lists.

#include "QuillmereCore/Mount.hpp"

#include <QMenu>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QWidget;

namespace qm::ui {

class StatusItem;

class MenuBarManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kConnectedSymbol = "externaldrive.connected.to.line.below.fill";
    static constexpr const char* kWarningSymbol = "externaldrive.trianglebadge.exclamationmark.fill";
    static constexpr int kPauseItemTag = 100;

    static MenuBarManager& shared();
    MenuBarManager() = default;
    ~MenuBarManager() override;

    // Installs the item (the given one, else the system's) and creates the popover.
    void setup(std::unique_ptr<StatusItem> item = nullptr);
    void teardown();
    bool isInstalled() const { return statusItem_ != nullptr; }
    StatusItem* statusItem() const { return statusItem_.get(); }

    void setActiveMountUUIDs(std::vector<std::string> uuids) { activeMountUUIDs_ = std::move(uuids); }
    const std::vector<std::string>& activeMountUUIDs() const { return activeMountUUIDs_; }
    // Stores the mounts, then refreshes the icon and the menu's mount items.
    void updateMountsForPopover(std::vector<Mount> mounts);
    const std::vector<Mount>& currentMounts() const { return currentMounts_; }
    void updateStatusIcon(const std::vector<Mount>& mounts);
    void updateMounts(const std::vector<Mount>& mounts);

    // The symbol the icon shows now (empty while not installed).
    const std::string& currentSymbol() const { return symbol_; }
    int mountMenuItemCount() const { return mountMenuItemCount_; }
    bool allPaused() const { return allPaused_; }

    // Fills `menu` anew: "Mounts", the mount items, separator, Pause/Resume All, "Activity…",
    // "Open Quillmere", separator, "Quit".
    void buildMenu(QMenu* menu, const std::vector<Mount>& mounts);

    // Actions of the item, its menu and its popover.
    void togglePopover();
    QWidget* popover() const { return popover_; }
    void togglePauseAll(QAction* sender = nullptr);
    void openActivity();
    QWidget* activityPanel() const { return activityPanel_; }
    void openApp();
    void quitApp();
    // The question "Quit" asks while a mount is enabled: "Quit" first, "Cancel" second. The mounted
    // folders are served by processes of their own, which go on after the application ends.
    static std::unique_ptr<QMessageBox> quitConfirmation();

    // Hooks the application sets (tests set their own): showing the main window, asking before a quit
    // while mounts are enabled, ending the application, pausing or resuming one mount (blocking, run
    // on a worker).
    std::function<void()> showMainWindow;
    std::function<bool()> confirmQuit;
    std::function<void()> terminate;
    std::function<void(const std::string& uuid, bool pause)> setMountPaused;

signals:
    // The Pause All task went through every mount (tests).
    void pauseAllFinished();

private:
    void addMountItems(QMenu* menu, const std::vector<Mount>& mounts, int afterIndex);
    QMenu* attachedMenu() const;

    std::unique_ptr<StatusItem> statusItem_;
    std::unique_ptr<QMenu> menu_;
    int mountMenuItemCount_ = 0;
    std::vector<std::string> activeMountUUIDs_;
    QPointer<QWidget> activityPanel_;
    std::vector<Mount> currentMounts_;
    QPointer<QWidget> popover_;
    bool allPaused_ = false;
    std::string symbol_;
};

}  // namespace qm::ui
