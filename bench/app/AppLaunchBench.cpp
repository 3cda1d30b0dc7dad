// One launch of either the application as the program starts it (--app: the session's one instance,
// the stored settings, the application object with every start-up step) or a bare Qt Widgets window
// (--bare). Prints "shown" once the first window is painted, then idles, prints "rss <KiB>" and ends.
// --register N stores and registers N sample mounts first and ends.
// bench/app/run.sh times the launches and compares them.

#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Quillmere/AppMain.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

namespace {

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        std::getline(in, key);
    }
    return -1;
}

// Reports the first paint of a window, then the memory after an idle second.
class FirstExpose : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && !seen_ && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow()) {
            seen_ = true;
            std::cout << "shown" << std::endl;
            QTimer::singleShot(1500, [] {
                std::cout << "rss " << rssKiB() << std::endl;
                QApplication::quit();
            });
        }
        return false;
    }

private:
    bool seen_ = false;
};

int registerMounts(int n) {
    qm::MountStore::shared().open();
    for (int i = 0; i < n; ++i) {
        qm::Mount m;
        m.uuid = qm::UUID::random();
        m.displayName = "Mount " + std::to_string(i + 1);
        m.protocolType = i % 2 ? "sftp" : "webdav";
        m.host = "127.0.0.1";
        m.sharePath = "/";
        m.createdAt = std::chrono::system_clock::now();
        qm::MountStore::shared().upsert(m);
        qm::fp::FileProviderManager::addDomain(qm::MountRegistrar::domain(m));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--register" && argc > 2) return registerMounts(std::stoi(argv[2]));
    QApplication app(argc, argv);
    FirstExpose watch;
    app.installEventFilter(&watch);
    if (mode == "--bare") {
        QWidget w;
        w.resize(860, 540);
        w.show();
        return QApplication::exec();
    }
    if (mode != "--app" && mode != "--app-core") {
        std::cerr << "usage: app_launch_bench --app | --bare | --register N\n";
        return 2;
    }
    qm::app::AppMain::Options options;
    options.arguments = {qm::app::AppMain::kSkipOnboarding};
    if (mode == "--app-core") options.panelItem = options.notifications = options.monitors = false;
    qm::app::Launch launch(std::move(options));
    return QApplication::exec();
}
