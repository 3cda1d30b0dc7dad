// The mount settings sheet on each tab and with its sheets and alerts, the bandwidth schedule editor
// with windows and its add sheet, the activity feed and the live bandwidth graph, alone and in the
// mount page.

#include "Platform/Defaults.hpp"
#include "Quillmere/screenshots/Screenshots.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/BandwidthGate.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereUI/settings/ActivityFeedView.hpp"
#include "QuillmereUI/settings/BandwidthGraphView.hpp"
#include "QuillmereUI/settings/BandwidthScheduleView.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"
#include "QuillmereUI/settings/MountSettingsView.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace qm::shots {

namespace {

// Saves the schedule as the bytes of its JSON text, in the suite named by BandwidthGate and under
// a key ending in the mount's uuid. It must run before sheetOn, which waits for the sheet's values
// to load and does not ask for them again. The bandwidth-empty scene shows the tab without this
// step.
void storeSchedule(const Mount& m) {
    BandwidthSchedule s = BandwidthSchedule::unlimited();
    s.windows = {ui::BandwidthWindowText::nightly(),
                 {{"sat", "sun"}, std::nullopt, std::nullopt, 0, 8192},
                 ui::BandwidthWindowText::everyDay(9, 17, 1024)};
    s.meteredPause = true;
    const std::string json = nlohmann::json(s).dump();
    platform::Defaults::suite(BandwidthGate::appGroupSuite)
        ->setData("bandwidthSchedule_" + m.uuid.uuidString(), {json.begin(), json.end()});
}

// The sheet in its window-modal dialog over a parent window, on the given tab, its values loaded.
QWidget* sheetOn(Context& c, int tag, std::size_t mount = 2,
                 ui::MountSettingsServices services = ui::MountSettingsServices::standard(),
                 const std::function<void(ui::MountSettingsView&)>& then = {}) {
    auto* owner = new QWidget;
    owner->resize(900, 560);
    owner->show();
    auto* view = new ui::MountSettingsView(c.mounts.at(mount), nullptr, std::move(services));
    bool loaded = false;
    QObject::connect(view, &ui::MountSettingsView::loaded, [&loaded] { loaded = true; });
    auto* dialog = ui::makeSheet(owner, view, QSize(520, 480), QStringLiteral("settingsSheet"));
    // open() returns at once, where exec() would run its own loop and keep the wait below from
    // being reached until the dialog closed.
    dialog->open();
    c.waitUntil([&loaded] { return loaded; });
    view->selectTab(tag);
    if (then) then(*view);
    return dialog;
}

const Scene general("mount-settings-general", [](Context& c) { return sheetOn(c, ui::MountSettingsView::general); });
const Scene syncTab("mount-settings-sync", [](Context& c) { return sheetOn(c, ui::MountSettingsView::sync); });
const Scene bandwidthEmpty("mount-settings-bandwidth-empty",
                           [](Context& c) { return sheetOn(c, ui::MountSettingsView::bandwidth); });
const Scene bandwidth("mount-settings-bandwidth", [](Context& c) {
    // The index has to match sheetOn's default of 2, because the key holds the mount's uuid and
    // another mount's schedule would not be found.
    storeSchedule(c.mounts.at(2));
    return sheetOn(c, ui::MountSettingsView::bandwidth);
});
const Scene addWindow("mount-settings-bandwidth-add-window", [](Context& c) -> QWidget* {
    auto* dialog = sheetOn(c, ui::MountSettingsView::bandwidth);
    auto* editor = dialog->findChild<ui::BandwidthScheduleView*>();
    editor->openAddSheet();
    return editor->addSheet();
});
const Scene credentials("mount-settings-credentials",
                        [](Context& c) { return sheetOn(c, ui::MountSettingsView::credentials); });
const Scene credentialsWebDAV("mount-settings-credentials-webdav",
                              [](Context& c) { return sheetOn(c, ui::MountSettingsView::credentials, 1); });
const Scene advanced("mount-settings-advanced", [](Context& c) { return sheetOn(c, ui::MountSettingsView::advanced); });
const Scene advancedTLS("mount-settings-advanced-self-signed", [](Context& c) {
    return sheetOn(c, ui::MountSettingsView::advanced, 1, ui::MountSettingsServices::standard(),
                   [](ui::MountSettingsView& v) {
                       // click() emits clicked() as well as changing the box, which setChecked()
                       // does not, so handlers bound to a click run too.
                       v.findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->click();
                   });
});

QWidget* revealed(Context& c, std::optional<std::string> secret, const char* alertName) {
    auto services = ui::MountSettingsServices::standard();
    // The outer optional always holds a value and the inner one carries the outcome. "correct
    // horse battery" leads to the reveal sheet; nullopt gives a filled outer optional with nothing
    // inside, which leads to the error alert.
    services.revealSecret = [secret](const Mount&) { return std::optional<std::optional<std::string>>(secret); };
    auto* dialog = sheetOn(c, ui::MountSettingsView::credentials, 2, services);
    auto* view = dialog->findChild<ui::MountSettingsView*>();
    bool done = false;
    QObject::connect(view, &ui::MountSettingsView::revealFinished, [&done] { done = true; });
    view->reveal();
    c.waitUntil([&done] { return done; });
    // A null alertName asks for the reveal sheet. Otherwise the alert is looked up by object name,
    // and the result is null if the view has no such child.
    if (alertName) return view->findChild<QMessageBox*>(QLatin1String(alertName));
    return view->revealSheet();
}

const Scene revealSheet("mount-settings-reveal-sheet",
                        [](Context& c) { return revealed(c, "correct horse battery", nullptr); });
const Scene revealError("mount-settings-reveal-error",
                        [](Context& c) { return revealed(c, std::nullopt, "revealErrorAlert"); });
const Scene saveFailed("mount-settings-save-failed", [](Context& c) -> QWidget* {
    // Static because the services hand out a reference to it, which must stay valid after the
    // scene has returned and while the dialog still exists.
    static MountStore unopened;  // never opened: the save fails
    auto services = ui::MountSettingsServices::standard();
    services.store = []() -> MountStore& { return unopened; };
    auto* dialog = sheetOn(c, ui::MountSettingsView::general, 2, services, [](ui::MountSettingsView& v) {
        // setChecked(true) leaves the box ticked whatever the mount's setting was, where click()
        // could untick it.
        v.findChild<QCheckBox*>(QStringLiteral("autoMount"))->setChecked(true);
    });
    auto* view = dialog->findChild<ui::MountSettingsView*>();
    bool failed = false;
    QObject::connect(view, &ui::MountSettingsView::saveFailed, [&failed] { failed = true; });
    view->save();
    c.waitUntil([&failed] { return failed; });
    return view->findChild<QMessageBox*>(QStringLiteral("saveFailedAlert"));
});

void fillAudit(const Mount& m) {
    // Opening the log comes before the three events, of which the conflict carries a path and the
    // failed sign-in a reason. The activity-feed scene counts on exactly three.
    auto& audit = AuditLog::shared();
    audit.open();
    audit.log(AuditLog::AuditEventType::mountAdded, m.uuid.uuidString(), {});
    audit.log(AuditLog::AuditEventType::conflictDetected, m.uuid.uuidString(),
              {{"path", "/Reports/2026-Q1 budget (final, reviewed by finance and the board).xlsx"}});
    audit.log(AuditLog::AuditEventType::authFailure, m.uuid.uuidString(), {{"reason", "password rejected"}});
}

void broadcastSome(const Mount& m) {
    // Four events with one shared time, of which only the upload has a size. They go out through
    // the shared broadcaster and are not written to the audit log here, so the view that should
    // show them has to exist already.
    auto& b = SyncEventBroadcaster::shared();
    const auto now = std::chrono::system_clock::now();
    const std::string uuid = m.uuid.uuidString();
    b.yield(SyncQueue::SyncEvent(uuid, "Reports/2026-Q1.xlsx", "upload", "success", 2'400'000, now));
    b.yield(SyncQueue::SyncEvent(uuid, "Old/Drafts", "delete", "success", 0, now));
    b.yield(SyncQueue::SyncEvent(uuid, "Photos/IMG_0042.jpg", "move", "success", 0, now));
    b.yield(SyncQueue::SyncEvent(uuid, "New Folder", "mkdir", "success", 0, now));
}

const Scene feed("activity-feed", [](Context& c) -> QWidget* {
    fillAudit(c.mounts.at(0));
    auto* view = new ui::ActivityFeedView(c.mounts.at(0).uuid.uuidString());
    view->resize(560, 420);
    bool loaded = false;
    QObject::connect(view, &ui::ActivityFeedView::historyLoaded, [&loaded] { loaded = true; });
    view->show();
    c.waitUntil([&loaded] { return loaded; });
    broadcastSome(c.mounts.at(0));
    // Three logged events from fillAudit and four live ones from broadcastSome make seven rows.
    // The first count covers the model, the second the rows built from it. If either helper gains
    // or loses an event, these figures must follow, or the wait runs to its time limit.
    c.waitUntil([view] { return view->model().liveEvents().size() == 4 && view->rows().size() == 7; });
    return view;
});
const Scene feedEmpty("activity-feed-empty", [](Context& c) -> QWidget* {
    auto* view = new ui::ActivityFeedView(c.mounts.at(0).uuid.uuidString());
    view->resize(560, 420);
    bool loaded = false;
    QObject::connect(view, &ui::ActivityFeedView::historyLoaded, [&loaded] { loaded = true; });
    view->show();
    c.waitUntil([&loaded] { return loaded; });
    return view;
});
const Scene graph("bandwidth-graph", [](Context& c) -> QWidget* {
    const Mount& m = c.mounts.at(0);
    auto* view = new ui::BandwidthGraphView(m.uuid.uuidString());
    view->resize(520, 140);
    view->show();
    // With the timer stopped, the tick() calls in the loop move the graph on, so 120 steps need
    // not take 120 seconds.
    view->ticker()->stop();  // a still picture
    auto& b = SyncEventBroadcaster::shared();
    const auto now = std::chrono::system_clock::now();
    for (int second = 0; second < 120; ++second) {
        // wave stays between 0 and 1 and the download uses its complement, so one rises as the
        // other falls. At step 0 it is 0.5, giving 220'000 bytes up and 135'000 down. The added
        // 20'000 and 10'000 keep both above zero at the bottom of the wave, which the wait below
        // needs.
        const double wave = 0.5 + 0.5 * std::sin(second / 9.0);
        b.yield(SyncQueue::SyncEvent(m.uuid.uuidString(), "f", "upload", "success",
                                     static_cast<std::int64_t>(400'000 * wave + 20'000), now));
        b.yield(SyncQueue::SyncEvent(m.uuid.uuidString(), "f", "download", "success",
                                     static_cast<std::int64_t>(250'000 * (1 - wave) + 10'000), now));
        // Both newest values must have arrived before tick() moves on, so that each pair of events
        // lands in its own step.
        c.waitUntil([view] { return view->model().upload().back() > 0 && view->model().download().back() > 0; });
        // No tick follows the last step, so the newest values stay in place: 120 pairs of events,
        // but 119 ticks.
        if (second < 119) view->tick();
    }
    return view;
});

QWidget* pageTab(Context& c, ui::MountDetailView::Tab tab) {
    // Logged before the window is built, so a feed on the page can find the events in its history.
    fillAudit(c.mounts.at(1));
    auto* view = new ui::MountsListView;
    view->resize(900, 560);
    view->show();
    c.waitUntil([view] { return !view->rows().empty(); });
    view->selectMount(c.mounts.at(1).uuid);
    view->detailView()->selectTab(tab);
    // Serves both tabs: if the page has a feed, this waits until its history is no longer loading;
    // if findChild gives null, it passes at once.
    c.waitUntil([view] {
        auto* feedView = view->findChild<ui::ActivityFeedView*>();
        return !feedView || !feedView->model().isLoadingHistory();
    });
    return view;
}

const Scene pageActivity("mounts-page-activity", [](Context& c) { return pageTab(c, ui::MountDetailView::activity); });
const Scene pageGraph("mounts-page-sync-graph", [](Context& c) { return pageTab(c, ui::MountDetailView::sync); });

}  // namespace

}  // namespace qm::shots
