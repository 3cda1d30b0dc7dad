// The mounts window in its states, the mount page's tabs and sheets, the popover with activity, the
// sync queue window in its states and the profile panels.

#include "Quillmere/screenshots/Screenshots.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/mounts/MountsPopoverView.hpp"
#include "QuillmereUI/mounts/ProfilePanelCoordinator.hpp"
#include "QuillmereUI/mounts/SyncQueueView.hpp"

#include <QDialog>
#include <QFileDialog>

namespace qm::shots {

namespace {

ui::MountsListView* mountsWindow(Context& c) {
    auto* view = new ui::MountsListView;
    view->resize(900, 560);
    view->show();
    // Equal counts alone would not do: with an empty store 0 == 0 holds at once, before a row
    // exists. The second condition asks for at least one row, so the mounts-empty scene builds its
    // window itself and waits for something else.
    c.waitUntil([view] { return view->mounts().size() == MountStore::shared().all().size() && !view->rows().empty(); });
    return view;
}

// The mount is selected before detailView is asked for its page. Only the sync tab gets a further
// wait, for its statistics; the other tabs are returned right after selection. at() throws if the
// context has no mount at that index.
QWidget* pageOn(Context& c, ui::MountDetailView::Tab tab, std::size_t mount = 1) {
    auto* view = mountsWindow(c);
    view->selectMount(c.mounts.at(mount).uuid);
    auto* page = view->detailView();
    page->selectTab(tab);
    if (tab == ui::MountDetailView::sync) {
        bool loaded = false;
        QObject::connect(page, &ui::MountDetailView::syncStatsLoaded, [&loaded] { loaded = true; });
        c.waitUntil([&loaded] { return loaded; });
    }
    return view;
}

// Three operations due, one waiting, and two given up on.
void fillQueue() {
    auto& queue = SyncQueue::shared();
    queue.open();
    for (const char* item : {"Team Share/Reports/2026-Q1.xlsx", "Photos & Scans/IMG_0042.jpg", "notes.md"}) {
        queue.enqueue(item, SyncQueue::SyncOpType::upload, {});
    }
    queue.enqueue("Build Server/artifacts/very/long/path/to/a/build/output/quillmere-nightly-x86_64.tar.zst",
                  SyncQueue::SyncOpType::move, {});
    queue.enqueue("Archive/2019", SyncQueue::SyncOpType::deleteItem, {});
    // Five operations are queued by now. The loop skips the three uploads and fails the move and
    // the deletion kMaxFailures times each, so three uploads stay untouched and two operations end
    // up given up on.
    for (const auto& op : queue.dueOps(-1)) {
        if (op.opType == "upload") continue;
        for (int i = 0; i < SyncQueue::kMaxFailures; ++i) {
            queue.markFailed(*op.id, "The server refused the operation: permission denied (403). The folder is "
                                     "read-only for this account.");
        }
    }
}

// Opening the queue is left to the caller. The empty, queued and dead-letter scenes open it first;
// queueUnavailable does not, and that is the whole difference it shows.
QWidget* queueWindow(Context& c) {
    auto* view = new ui::SyncQueueView;
    view->resize(400, 360);
    bool loaded = false;
    QObject::connect(view, &ui::SyncQueueView::loaded, [&loaded] { loaded = true; });
    view->show();
    c.waitUntil([&loaded] { return loaded; });
    return view;
}

// The window comes first because the dialog is searched among its children. Setting the flag on
// the shared coordinator brings the dialog up, and the lookup follows with no wait, so the dialog
// has to exist by the time the setter returns. If none is found, the result is null.
QWidget* panel(Context& c, bool exporting) {
    auto* view = mountsWindow(c);
    auto& flags = ui::ProfilePanelCoordinator::shared();
    if (exporting) {
        flags.setShowExportPanel(true);
    } else {
        flags.setShowImportPanel(true);
    }
    auto* dialog = view->findChild<QFileDialog*>(exporting ? "exportPanel" : "importPanel");
    if (dialog) dialog->resize(720, 460);
    return dialog;
}

const Scene empty("mounts-empty", [](Context& c) -> QWidget* {
    // The deletions come before the window is built, so its first load finds an empty store.
    // c.mounts keeps its own copies.
    for (const auto& m : c.mounts) MountStore::shared().deleteMount(m.uuid);
    auto* view = new ui::MountsListView;
    view->resize(900, 560);
    view->show();
    c.waitUntil([view] { return view->findChild<QWidget*>("EmptySidebarStateView")->isVisible(); });
    return view;
});
const Scene overview("mounts-page-overview", [](Context& c) { return pageOn(c, ui::MountDetailView::overview); });
const Scene tailscale("mounts-page-tailscale", [](Context& c) { return pageOn(c, ui::MountDetailView::overview, 2); });
const Scene sync("mounts-page-sync", [](Context& c) {
    // Filled before the page is built, so the statistics the page loads can take these operations
    // in.
    fillQueue();
    return pageOn(c, ui::MountDetailView::sync);
});
const Scene files("mounts-page-files", [](Context& c) { return pageOn(c, ui::MountDetailView::files); });
const Scene addSheet("mounts-add-sheet", [](Context& c) -> QWidget* {
    auto* view = mountsWindow(c);
    view->openAddMount();
    return view->addSheet();
});
const Scene exportPanel("profiles-export-panel", [](Context& c) { return panel(c, true); });
const Scene importPanel("profiles-import-panel", [](Context& c) { return panel(c, false); });

const Scene popoverActivity("popover-with-activity", [](Context& c) -> QWidget* {
    auto& audit = AuditLog::shared();
    audit.open();
    // One event for each of three mounts, so the context needs at least three. They are logged
    // before the popover is built so that its load finds them, and the size is adjusted last
    // because the events arrive only with that load.
    audit.log(AuditLog::AuditEventType::mountAdded, c.mounts.at(0).uuid.uuidString(), {});
    audit.log(AuditLog::AuditEventType::conflictDetected, c.mounts.at(1).uuid.uuidString(), {});
    audit.log(AuditLog::AuditEventType::authFailure, c.mounts.at(2).uuid.uuidString(), {});
    auto* view = new ui::MountsPopoverView(c.mounts);
    bool loaded = false;
    QObject::connect(view, &ui::MountsPopoverView::eventsLoaded, [&loaded] { loaded = true; });
    view->show();
    c.waitUntil([&loaded] { return loaded; });
    view->adjustSize();
    return view;
});

const Scene queueEmpty("queue-empty", [](Context& c) {
    SyncQueue::shared().open();
    return queueWindow(c);
});
const Scene queueQueued("queue-queued", [](Context& c) {
    auto& queue = SyncQueue::shared();
    queue.open();
    for (const char* item : {"a.txt", "b.txt", "c.txt"}) queue.enqueue(item, SyncQueue::SyncOpType::upload, {});
    return queueWindow(c);
});
const Scene queueDead("queue-dead-letters", [](Context& c) {
    fillQueue();
    return queueWindow(c);
});
const Scene queueUnavailable("queue-unavailable", [](Context& c) { return queueWindow(c); });

}  // namespace

}  // namespace qm::shots
