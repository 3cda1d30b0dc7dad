// The mounts window over 10 and over 1,000 stored mounts (the store's limit): how long a reload takes
// from its start to the list on screen, how long a change of selection takes, and the longest time the
// GUI thread went without serving its event loop meanwhile. Goal: the 1,000-mount reload under ten
// times the 10-mount one, and no stall over 50 ms. Run through bench/ui/run.sh.

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qm;

namespace {

// The longest gap between ticks of a 1 ms timer while it runs: how long the GUI thread was busy.
class StallMeter {
public:
    StallMeter() {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            longest_ = std::max(longest_, clock_.restart());
        });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        timer_.start();
    }
    qint64 stop() {
        timer_.stop();
        return longest_;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

void fill(std::size_t count) {
    auto& store = MountStore::shared();
    for (const auto& m : store.all()) store.deleteMount(m.uuid);
    for (std::size_t i = 0; i < count; ++i) {
        Mount m;
        m.uuid = UUID::random();
        m.displayName = "Mount " + std::to_string(i);
        m.protocolType = i % 2 ? "sftp" : "webdav";
        m.host = "host" + std::to_string(i) + ".example";
        m.sharePath = "/share";
        m.useTailscale = i % 7 == 0;
        m.createdAt = std::chrono::system_clock::now();
        store.upsert(m);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Result {
    double reloadMs;
    double selectMs;
    qint64 stallMs;
};

Result measure(std::size_t count, int rounds) {
    fill(count);
    ui::MountsListView view;
    view.resize(900, 600);
    view.show();
    QSignalSpy loaded(&view, &ui::MountsListView::loaded);
    while (loaded.isEmpty()) loaded.wait(1000);
    StallMeter stalls;
    std::vector<double> reloads, selects;
    qint64 stall = 0;
    for (int r = 0; r < rounds; ++r) {
        stalls.start();
        QElapsedTimer t;
        t.start();
        const auto before = loaded.count();
        view.reload();
        while (loaded.count() == before) loaded.wait(1000);
        reloads.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);

        t.restart();
        view.selectMount(view.mounts()[static_cast<std::size_t>(r) * 7 % view.mounts().size()].uuid);
        QApplication::processEvents();
        selects.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        stall = std::max(stall, stalls.stop());
    }
    return {median(reloads), median(selects), stall};
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    MountStore::shared().open();
    const Result small = measure(10, rounds);
    const Result large = measure(1000, rounds);
    std::printf("mounts  reload(ms)  select(ms)  longest GUI stall(ms)\n");
    std::printf("%6d  %10.2f  %10.2f  %d\n", 10, small.reloadMs, small.selectMs, static_cast<int>(small.stallMs));
    std::printf("%6d  %10.2f  %10.2f  %d\n", 1000, large.reloadMs, large.selectMs, static_cast<int>(large.stallMs));
    const double ratio = large.reloadMs / small.reloadMs;
    const bool ok = ratio < 10 && large.stallMs <= 50 && small.stallMs <= 50;
    std::printf("1000/10 reload ratio %.1f (goal < 10), stalls %s 50 ms: %s\n", ratio,
                std::max(small.stallMs, large.stallMs) <= 50 ? "within" : "over", ok ? "met" : "NOT met");
    return 0;
}
