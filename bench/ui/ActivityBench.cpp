// The Activity tab and the bandwidth graph under load.
// 1. Time from showing the feed to its first rows, over an audit log of 1,000 rows of the shown mount
//    alone, and over 100,000 rows of 100 mounts (the shown one among them). Goal: at most 2x.
// 2. 10,000 sync events a second for the shown mount, for five seconds, into a shown feed and graph:
//    the longest wait of a GUI-thread ping sent every 5 ms (goal: no stall over 50 ms), and the
//    resident memory before and after (goal: flat, the lists being bounded).
// Run offscreen over a scratch home, like bench/ui/run.sh runs ui_bench:
//     QT_QPA_PLATFORM=offscreen HOME=$(mktemp -d) build/bench/bench/ui/ui_activity_bench

#include "Platform/SQLite.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/StorageRoot.hpp"
#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereUI/settings/ActivityFeedView.hpp"
#include "QuillmereUI/settings/BandwidthGraphView.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace qm;

namespace {

void fillAudit(int mounts, int rowsPerMount, const std::string& shown) {
    auto db = sql::Database::open(quillmereApplicationSupportRoot() / "Library" / "audit.db");
    db->exec("DELETE FROM audit;");
    db->exec("BEGIN;");
    auto insert = db->prepare("INSERT INTO audit(ts, event_type, mount_uuid, details_json) VALUES(?, ?, ?, ?)");
    for (int row = 0; row < rowsPerMount; ++row) {
        for (int m = 0; m < mounts; ++m) {
            char ts[40];
            std::snprintf(ts, sizeof ts, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + row % 12, 1 + row % 28, row % 24,
                          m % 60, row % 60, m % 1000);
            insert.reset();
            insert.bind(1, std::string(ts));
            insert.bind(2, std::string("conflict_detected"));
            insert.bind(3, m == 0 ? shown : "MOUNT-" + std::to_string(m));
            insert.bind(4, std::string(R"({"path":"/a/b/c.txt"})"));
            insert.step();
        }
    }
    db->exec("COMMIT;");
}

double firstRowsMillis(const std::string& shown) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;
        clock.start();
        ui::ActivityFeedView view(shown);
        QSignalSpy loaded(&view, &ui::ActivityFeedView::historyLoaded);
        view.resize(600, 500);
        view.show();
        while (loaded.isEmpty()) loaded.wait(1000);
        QApplication::processEvents();
        best = std::min(best, clock.nsecsElapsed() / 1e6);
    }
    return best;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AuditLog::shared().open();
    const std::string shown = "BENCH-SHOWN-MOUNT";

    fillAudit(1, 1000, shown);
    const double small = firstRowsMillis(shown);
    fillAudit(100, 1000, shown);
    const double large = firstRowsMillis(shown);
    std::printf("first rows: %.1f ms over 1,000 rows, %.1f ms over 100,000 rows (%.2fx, goal <= 2x)\n", small, large,
                large / small);

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new ui::BandwidthGraphView(shown, &window));
    auto* feed = new ui::ActivityFeedView(shown, &window);
    layout->addWidget(feed);
    window.resize(700, 700);
    window.show();
    QSignalSpy loaded(feed, &ui::ActivityFeedView::historyLoaded);
    while (loaded.isEmpty()) loaded.wait(1000);

    // A ping every 5 ms: how long each waited for the GUI thread.
    qint64 worst = 0;
    QElapsedTimer sinceSent;
    QTimer ping;
    ping.setInterval(5);
    QObject::connect(&ping, &QTimer::timeout, [&] {
        sinceSent.start();
        QMetaObject::invokeMethod(
            &app, [&] { worst = std::max(worst, sinceSent.elapsed()); }, Qt::QueuedConnection);
    });
    const long before = residentKiB();
    std::atomic<bool> done{false};
    std::thread producer([&] {
        auto& broadcaster = SyncEventBroadcaster::shared();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 50'000; ++i) {
            broadcaster.yield(SyncQueue::SyncEvent(shown, "folder/file-" + std::to_string(i), "upload", "success",
                                                   1000 + i % 5000, std::chrono::system_clock::now()));
            std::this_thread::sleep_until(start + std::chrono::microseconds(100 * (i + 1)));
        }
        done = true;
    });
    ping.start();
    QElapsedTimer run;
    run.start();
    while (!done || run.elapsed() < 5500) QApplication::processEvents(QEventLoop::AllEvents, 50);
    producer.join();
    ping.stop();
    QApplication::processEvents();
    std::printf("50,000 events in 5 s: longest GUI-thread wait %lld ms (goal <= 50 ms); resident %ld KiB before, "
                "%ld KiB after; live rows kept: %zu\n",
                static_cast<long long>(worst), before, residentKiB(), feed->model().liveEvents().size());
    return 0;
}
