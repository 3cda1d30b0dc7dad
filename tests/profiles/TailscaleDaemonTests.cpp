#include "BusStandIn.hpp"
#include "Platform/Log.hpp"
#include "Platform/RunningApplications.hpp"
#include "QuillmereCore/TailscaleDaemon.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace qm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A listening socket owned by the test.
struct Listener {
    int fd = -1;
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

Listener listenUnix(const fs::path& path) {
    Listener l{socket(AF_UNIX, SOCK_STREAM, 0)};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l.fd, 4), 0);
    return l;
}

// A loopback TCP listener with the given backlog; its port.
Listener listenTCP(int backlog, int& port) {
    Listener l{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l.fd, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return l;
}

// A stand-in command-line tool: a shell script that logs its arguments and then runs `body`.
void writeTool(const fs::path& path, const fs::path& log, const std::string& body) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

struct Installation {
    test::TempDir dir;
    fs::path log = dir.path() / "tool.log";
    std::vector<std::string> running;
    TailscaleDaemon::Environment env;

    Installation() {
        env.socketPaths = {dir.path() / "a.sock", dir.path() / "b.sock"};
        env.cliPaths = {dir.path() / "bin1/tailscale", dir.path() / "bin2/tailscale"};
        env.applicationIdentifiers = {"io.tailscale.ipn.macsys", "io.tailscale.ipn.macos"};
        env.isApplicationRunning = [this](const std::string& id) {
            return std::find(running.begin(), running.end(), id) != running.end();
        };
        env.socketProbeTimeout = 200ms;
        env.reachabilityTimeout = 200ms;
        env.commandTimeout = 5s;
    }
    TailscaleDaemon daemon() { return TailscaleDaemon(env); }
    std::string toolRuns() { return fs::exists(log) ? test::readFile(log) : ""; }
};

const char* kStatus = R"({
  "Version": "1.62.0", "BackendState": "Running",
  "Self": {"HostName": "me", "TailscaleIPs": ["100.64.0.1"]},
  "Peer": {
    "nodekey:1": {"HostName": "nas", "TailscaleIPs": ["100.101.102.103", "fd7a:115c::1"], "Online": true, "Relay": "fra"},
    "nodekey:2": {"HostName": "laptop", "TailscaleIPs": ["100.64.0.2"], "Online": false, "Relay": ""},
    "nodekey:3": {"HostName": "", "TailscaleIPs": ["100.64.0.3"]},
    "nodekey:4": {"HostName": "no-ips", "TailscaleIPs": []},
    "nodekey:5": {"TailscaleIPs": ["100.64.0.5"]},
    "nodekey:6": {"HostName": "odd-ips", "TailscaleIPs": ["100.64.0.6", 7]},
    "nodekey:7": {"HostName": "phone", "TailscaleIPs": ["100.64.0.7"], "Online": "yes"}
  }
})";

std::map<std::string, const TailscalePeer*> byHost(const std::vector<TailscalePeer>& peers) {
    std::map<std::string, const TailscalePeer*> out;
    for (const auto& p : peers) out[p.hostname] = &p;
    return out;
}

}  // namespace

TEST(TailscaleDaemonTest, StandardPlaces) {
    auto env = TailscaleDaemon::defaultEnvironment("/home/u");
    EXPECT_EQ(env.socketPaths,
              (std::vector<fs::path>{"/home/u/Library/Containers/io.tailscale.ipn.macos/Data/IPN/tailscaled.sock",
                                     "/var/run/tailscaled.socket", "/var/run/tailscale/tailscaled.sock"}));
    EXPECT_EQ(env.cliPaths, (std::vector<fs::path>{"/usr/bin/tailscale", "/usr/local/bin/tailscale",
                                                   "/home/u/.local/bin/tailscale",
                                                   "/Applications/Tailscale.app/Contents/MacOS/Tailscale"}));
    EXPECT_EQ(env.applicationIdentifiers,
              (std::vector<std::string>{"io.tailscale.ipn.macsys", "io.tailscale.ipn.macos"}));
    EXPECT_EQ(env.commandTimeout, 10s);
    EXPECT_EQ(TailscaleDaemon::statusArguments(), (std::vector<std::string>{"status", "--json"}));
}

TEST(TailscaleDaemonTest, NothingInstalled) {
    Installation inst;
    auto d = inst.daemon();
    EXPECT_EQ(d.detectSocket(), std::nullopt);
    EXPECT_TRUE(d.peers().empty());
    EXPECT_EQ(inst.toolRuns(), "");
}

TEST(TailscaleDaemonTest, DetectionOrder) {
    Installation inst;
    writeTool(inst.env.cliPaths[0], inst.log, "echo '{}'");

    // A socket file that refuses connections is passed over.
    {
        Listener dead{socket(AF_UNIX, SOCK_STREAM, 0)};
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, inst.env.socketPaths[0].c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(dead.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // bound, never listening
    }
    test::writeFile(inst.env.socketPaths[1], "a plain file");
    EXPECT_EQ(inst.daemon().detectSocket(), "cli:" + inst.env.cliPaths[0].string());
    EXPECT_EQ(inst.toolRuns(), "status --json\n");

    inst.running = {"io.tailscale.ipn.macos"};
    EXPECT_EQ(inst.daemon().detectSocket(), "app:io.tailscale.ipn.macos");
    inst.running = {"io.tailscale.ipn.macos", "io.tailscale.ipn.macsys"};
    EXPECT_EQ(inst.daemon().detectSocket(), "app:io.tailscale.ipn.macsys");

    fs::remove(inst.env.socketPaths[1]);
    Listener live = listenUnix(inst.env.socketPaths[1]);
    EXPECT_EQ(inst.daemon().detectSocket(), inst.env.socketPaths[1].string());
}

TEST(TailscaleDaemonTest, RunningApplicationIsItsSessionBusName) {
    test::PrivateBus bus;
    EXPECT_FALSE(platform::isApplicationRunning("io.tailscale.ipn.macos"));
    test::BusService app(bus.address());
    app.requestName("io.tailscale.ipn.macos");
    app.start();
    EXPECT_TRUE(platform::isApplicationRunning("io.tailscale.ipn.macos"));
    EXPECT_FALSE(platform::isApplicationRunning("io.tailscale.ipn.macsys"));

    Installation inst;
    inst.env.isApplicationRunning = &platform::isApplicationRunning;
    EXPECT_EQ(inst.daemon().detectSocket(), "app:io.tailscale.ipn.macos");
}

TEST(TailscaleDaemonTest, PeersFromTheFirstInstalledTool) {
    Installation inst;
    writeTool(inst.env.cliPaths[0], inst.log, std::string("cat <<'EOF'\n") + kStatus + "\nEOF");
    writeTool(inst.env.cliPaths[1], inst.dir.path() / "second.log", "echo '{\"Peer\":{}}'");
    auto peers = inst.daemon().peers();
    auto hosts = byHost(peers);
    ASSERT_EQ(peers.size(), 4u);
    ASSERT_TRUE(hosts.count("nas") && hosts.count("laptop") && hosts.count("") && hosts.count("phone"));
    EXPECT_EQ(hosts["nas"]->tailscaleIP, "100.101.102.103");
    EXPECT_TRUE(hosts["nas"]->isOnline);
    EXPECT_EQ(hosts["nas"]->relay, "fra");
    EXPECT_TRUE(hosts["nas"]->isViaRelay());
    EXPECT_FALSE(hosts["laptop"]->isOnline);
    EXPECT_EQ(hosts["laptop"]->relay, std::nullopt);
    EXPECT_FALSE(hosts["laptop"]->isViaRelay());
    EXPECT_FALSE(hosts[""]->isOnline);
    EXPECT_FALSE(hosts["phone"]->isOnline);
    EXPECT_FALSE(fs::exists(inst.dir.path() / "second.log"));
}

TEST(TailscaleDaemonTest, FailingTools) {
    Installation inst;
    auto code = [&]() -> std::optional<TailscaleError::Code> {
        try {
            inst.daemon().peers();
        } catch (const TailscaleError& e) {
            return e.code();
        }
        return std::nullopt;
    };
    const fs::path tool = inst.env.cliPaths[0];

    writeTool(tool, inst.log, "exit 1");  // silent failure
    EXPECT_EQ(inst.daemon().detectSocket(), std::nullopt);
    EXPECT_EQ(code(), TailscaleError::Code::noOutput);
    try {
        inst.daemon().peers();
    } catch (const TailscaleError& e) {
        EXPECT_EQ(e.errorNumber(), kFileNoSuchFileError);
    }

    writeTool(tool, inst.log, "echo 'failed to connect to local tailscaled' >&2; echo 'Tailscale is stopped.'; exit 1");
    EXPECT_EQ(inst.daemon().detectSocket(), "cli:" + tool.string());
    EXPECT_EQ(code(), TailscaleError::Code::invalidJSON);

    writeTool(tool, inst.log, "printf '  \\n\\t'; exit 3");  // white space only: answered, no peers
    EXPECT_TRUE(inst.daemon().peers().empty());

    test::writeFile(tool, "not a program");
    fs::permissions(tool, fs::perms::owner_read);
    EXPECT_EQ(inst.daemon().detectSocket(), std::nullopt);
    EXPECT_EQ(code(), TailscaleError::Code::launchFailed);
}

TEST(TailscaleDaemonTest, AHungToolIsStopped) {
    Installation inst;
    inst.env.commandTimeout = 300ms;
    // Prints part of an answer, then hangs with a child that keeps the pipe open.
    writeTool(inst.env.cliPaths[0], inst.log, "echo '{'; sleep 30 & sleep 30");
    EXPECT_EQ(inst.daemon().detectSocket(), std::nullopt);
    try {
        inst.daemon().peers();
        FAIL() << "expected a time-out";
    } catch (const TailscaleError& e) {
        EXPECT_EQ(e.code(), TailscaleError::Code::timedOut);
    }
}

TEST(TailscaleDaemonTest, ReadsAStatusLargerThanThePipe) {
    Installation inst;
    std::string status = R"({"Peer":{)";
    for (int i = 0; i < 3000; ++i) {
        if (i) status += ",";
        status += "\"k" + std::to_string(i) + "\":{\"HostName\":\"host-" + std::to_string(i) +
                  "\",\"TailscaleIPs\":[\"100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\"]}";
    }
    status += "}}";
    ASSERT_GT(status.size(), 65536u * 2);
    test::writeFile(inst.dir.path() / "status.json", status);
    writeTool(inst.env.cliPaths[0], inst.log, "cat '" + (inst.dir.path() / "status.json").string() + "'");
    EXPECT_EQ(inst.daemon().peers().size(), 3000u);
}

TEST(TailscaleDaemonTest, ParseStatus) {
    std::vector<platform::LogRecord> logged;
    platform::setLogSinkForTesting([&](const platform::LogRecord& r) { logged.push_back(r); });

    EXPECT_TRUE(TailscaleDaemon::parseStatus(" \n\t").empty());
    EXPECT_TRUE(TailscaleDaemon::parseStatus("[1,2]").empty());
    EXPECT_TRUE(TailscaleDaemon::parseStatus(R"({"Peer":{}})").empty());
    EXPECT_TRUE(logged.empty());

    EXPECT_TRUE(TailscaleDaemon::parseStatus(R"({"Version":"1","Peer":null,"BackendState":"Running"})").empty());
    EXPECT_TRUE(TailscaleDaemon::parseStatus(R"({"Peer":{"a":{"HostName":"x","TailscaleIPs":["1"]},"b":5}})").empty());
    EXPECT_TRUE(TailscaleDaemon::parseStatus(R"({})").empty());
    platform::setLogSinkForTesting(nullptr);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].category, "tailscale");
    EXPECT_EQ(logged[0].level, platform::LogLevel::Error);
    EXPECT_EQ(logged[0].message,
              "tailscale status JSON parsed but no 'Peer' key found \xE2\x80\x94 schema change? top-level keys: "
              "BackendState, Peer, Version");
    EXPECT_TRUE(logged[2].message.ends_with("top-level keys: ")) << logged[2].message;

    for (const char* bad : {"Tailscale is stopped.", "42", "\"text\"", "{\"Peer\":", "null"}) {
        EXPECT_THROW(TailscaleDaemon::parseStatus(bad), TailscaleError) << bad;
    }
}

TEST(TailscaleDaemonTest, Reachability) {
    Installation inst;
    auto d = inst.daemon();
    int port = 0;
    {
        Listener open = listenTCP(8, port);
        EXPECT_TRUE(d.isReachable(TailscalePeer("nas", "127.0.0.1", true, std::nullopt), port));
        EXPECT_TRUE(d.isReachable(TailscalePeer("nas", "localhost", true, std::nullopt), port));
    }
    EXPECT_FALSE(d.isReachable(TailscalePeer("nas", "127.0.0.1", true, std::nullopt), port));  // refused
    for (long bad : {-1L, 65536L, 1L << 40}) {
        EXPECT_FALSE(d.isReachable(TailscalePeer("nas", "127.0.0.1", true, std::nullopt), bad));
    }
    EXPECT_FALSE(d.isReachable(TailscalePeer("nas", "", true, std::nullopt), 22));

    // A listener whose queue is full never lets the connection become ready: the probe gives up.
    Listener stalled = listenTCP(0, port);
    std::vector<Listener> fillers;
    for (int i = 0; i < 3; ++i) {
        Listener c{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(std::move(c));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(d.isReachable(TailscalePeer("nas", "127.0.0.1", true, std::nullopt), port));
}
