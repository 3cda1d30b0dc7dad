// The Tailscale peer picker over a stand-in "tailscale" tool: peers on loopback with an open and a
// closed port, a relayed peer, a name with markup; no tool; a tool printing something that is not JSON.
#include "Platform/TaskPool.hpp"
#include "QuillmereUI/wizard/TailscalePeerPickerView.hpp"
#include "WizardTestSupport.hpp"

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;
namespace fs = std::filesystem;
using Phase = TailscalePeerPickerView::Phase;

namespace {

// A TCP port listening on 127.0.0.1 only (so 127.0.0.2 on the same port refuses).
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class PeerPickerTest : public ::testing::Test {
protected:
    // A client whose only installation is a tool printing `output`.
    std::unique_ptr<TailscaleDaemon> daemonPrinting(const std::string& output) {
        const auto tool = dir.path() / "tailscale";
        qm::test::writeFile(tool, "#!/bin/sh\ncat <<'END'\n" + output + "\nEND\n");
        fs::permissions(tool, fs::perms(0755));
        return daemonWith(tool);
    }
    std::unique_ptr<TailscaleDaemon> daemonWith(const fs::path& tool) {
        TailscaleDaemon::Environment env;
        env.cliPaths = {tool};
        env.isApplicationRunning = [](const std::string&) { return false; };
        return std::make_unique<TailscaleDaemon>(env);
    }
    std::unique_ptr<TailscalePeerPickerView> show(TailscaleDaemon& daemon, int port) {
        auto picker = std::make_unique<TailscalePeerPickerView>(
            port, [this] { return selected; }, [this](const QString& ip) { selected = ip; }, &daemon);
        picker->resize(420, 180);
        picker->show();
        EXPECT_TRUE(waitUntil([&] { return picker->phase() != Phase::detecting; }));
        return picker;
    }
    QString text(QWidget* w, const char* name) {
        auto* l = w ? w->findChild<QLabel*>(name) : nullptr;
        return l ? l->text() : QString();
    }

    qm::test::TempDir dir;
    QString selected = QStringLiteral("127.0.0.2");
};

TEST_F(PeerPickerTest, ListsProbesAndPicks) {
    Listener open;
    auto daemon = daemonPrinting(R"({"Peer": {
        "a": {"HostName": "open-peer", "TailscaleIPs": ["127.0.0.1", "fd7a::1"], "Online": true},
        "b": {"HostName": "closed-peer", "TailscaleIPs": ["127.0.0.2"], "Online": false, "Relay": "fra"},
        "c": {"HostName": "<b>bold</b> & co", "TailscaleIPs": ["127.0.0.3"], "Relay": ""}}})");
    std::map<QString, bool> probes;
    auto picker = std::make_unique<TailscalePeerPickerView>(
        open.port(), [this] { return selected; }, [this](const QString& ip) { selected = ip; }, daemon.get());
    QObject::connect(picker.get(), &TailscalePeerPickerView::probed,
                     [&probes](const QString& ip, bool reachable) { probes[ip] = reachable; });
    picker->resize(420, 180);
    picker->show();
    ASSERT_TRUE(waitUntil([&] { return probes.size() == 3; }));
    EXPECT_EQ(picker->phase(), Phase::loaded);
    EXPECT_TRUE(probes["127.0.0.1"]);
    EXPECT_FALSE(probes["127.0.0.2"]);  // offline or not, every peer is probed

    auto* a = picker->findChild<QWidget*>("127.0.0.1");
    auto* b = picker->findChild<QWidget*>("127.0.0.2");
    auto* c = picker->findChild<QWidget*>("127.0.0.3");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(text(a, "reachability"), QString::fromUtf8("\u2713"));
    EXPECT_EQ(text(b, "reachability"), QString::fromUtf8("\u2717"));
    EXPECT_TRUE(b->findChild<QLabel*>("relay"));
    EXPECT_FALSE(a->findChild<QLabel*>("relay"));
    EXPECT_FALSE(c->findChild<QLabel*>("relay"));  // an empty relay is no relay
    auto* name = c->findChild<QLabel*>("hostname");
    EXPECT_EQ(name->text(), "<b>bold</b> & co");
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    // The host's text marks its row; a tap anywhere in a row picks it.
    EXPECT_TRUE(b->findChild<QLabel*>("selected"));
    EXPECT_TRUE(a->findChild<QLabel*>("unselected"));
    QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(a->width() - 5, a->height() / 2));
    EXPECT_EQ(selected, "127.0.0.1");
    EXPECT_TRUE(a->findChild<QLabel*>("selected"));
    EXPECT_TRUE(b->findChild<QLabel*>("unselected"));
}

// A long list probes the rows on screen only; the others probe as they are scrolled into view.
TEST_F(PeerPickerTest, RowsProbeAsTheyComeOnScreen) {
    Listener open;
    std::string peers;
    for (int i = 1; i <= 40; ++i) {
        if (i > 1) peers += ",";
        peers += "\"p" + std::to_string(i) + "\": {\"HostName\": \"peer-" + std::to_string(i) +
                 "\", \"TailscaleIPs\": [\"127.0.1." + std::to_string(i) + "\"]}";
    }
    auto daemon = daemonPrinting("{\"Peer\": {" + peers + "}}");
    std::map<QString, bool> probes;
    auto picker = std::make_unique<TailscalePeerPickerView>(
        open.port(), [this] { return selected; }, [this](const QString& ip) { selected = ip; }, daemon.get());
    QObject::connect(picker.get(), &TailscalePeerPickerView::probed,
                     [&probes](const QString& ip, bool reachable) { probes[ip] = reachable; });
    picker->resize(420, 180);
    picker->show();
    ASSERT_TRUE(waitUntil([&] { return picker->phase() == Phase::loaded; }));
    auto* scroll = picker->findChild<QScrollArea*>("peerList");
    ASSERT_TRUE(scroll);
    const auto onScreen = [&] {
        std::size_t n = 0;
        const QRect shown(QPoint(0, 0), scroll->viewport()->size());
        for (int i = 1; i <= 40; ++i) {
            auto* row = picker->findChild<QWidget*>(QStringLiteral("127.0.1.%1").arg(i));
            if (row && shown.intersects(QRect(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size()))) ++n;
        }
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return onScreen() > 0 && probes.size() >= onScreen(); }));
    // Nothing else was probed (nor does the shared pool hold a probe).
    platform::TaskPool::shared().waitIdle();
    QApplication::processEvents();
    EXPECT_EQ(probes.size(), onScreen());
    EXPECT_LT(probes.size(), 15u);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    const QString last = QStringLiteral("127.0.1.40");
    ASSERT_TRUE(waitUntil([&] { return probes.count(last) == 1; }));
    EXPECT_LT(probes.size(), 40u);
    EXPECT_TRUE(probes.count(QStringLiteral("127.0.1.1")));
}

TEST_F(PeerPickerTest, StatesWithoutPeers) {
    {
        auto daemon = daemonWith(dir.path() / "absent");
        auto picker = show(*daemon, 22);
        EXPECT_EQ(picker->phase(), Phase::notRunning);
        EXPECT_EQ(text(picker->findChild<QWidget*>("notRunning"), "heading"), "Tailscale is not running");
    }
    {
        auto daemon = daemonPrinting("this is not JSON");
        auto picker = show(*daemon, 22);
        EXPECT_EQ(picker->phase(), Phase::error);
        EXPECT_FALSE(picker->errorMessage().isEmpty());
        EXPECT_EQ(text(picker->findChild<QWidget*>("error"), "heading"), "Could not read peers");
        EXPECT_EQ(text(picker->findChild<QWidget*>("error"), "message"), picker->errorMessage());
    }
    {
        auto daemon = daemonPrinting("{}");
        auto picker = show(*daemon, 22);
        EXPECT_EQ(picker->phase(), Phase::loaded);
        EXPECT_EQ(text(picker.get(), "noPeers"), "No peers found on your Tailscale network.");
    }
    EXPECT_EQ(selected, "127.0.0.2");  // nothing written
}

}  // namespace
