// quillmere-screenshots --list | --window NAME --out FILE.png
// Run with QT_QPA_PLATFORM=offscreen over a temporary home (scripts/screenshots.sh does both).
// With QM_CHECK_ACCESSIBILITY=1 in the environment each scene is also walked through the
// accessibility interface, and the program fails when an interactive element lacks a name or a
// keyboard path.

#include "Quillmere/screenshots/Screenshots.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>

#include <cstdlib>
#include <iostream>

namespace qm::shots {

std::map<std::string, Builder>& scenes() {
    static std::map<std::string, Builder> all;
    return all;
}

Scene::Scene(const std::string& name, Builder build) { scenes()[name] = std::move(build); }

namespace {

std::vector<Mount> sampleMounts() {
    auto mount = [](const char* name, const char* protocol, const char* host, std::optional<std::int64_t> port,
                    const char* share, bool enabled, bool tailscale) {
        Mount m;
        m.uuid = UUID::random();
        m.displayName = name;
        m.protocolType = protocol;
        m.host = host;
        m.port = port;
        m.sharePath = share;
        m.username = "alex";
        m.isEnabled = enabled;
        m.useTailscale = tailscale;
        m.createdAt = std::chrono::system_clock::now();
        return m;
    };
    return {mount("Team Share", "smb", "files.example.lan", std::nullopt, "/team", true, false),
            mount("Photos & Scans", "webdav", "dav.example.com", 443, "/photos", true, false),
            mount("Build Server", "sftp", "100.64.0.7", 22, "/srv/builds", false, true),
            mount("Archive", "s3", "s3.example.com", std::nullopt, "/archive-bucket", true, false)};
}

}  // namespace

}  // namespace qm::shots

int main(int argc, char** argv) {
    using namespace qm::shots;
    QApplication app(argc, argv);
    const auto args = QApplication::arguments();
    if (args.contains("--list")) {
        for (const auto& [name, build] : scenes()) std::cout << name << "\n";
        return 0;
    }
    const int w = static_cast<int>(args.indexOf("--window"));
    const int o = static_cast<int>(args.indexOf("--out"));
    if (w < 0 || o < 0 || w + 1 >= args.size() || o + 1 >= args.size()) {
        std::cerr << "usage: quillmere-screenshots --list | --window NAME --out FILE.png\n";
        return 2;
    }
    auto it = scenes().find(args[w + 1].toStdString());
    if (it == scenes().end()) {
        std::cerr << "no such window: " << args[w + 1].toStdString() << "\n";
        return 2;
    }
    qm::ui::installKeyboardAids();
    Context context;
    context.mounts = sampleMounts();
    qm::MountStore::shared().open();
    for (const auto& m : context.mounts) qm::MountStore::shared().upsert(m);
    context.waitUntil = [](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 5000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
    };
    QWidget* widget = it->second(context);
    if (!widget) return 1;
    // Let layouts, loads and animations settle.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 20);
    const bool audit = qgetenv("QM_CHECK_ACCESSIBILITY") == "1";
    const int findings = audit ? checkAccessibility(args[w + 1].toStdString()) : 0;
    const QPixmap shot = widget->grab();
    if (shot.isNull() || !shot.save(args[o + 1], "PNG")) {
        std::cerr << "could not save " << args[o + 1].toStdString() << "\n";
        return 1;
    }
    // A scene may leave work running on the task pool (an import shown in progress): end here,
    // without tearing down the process's statics under it.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(findings == 0 ? 0 : 3);
}
