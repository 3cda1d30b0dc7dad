/*
 * Loads the stored mounts in the background and shows them as rows. reload starts the read, and
 * showMounts replaces the rows, passes the same list to the menu bar manager and emits loaded. The
 * view also turns the profile panel flags into signals for whoever opens those panels.
 */
#include "QuillmereUI/MountsListView.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/MenuBarManager.hpp"
#include "QuillmereUI/ProfilePanelCoordinator.hpp"
#include "QuillmereUI/QMDesign.hpp"
#include "QuillmereUI/QMMountRow.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qm::ui {

MountsListView::MountsListView(QWidget* parent) : QWidget(parent), list_(new QVBoxLayout), empty_(nullptr) {
    setObjectName(QStringLiteral("MountsListView"));
    setMinimumSize(800, 500);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(tr("Mounts"), this);
    title->setFont(QMDesign::Typography::title3());
    layout->addWidget(title);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* contentLayout = new QVBoxLayout(content);
    list_->setSpacing(static_cast<int>(QMDesign::Spacing::sm));
    contentLayout->addLayout(list_);
    empty_ = new QLabel(tr("No mounts configured"), content);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    contentLayout->addWidget(empty_, 0, Qt::AlignHCenter);
    contentLayout->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll);

    // The menu commands raise these flags; the panels are served here and the flags lowered.
    auto& panels = ProfilePanelCoordinator::shared();
    // A change to false is ignored, which keeps lowering the flag below from asking for the panel
    // again. The flag goes down before the signal, so it is already clear while receivers run.
    connect(&panels, &ProfilePanelCoordinator::showExportPanelChanged, this, [this](bool show) {
        if (!show) return;
        ProfilePanelCoordinator::shared().setShowExportPanel(false);
        emit exportProfilesRequested();
    });
    connect(&panels, &ProfilePanelCoordinator::showImportPanelChanged, this, [this](bool show) {
        if (!show) return;
        ProfilePanelCoordinator::shared().setShowImportPanel(false);
        emit importProfilesRequested();
    });
    reload();
}

// Overlapping reloads are allowed: each takes a new ticket, and a result whose ticket is no longer
// current is dropped.
void MountsListView::reload() {
    const unsigned ticket = loads_.begin();
    // Shared by success and failure. A failed read passes an empty list, so the view shows "No
    // mounts configured" and loaded is still emitted.
    auto apply = [this, ticket](std::vector<Mount> mounts) {
        if (loads_.isCurrent(ticket)) showMounts(std::move(mounts));
    };
    runInBackground(
        this,
        [] {
            MountStore::shared().open();
            return MountStore::shared().all();
        },
        apply, [apply](std::exception_ptr) { apply({}); });
}

std::vector<QMMountRow*> MountsListView::rows() const {
    std::vector<QMMountRow*> out;
    for (int i = 0; i < list_->count(); ++i) {
        if (auto* row = qobject_cast<QMMountRow*>(list_->itemAt(i)->widget())) out.push_back(row);
    }
    return out;
}

void MountsListView::showMounts(std::vector<Mount> mounts) {
    mounts_ = std::move(mounts);
    while (auto* item = list_->takeAt(0)) {
        // Rows leave the layout now but are destroyed later, from the event loop, so a row still
        // handling an event is not deleted beneath it.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    for (const auto& m : mounts_) {
        // The callback lets a row ask for a full reload, which replaces every row, including the
        // one that asked.
        list_->addWidget(new QMMountRow(m, QMMountRow::Size::full, {}, [this] { reload(); }, this));
    }
    empty_->setVisible(mounts_.empty());

    // The manager is told even when the list is empty, so its mounts match what is shown here.
    std::vector<std::string> uuids;
    for (const auto& m : mounts_) uuids.push_back(m.uuid.uuidString());
    MenuBarManager::shared().setActiveMountUUIDs(std::move(uuids));
    MenuBarManager::shared().updateMountsForPopover(mounts_);
    emit loaded();
}

}  // namespace qm::ui
