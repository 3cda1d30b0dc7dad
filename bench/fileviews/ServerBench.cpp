// The file views against real servers (a loopback sshd and radosgw, started by run.sh):
// - a folder of 10,000 files: from the click on its row to all its rows in the browser, beside the
//   bare adapter paging through the same folder (goal: at most 1.2x), and the resident memory the
//   browser grew by (goal: under 16 MiB);
// - restoring a 256 MiB version of an S3 object: the process's peak memory growth (goal: under 32 MiB).
// Usage (inside the keyring session run.sh opens): fileviews_server_bench

#include "Platform/TempFile.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereUI/files/FileBrowserModel.hpp"
#include "QuillmereUI/files/FileBrowserView.hpp"
#include "QuillmereUI/files/VersionHistoryModel.hpp"
#include "support/ServerMounts.hpp"
#include "support/TestSupport.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QSignalSpy>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

using namespace qm;

namespace {

// A folder of this many files (QM_BENCH_FILES may set fewer for a quick run).
const int kFiles = [] {
    // Read once, before main runs. A value that isn't a number makes atoi return 0, which max
    // raises to 1, so the folder is never empty.
    const char* n = std::getenv("QM_BENCH_FILES");
    return n ? std::max(1, std::atoi(n)) : 10'000;
}();

// Reads one line of this process's status, in KiB. The field is matched at the start of the line
// and must include its colon, as in "VmRSS:"; stol skips the padding after it and stops at the
// unit. For "VmRSS:   20480 kB" the result is 20480. A missing field gives 0.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

// The count is the spy's total since it was attached, not the number of further signals, so a
// signal that came before the call still counts. Waiting in slices of 200 ms keeps the event loop
// running; false means the time ran out first.
bool waitFor(QSignalSpy& spy, int count, int seconds = 300) {
    QElapsedTimer clock;
    clock.start();
    while (spy.count() < count && clock.elapsed() < seconds * 1000) spy.wait(200);
    return spy.count() >= count;
}

// Puts kFiles empty files into `folder` through the adapter, several at a time.
void fill(const ui::AdapterSource& source, const Mount& mount, const QMPath& folder) {
    // One empty file serves as the source of every upload, so it has to outlive the workers; the
    // joins at the end see to that.
    platform::TemporaryFileGuard empty(platform::makeTemporaryFile());
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w) {
        workers.emplace_back([&] {
            // Each worker has its own adapter; the threads share just the counter, the source file
            // and the arguments.
            auto adapter = source(mount);
            // The atomic increment hands each index to one worker, so no name is uploaded twice,
            // though the order of the uploads varies.
            for (int i; (i = next++) < kFiles;) {
                char name[32];
                std::snprintf(name, sizeof name, "file-%05d.txt", i);
                adapter->upload(folder.appending(name), empty.path(), std::nullopt);
            }
        });
    }
    for (auto& w : workers) w.join();
}

// The baseline for the browser: the best of three full listings. The clock starts before the
// adapter is made, so its set-up counts too.
double bareListing(const ui::AdapterSource& source, const Mount& mount, const QMPath& folder) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        auto adapter = source(mount);
        std::size_t seen = 0;
        std::optional<QMCursor> cursor;
        do {
            auto page = adapter->enumerate(folder, cursor);
            seen += page.items.size();
            // The last page leaves the cursor empty, which ends the loop; so would a page that
            // promises more but carries no cursor.
            cursor = page.hasMore ? page.nextCursor : std::nullopt;
        } while (cursor);
        best = std::min(best, clock.nsecsElapsed() / 1e9);
        // A wrong count is reported but the time is still used, so a ratio printed after this
        // message means little.
        if (seen != kFiles) std::fprintf(stderr, "the adapter listed %zu files, not %d\n", seen, kFiles);
    }
    return best;
}

// The time starts huge so that the first round replaces it. The memory belongs to the fastest
// round; it is neither the smallest nor the largest growth of the three.
struct BrowserRun {
    double seconds = 1e9;
    long grewKiB = 0;
};

// From the click on the folder's row to its 10,000 rows in the list; best of three fresh browsers.
BrowserRun browser(const ui::AdapterSource& source, const Mount& mount, const QMPath& parent, const std::string& name) {
    BrowserRun best;
    for (int round = 0; round < 3; ++round) {
        ui::FileBrowserView view(mount, source);
        auto* model = view.model();
        // Attached before the path is set, so that no finished listing is missed.
        QSignalSpy finished(model, &ui::FileBrowserModel::listingFinished);
        view.resize(560, 440);
        view.show();
        model->setCurrentPath(parent);
        // A finished signal may belong to another listing, so the state is checked again after
        // each one; a timeout leaves the loop and the search below then reports the missing row.
        while (model->isLoading() || model->currentPath() != parent || model->items().empty()) {
            if (!waitFor(finished, finished.count() + 1)) break;
        }
        const auto& items = model->items();
        auto it = std::find_if(items.begin(), items.end(), [&](const QMItemMetadata& m) { return m.name == name; });
        if (it == items.end()) {
            std::fprintf(stderr, "no folder %s in the listing\n", name.c_str());
            return best;
        }
        // Pending work of the parent's listing is done here, before the memory and the clock are
        // read, so it isn't charged to the click.
        QApplication::processEvents();
        const long before = statusKiB("VmRSS:");
        const int seen = finished.count();
        QElapsedTimer clock;
        clock.start();
        model->activate(static_cast<int>(it - items.begin()));
        while (model->isLoading() || view.list()->model()->rowCount() < kFiles) {
            // Once the first signal after the click has arrived this returns at once, and the
            // events processed below bring in the remaining rows.
            if (!waitFor(finished, seen + 1)) break;
            QApplication::processEvents();
        }
        // Paints immediately instead of queueing an update, so the time includes drawing the
        // visible rows.
        view.list()->viewport()->repaint();
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (view.list()->model()->rowCount() != kFiles)
            std::fprintf(stderr, "the browser shows %d rows\n", view.list()->model()->rowCount());
        if (seconds < best.seconds) best = {seconds, statusKiB("VmRSS:") - before};
    }
    return best;
}

void enableVersioning(const std::string& bucket) {
    const auto env = test::serverEnv("s3");
    s3::S3Client owner(
        s3::ClientConfig{env.at("REGION"), env.at("ENDPOINT"), false, {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}});
    test::setBucketVersioning(owner, bucket, "Enabled");
}

// Writes whole blocks of 131,072 eight-byte numbers, 1 MiB each, so a size between two blocks is
// rounded up; 256 MiB takes 256 writes. The same seed gives the same contents. The stream closes
// on return, so the caller gets a complete file and has to remove it.
std::filesystem::path randomFile(std::int64_t bytes, unsigned seed) {
    auto path = platform::makeTemporaryFile();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::int64_t written = 0; written < bytes; written += static_cast<std::int64_t>(block.size() * 8)) {
        for (auto& v : block) v = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return path;
}

// Returns 1 when a step fails. Missing a goal doesn't change the result: the goals are just
// printed beside the figures.
int run() {
    const ui::AdapterSource source = ui::factoryAdapterSource();
    int status = 0;
    // Being set is enough: even "0" skips the browsing half.
    const bool browse = !std::getenv("QM_BENCH_RESTORE_ONLY");
    for (const std::string protocol : {"s3", "sftp"}) {
        if (!browse) break;
        auto server = test::serverMount(protocol);
        // The mount doesn't receive the secret here; it is filed under the mount's uuid before the
        // first adapter is made.
        if (!CredentialStore::setPassword(server.secret, server.mount.uuid)) {
            std::fprintf(stderr, "the keyring did not take the secret\n");
            return 1;
        }
        // The extra level gives the browser a parent listing with a row to click.
        const QMPath parent = server.rootPath.appending("browse");
        const QMPath many = parent.appending("many");
        std::fprintf(stderr, "%s: putting %d files on the server ...\n", protocol.c_str(), kFiles);
        if (protocol == "sftp") {
            // The folder is on this machine: made directly, it is the same folder the server lists.
            const std::filesystem::path local = test::serverEnv("sshd").at("ROOT") + std::string("/browse/many");
            std::filesystem::create_directories(local);
            for (int i = 0; i < kFiles; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "file-%05d.txt", i);
                std::ofstream(local / name).flush();
            }
        } else {
            fill(source, server.mount, many);
        }
        const double bare = bareListing(source, server.mount, many);
        const BrowserRun shown = browser(source, server.mount, parent, "many");
        std::printf(
            "%-5s %d-file folder: bare adapter paging %.3f s, click to rows shown %.3f s (%.2fx, goal <= 1.2x); "
            "resident memory grew %.1f MiB (goal < 16 MiB)\n",
            protocol.c_str(), kFiles, bare, shown.seconds, shown.seconds / bare, shown.grewKiB / 1024.0);
        // Shows the figures right away even when the output goes to a pipe, as the next step can
        // take long.
        std::fflush(stdout);
    }

    // Restore of a 256 MiB version.
    auto server = test::serverMount("s3");
    if (!CredentialStore::setPassword(server.secret, server.mount.uuid)) return 1;
    std::fprintf(stderr, "s3: two 256 MiB versions of one object ...\n");
    // Has to come before the uploads: without versioning the second would replace the first and
    // leave nothing to restore.
    enableVersioning(server.mount.sharePath);
    const QMPath path = server.rootPath.appending("big.bin");
    {
        // The adapter lives just for this block, so it is gone before the restore is measured.
        // Seed 1 becomes the older version and seed 2 the current one.
        auto adapter = source(server.mount);
        for (unsigned seed : {1u, 2u}) {
            platform::TemporaryFileGuard file(randomFile(256ll << 20, seed));
            adapter->upload(path, file.path(), std::nullopt);
        }
    }
    ui::VersionHistoryModel history(server.mount, path, source);
    QSignalSpy loaded(&history, &ui::VersionHistoryModel::versionsLoaded);
    QSignalSpy restored(&history, &ui::VersionHistoryModel::restoreFinished);
    history.loadVersions();
    if (!waitFor(loaded, 1) || history.versions().size() < 2) {
        std::fprintf(stderr, "the versions did not load\n");
        return 1;
    }
    const auto older = std::find_if(history.versions().begin(), history.versions().end(),
                                    [](const QMFileVersion& v) { return !v.isCurrentVersion; });
    // The peak so far is forgotten: what follows is the restore's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Writing 5 resets the peak to the present resident size, so this is the level the restore
    // starts from.
    const long before = statusKiB("VmHWM:");
    QElapsedTimer clock;
    clock.start();
    // A restore takes two steps: the request names the version, the confirmation follows without a
    // dialog here.
    history.requestRestore(*older);
    history.confirmRestore();
    // A failure doesn't return early; the figures below are still printed, and the exit status
    // tells that they don't count.
    if (!waitFor(restored, 1) || history.errorMessage()) {
        std::fprintf(stderr, "the restore failed: %s\n",
                     history.errorMessage() ? history.errorMessage()->toUtf8().constData() : "no answer");
        status = 1;
    }
    std::printf("restore of a 256 MiB version: %.1f s, peak memory grew %.1f MiB (goal < 32 MiB)\n",
                clock.nsecsElapsed() / 1e9, (statusKiB("VmHWM:") - before) / 1024.0);
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    // Has to exist before the widgets are built and before the spies can wait on an event loop.
    QApplication app(argc, argv);
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fileviews_server_bench: %s\n", e.what());
        return 1;
    }
}
