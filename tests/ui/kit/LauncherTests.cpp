// Opening a mount's folder: a stand-in file manager on the test's private session bus gets the
// domain's root location; an unregistered domain opens nothing.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereUI/kit/MountLauncher.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <mutex>
#include <thread>

namespace qm::ui::test {
namespace {

// Answers org.freedesktop.FileManager1.ShowFolders and records what it was asked to show.
class StandInFileManager : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.FileManager1" || message.member() != "ShowFolders") return false;
        shown.push_back(message.arguments().value(0).toStringList());
        connection.send(message.createReply());
        return true;
    }
    std::vector<QStringList> shown;
};

class LauncherTest : public MountsUITest {};

TEST_F(LauncherTest, ShowsTheRootFolderOfARegisteredDomainOnly) {
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    StandInFileManager manager;
    ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/FileManager1", &manager));
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));

    auto m = makeMount("Docs");
    auto open = [&] {
        bool done = false;
        std::thread worker([&] {
            MountLauncher::openInFinder(m);
            done = true;
        });
        while (!done) settle();  // the stand-in answers on this thread
        worker.join();
    };
    open();  // no domain: nothing asked
    EXPECT_TRUE(manager.shown.empty());

    system->addDomain(MountRegistrar::domain(m));
    open();
    ASSERT_EQ(manager.shown.size(), 1u);
    EXPECT_EQ(manager.shown[0], QStringList{"file:///nonexistent/Quillmere/Docs"});
    bus.unregisterService("org.freedesktop.FileManager1");
}

}  // namespace
}  // namespace qm::ui::test
