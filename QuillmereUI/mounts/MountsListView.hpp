#pragma once
// The mounts window: a sidebar of the stored mounts (or an invitation to add one) with the mount count
// and Pause All / Resume All, and beside it the selected mount's page. It adds mounts through the
// wizard in a sheet, edits them in the settings sheet, and serves the profile export and import panels
// that the menu commands ask for. Every load opens the mount store, reads all mounts and announces them
// (the application hands them on to the panel item's manager).

#include "QuillmereCore/Mount.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/UIThread.hpp"
#include "QuillmereUI/mounts/MountsListModel.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <vector>

class QFileDialog;
class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace qm::ui {

class MountDetailView;
class OnboardingCoordinator;
class QMMountRow;

class MountsListView : public QWidget {
    Q_OBJECT
public:
    explicit MountsListView(QWidget* parent = nullptr);
    // Over another step machine than the process-wide one (tests).
    MountsListView(OnboardingCoordinator& coordinator, QWidget* parent = nullptr);

    // Opens the store, reads the mounts and shows them; of loads that end out of order, one is applied
    // only when no load started after it was applied already.
    void reload();
    const std::vector<Mount>& mounts() const { return model_.mounts(); }
    const MountsListModel& model() const { return model_; }
    // The rows built so far (rows are built as they scroll into view).
    std::vector<QMMountRow*> rows() const;

    std::optional<UUID> selectedMountID() const { return model_.selectedMountID(); }
    void selectMount(const UUID& uuid);
    // The selected mount's page, or null while the placeholder shows.
    MountDetailView* detailView() const;

    // Pause All / Resume All; the label follows the sync engine after each load.
    bool allPaused() const { return model_.allPaused(); }
    void togglePauseAll();

    void openAddMount();
    QDialog* addSheet() const { return addSheet_; }
    // Opens the settings sheet of the mount.
    void editMount(const Mount& mount);
    QDialog* settingsSheet() const { return settingsSheet_; }

    // What the profile panels do with the chosen file. Both run on a worker.
    void exportProfiles(const std::filesystem::path& path);
    void importProfile(const std::filesystem::path& path);

signals:
    // After each applied load; mounts() holds what it read.
    void loaded();
    // The sidebar's settings button: the application's settings window is wanted.
    void settingsRequested();
    void pauseAllFinished();
    void exportFinished(bool written);
    // The import ended: `stored` mounts were added (-1: the file was not a readable profile).
    void importFinished(int stored);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Each time the window is shown again (from the panel item, say) the list is read afresh.
    void showEvent(QShowEvent* event) override;

private:
    void build();
    void apply(std::vector<Mount> mounts);
    void materializeVisibleRows();
    void showDetail();
    void refreshBottomBar();
    // The export (save) or import (open) panel for profile files.
    QFileDialog* openProfilePanel(bool exporting);
    void addSheetClosed(bool reload);

    OnboardingCoordinator& coordinator_;
    MountsListModel model_;
    LoadTickets loads_;

    QListWidget* list_ = nullptr;
    QStackedWidget* sidebar_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* pauseAll_ = nullptr;
    QStackedWidget* detailPane_ = nullptr;
    MountDetailView* detail_ = nullptr;
    QPointer<QDialog> addSheet_;
    QPointer<QDialog> settingsSheet_;
    bool addSheetReloads_ = false;
    bool shownBefore_ = false;
    // The next load puts the keyboard focus on the list (first load, and after the add sheet).
    bool focusListAfterLoad_ = true;
    // A load asked for the focus before the view was shown.
    bool focusListOnShow_ = false;
    void focusList();
};

}  // namespace qm::ui
