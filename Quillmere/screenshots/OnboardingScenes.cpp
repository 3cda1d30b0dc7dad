// The onboarding flow's pages in their states, and the import sheet in its states.

#include "Platform/SQLite.hpp"
#include "Quillmere/screenshots/Screenshots.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/StorageRoot.hpp"
#include "QuillmereUI/onboarding/ImportWizardModel.hpp"
#include "QuillmereUI/onboarding/ImportWizardView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/onboarding/OnboardingFlowView.hpp"
#include "QuillmereUI/onboarding/PermissionsView.hpp"
#include "QuillmereUI/onboarding/TailscaleDetectView.hpp"
#include "QuillmereUI/onboarding/TryItView.hpp"

#include <QDir>
#include <QFile>

#include <condition_variable>
#include <mutex>

namespace qm::shots {

namespace {

using Step = ui::OnboardingCoordinator::OnboardingStep;

// A coordinator for one scene (the shown page outlives nothing else).
ui::OnboardingCoordinator& coordinatorAt(Step step) {
    // The coordinator is shared, so the step is set before the page is built. Calling this again
    // with another step also changes the coordinator that an earlier page was given.
    auto& c = ui::OnboardingCoordinator::shared();
    c.setCurrentStep(step);
    return c;
}

// The flow in the main window's size, on the given step.
QWidget* flowAt(Step step) {
    auto* flow = new ui::OnboardingFlowView(coordinatorAt(step));
    flow->resize(860, 540);
    flow->show();
    return flow;
}

// A wait that ends when released.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // The flag decides, not the notification: a wait that starts after release returns at once,
    // and a spurious wake-up goes back to sleep. Once opened, the gate stays open.
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

QWidget* permissions(Context& c, bool settled) {
    // While checking, the checks answer only once the page has gone.
    auto gate = std::make_shared<Gate>();
    // This check blocks, so it has to run off the event loop's thread or the scene would hang.
    // Each copy shares ownership of the gate with the destroyed handler below, which keeps the
    // mutex alive until the last blocked check has returned, even though the page is gone by then.
    auto held = [gate] {
        gate->wait();
        return false;
    };
    auto* page = new ui::PermissionsView(coordinatorAt(Step::permissions), nullptr,
                                         settled ? ui::PermissionChecks{[] { return true; }, [] { return false; }}
                                                 : ui::PermissionChecks{held, held});
    QObject::connect(page, &QObject::destroyed, [gate] { gate->release(); });
    page->resize(860, 500);
    bool finished = false;
    QObject::connect(page, &ui::PermissionsView::checksFinished, [&finished] { finished = true; });
    page->show();
    // The unsettled page is returned without a wait, since its checks cannot finish while it
    // exists.
    if (settled) c.waitUntil([&finished] { return finished; });
    return page;
}

// A Tailscale installation under the scene's home: a command-line tool running `body`.
std::shared_ptr<TailscaleDaemon> tailscale(const std::string& body) {
    // With an empty body no script is written. cliPaths then names a tool this function did not
    // create and isApplicationRunning answers false, which gives the not-running scene. Any other
    // body becomes a shell script at that path.
    const QString dir = QDir::home().filePath(QStringLiteral("tailscale-stand-in"));
    QDir().mkpath(dir);
    TailscaleDaemon::Environment env;
    env.cliPaths = {(dir + "/tailscale").toStdString()};
    env.isApplicationRunning = [](const std::string&) { return false; };
    // Longer than the two-second sleep in the detecting scene's script, so the time limit does not
    // cut that script off.
    env.commandTimeout = std::chrono::seconds(3);
    if (!body.empty()) {
        QFile tool(dir + "/tailscale");
        tool.open(QIODevice::WriteOnly);
        tool.write(("#!/bin/sh\n" + body + "\n").c_str());
        tool.close();
        // Closing the file has flushed the script; it still needs the execute bit before it can be
        // started by its path.
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return std::make_shared<TailscaleDaemon>(env);
}

QWidget* tailscalePage(Context& c, const std::string& tool, bool waitForResult) {
    auto* page = new ui::TailscaleDetectView(coordinatorAt(Step::tailscale), nullptr, tailscale(tool));
    page->resize(860, 540);
    page->show();
    if (waitForResult) c.waitUntil([page] { return !page->isLoading(); });
    return page;
}

// A shell here-document. The quoted 'JSON' keeps the shell from expanding anything in the text,
// and the closing JSON must stay alone at the start of its line; tailscale() adds the newline
// after it. Of the seven peers five are online, while media-pi and laptop are not.
const char* kSevenPeers = R"(cat <<'JSON'
{"Peer":{
 "a":{"HostName":"nas","TailscaleIPs":["100.64.0.2"],"Online":true},
 "b":{"HostName":"build-server","TailscaleIPs":["100.64.0.7"],"Online":true},
 "c":{"HostName":"media-pi","TailscaleIPs":["100.64.0.9"],"Online":false},
 "d":{"HostName":"office-mac","TailscaleIPs":["100.64.0.12"],"Online":true},
 "e":{"HostName":"backup","TailscaleIPs":["100.64.0.15"],"Online":true},
 "f":{"HostName":"laptop","TailscaleIPs":["100.64.0.21"],"Online":false},
 "g":{"HostName":"phone","TailscaleIPs":["100.64.0.30"],"Online":true}}}
JSON)";

// Optional fields are left out in places: Office NAS and Backups have no port, and Backups has no
// user either. The last name must stay "Refused", since the trigger in importFailed matches that
// text.
std::vector<QMImportCandidate> sampleCandidates() {
    return {{"Office NAS", "smb", "nas.office.lan", std::nullopt, "/projects", "alex"},
            {"Website", "sftp", "www.example.com", 2222, "/var/www", "deploy"},
            {"Team Drive", "webdav", "dav.example.com", 443, "/remote.php/dav", "alex"},
            {"Backups", "s3", "s3.eu-central-1.amazonaws.com", std::nullopt, "/backups", std::nullopt},
            {"Refused", "sftp", "old.example.com", 22, "/", "alex"}};
}

// The import sheet as the wizard shows it, over a model whose scans find `found`.
ui::ImportWizardView* importSheet(Context& c, std::vector<QMImportCandidate> found) {
    // The list is captured by value because the model keeps the scan function after this call has
    // returned.
    auto* model = new ui::ImportWizardModel(nullptr, nullptr, [found] { return found; });
    auto* view = new ui::ImportWizardView(nullptr, model);
    // With the view as parent, deleting the returned view deletes the model too.
    model->setParent(view);
    view->resize(520, 420);
    bool scanned = false;
    QObject::connect(model, &ui::ImportWizardModel::scanFinished, [&scanned] { scanned = true; });
    view->show();
    c.waitUntil([&scanned] { return scanned; });
    return view;
}

const Scene welcome("onboarding-welcome", [](Context&) { return flowAt(Step::welcome); });
const Scene flowTryIt("onboarding-flow-try-it", [](Context&) { return flowAt(Step::tryIt); });
const Scene flowWizard("onboarding-flow-wizard", [](Context&) { return flowAt(Step::mountWizard); });
const Scene checking("onboarding-permissions-checking", [](Context& c) { return permissions(c, false); });
const Scene settled("onboarding-permissions-settled", [](Context& c) { return permissions(c, true); });
// Returned without waiting for a result, so the page is seen in mid-detection as long as it is
// grabbed while the script still sleeps.
const Scene detecting("onboarding-tailscale-detecting",
                      [](Context& c) { return tailscalePage(c, "sleep 2; echo '{}'", false); });
const Scene peers("onboarding-tailscale-peers", [](Context& c) { return tailscalePage(c, kSevenPeers, true); });
const Scene notRunning("onboarding-tailscale-not-running", [](Context& c) { return tailscalePage(c, "", true); });
const Scene tryIt("onboarding-try-it", [](Context&) {
    auto* page = new ui::TryItView(coordinatorAt(Step::tryIt));
    page->resize(860, 500);
    page->show();
    return page;
});

const Scene importNone("import-none-found", [](Context& c) { return importSheet(c, {}); });
const Scene importList("import-list", [](Context& c) {
    auto* view = importSheet(c, sampleCandidates());
    view->model().toggle(0);
    view->model().toggle(2);
    return view;
});
const Scene importing("import-importing", [](Context& c) -> QWidget* {
    // Another writer holds the database: the import waits for it.
    MountStore::shared().open();
    auto* view = importSheet(c, sampleCandidates());
    // Taken once the sheet has finished its scan and before the import starts. The pointer lives
    // on the heap because the lock has to outlast this function; deleting it with the view closes
    // the connection, which rolls the open transaction back. No wait for importDone follows, as
    // the import is meant to be caught unfinished.
    auto* holder = new std::unique_ptr<sql::Database>(
        sql::Database::open(quillmereDatabaseDirectory() / "quillmere.db"));
    (*holder)->exec("BEGIN EXCLUSIVE;");
    QObject::connect(view, &QObject::destroyed, [holder] { delete holder; });
    view->model().selectAll();
    view->model().importSelected();
    return view;
});
const Scene importFailed("import-done-with-failure", [](Context& c) -> QWidget* {
    MountStore::shared().open();
    // CREATE TRIGGER needs the mounts table, hence the store is opened first. The trigger becomes
    // part of the database schema, so it stays in force after this short-lived connection closes.
    // It aborts an insert whose name is 'Refused'; the other four candidates do not meet its
    // condition.
    sql::Database::open(quillmereDatabaseDirectory() / "quillmere.db")
        ->exec("CREATE TRIGGER refuse BEFORE INSERT ON mounts WHEN NEW.displayName = 'Refused' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto* view = importSheet(c, sampleCandidates());
    view->model().selectAll();
    view->model().importSelected();
    c.waitUntil([view] { return view->model().importDone(); });
    return view;
});

}  // namespace

}  // namespace qm::shots
