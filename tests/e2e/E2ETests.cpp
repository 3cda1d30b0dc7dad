// A registered mount of each real test server is a folder under ~/Quillmere that ordinary programs
// list, read, write, rename and delete in; the server's own folder (or bucket) is checked directly.
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "support/TcpProxy.hpp"
#include "support/TestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace qm;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

std::string protocol() {
    const char* p = std::getenv("QM_E2E_PROTOCOL");
    return p ? p : "sftp";
}

int sh(const std::string& script) {
    std::string cmd = "bash -c '" + [&] {
        std::string q;
        for (char c : script) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q;
    }() + "'";
    return std::system(cmd.c_str());
}

// The server under test: its mount record (through a relay the test can take down) and direct access
// to what the server holds.
struct Server {
    Mount mount;
    std::string secret;
    std::string workRoot;  // where the tests work, below the mount's root ("" = the root)
    std::unique_ptr<test::TcpProxy> proxy;
    std::function<std::optional<std::string>(const std::string&)> read;  // relative to workRoot
    std::function<void(const std::string&, const std::string&)> write;
    std::function<std::vector<std::string>(const std::string&)> list;
};

std::vector<std::string> listDir(const fs::path& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

Server makeServer() {
    Server s;
    s.mount.uuid = UUID::random();
    s.mount.protocolType = protocol();
    s.mount.displayName = "E2E " + protocol();
    s.mount.createdAt = system_clock::now();
    s.mount.useTLS = false;
    auto localFolder = [&](const fs::path& base) {
        s.read = [base](const std::string& rel) -> std::optional<std::string> {
            if (!fs::is_regular_file(base / rel)) return std::nullopt;
            return test::readFile(base / rel);
        };
        s.write = [base](const std::string& rel, const std::string& data) { test::writeFile(base / rel, data); };
        s.list = [base](const std::string& rel) { return listDir(base / rel); };
    };
    if (protocol() == "sftp") {
        auto env = test::serverEnv("sshd");
        s.proxy = std::make_unique<test::TcpProxy>("127.0.0.1", std::stoi(env.at("PORT")));
        s.mount.host = "127.0.0.1";
        s.mount.port = s.proxy->port();
        s.mount.sharePath = "/";
        s.mount.username = env.at("USER");
        s.secret = env.at("PASSWORD");
        s.workRoot = env.at("ROOT").substr(1);  // the SFTP mount's root is the server's "/"
        localFolder(env.at("ROOT"));
    } else if (protocol() == "webdav") {
        auto env = test::serverEnv("webdav");
        s.proxy = std::make_unique<test::TcpProxy>("127.0.0.1", std::stoi(env.at("port")));
        s.mount.host = "http://127.0.0.1:" + std::to_string(s.proxy->port()) + "/dav";
        s.mount.sharePath = "/";
        s.mount.username = env.at("user");
        s.secret = env.at("password");
        localFolder(env.at("data_dir"));
    } else if (protocol() == "smb") {
        auto env = test::serverEnv("smb");
        s.proxy = std::make_unique<test::TcpProxy>("127.0.0.1", std::stoi(env.at("SMB_PORT")));
        s.mount.host = "127.0.0.1";
        s.mount.port = s.proxy->port();
        s.mount.sharePath = env.at("SMB_SHARE");
        s.mount.username = env.at("SMB_USER");
        s.secret = env.at("SMB_PASSWORD");
        localFolder(env.at("SMB_SHARE_DIR"));
    } else {
        auto env = test::serverEnv("s3");
        s.proxy = std::make_unique<test::TcpProxy>("127.0.0.1", std::stoi(env.at("PORT")));
        std::string bucket = "qm-e2e-" + UUID::random().uuidString().substr(0, 8);
        for (auto& c : bucket) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s3::S3Client admin(s3::ClientConfig{env.at("REGION"), env.at("ENDPOINT"), false,
                                            {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}});
        s3::Call create;
        create.method = "PUT";
        create.bucket = bucket;
        admin.send(create);
        s.mount.host = "http://127.0.0.1:" + std::to_string(s.proxy->port());
        s.mount.sharePath = bucket;
        s.mount.username = env.at("ACCESS_KEY");
        s.secret = env.at("SECRET_KEY");
        // The bucket is checked through an adapter of its own, straight to the server.
        Mount direct = s.mount;
        direct.host = env.at("ENDPOINT");
        auto secret = s.secret;
        auto shared = std::make_shared<std::shared_ptr<QMProtocolAdapter>>();
        auto adapter = [direct, secret, shared] {
            if (!*shared) {
                CredentialStore::setPassword(secret, direct.uuid);
                *shared = MountAdapterFactory::connectedAdapter(direct, MountAdapterFactory::EncryptionDecision::disabled());
            }
            return *shared;
        };
        s.read = [adapter](const std::string& rel) -> std::optional<std::string> {
            try {
                auto r = adapter()->fetch(QMPath::fromString(rel), std::nullopt);
                auto data = test::readFile(r.temporaryURL);
                fs::remove(r.temporaryURL);
                return data;
            } catch (...) {
                return std::nullopt;
            }
        };
        s.write = [adapter](const std::string& rel, const std::string& data) {
            test::TempDir d;
            test::writeFile(d.path() / "x", data);
            adapter()->upload(QMPath::fromString(rel), d.path() / "x", std::nullopt);
        };
        s.list = [adapter](const std::string& rel) {
            std::vector<std::string> out;
            try {
                for (auto& i : adapter()->enumerate(QMPath::fromString(rel), std::nullopt).items) out.push_back(i.name);
            } catch (...) {
            }
            return out;
        };
    }
    return s;
}

class E2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QUILLMERE_FILEPROVIDER_PATH", QM_FILEPROVIDER_BINARY, 1);
        setenv("QUILLMERE_FP_LISTING_TTL_MS", "300", 1);
        setenv("QUILLMERE_FP_RETRY_INITIAL_MS", "200", 1);
    }

    void SetUp() override {
        if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
        server = makeServer();
        MountStore::shared().open();
        ASSERT_TRUE(CredentialStore::setPassword(server.secret, server.mount.uuid));
        MountRegistrar::shared().registerMount(server.mount);
        auto reg = fp::FuseDomainRegistry().find(MountRegistrar::domainIdentifier(server.mount.uuid));
        ASSERT_TRUE(reg);
        mountPoint = reg->mountPoint;
        ASSERT_TRUE(fp::FuseDomainRegistry::sendControl(reg->domain.identifier, "ping"));
        work = "e2e-" + UUID::random().uuidString().substr(0, 8);
        ASSERT_EQ(sh("mkdir '" + (dir() / work).string() + "'"), 0);
    }

    void TearDown() override {
        if (!server.proxy) return;
        server.proxy->setDown(false);
        MountRegistrar::shared().unregister(server.mount);
        EXPECT_FALSE(fs::exists(mountPoint / "x")) << "the folder is still mounted";
    }

    // The mount's folder in which the server's work root lies.
    fs::path dir() const { return server.workRoot.empty() ? mountPoint : mountPoint / server.workRoot; }
    fs::path at(const std::string& rel) const { return dir() / work / rel; }
    std::string rel(const std::string& r) const { return work + "/" + r; }

    // Waits until the condition holds (listings are revalidated every 300 ms).
    static bool eventually(const std::function<bool()>& cond, seconds limit = seconds(30)) {
        auto end = steady_clock::now() + limit;
        while (steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return cond();
    }

    Server server;
    fs::path mountPoint;
    std::string work;
    test::TempDir local;
};

}  // namespace

TEST_F(E2ETest, OrdinaryProgramsWorkThroughTheFolder) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    test::writeFile(local.path() / "big.bin", big);
    auto d = (dir() / work).string();
    auto l = local.path().string();

    ASSERT_EQ(sh("cp '" + l + "/big.bin' '" + d + "/big.bin'"), 0);
    EXPECT_EQ(server.read(rel("big.bin")), big);
    ASSERT_EQ(sh("ls -l '" + d + "' | grep -q big.bin && stat -c %s '" + d + "/big.bin' | grep -qx " +
                 std::to_string(big.size())),
              0);
    ASSERT_EQ(sh("cat '" + d + "/big.bin' > '" + l + "/back.bin' && cmp '" + l + "/big.bin' '" + l + "/back.bin'"), 0);
    ASSERT_EQ(sh("printf 'hello' > '" + d + "/note.txt' && printf ' world' >> '" + d + "/note.txt'"), 0);
    EXPECT_EQ(server.read(rel("note.txt")), "hello world");
    ASSERT_EQ(sh("mkdir '" + d + "/sub' && mv '" + d + "/note.txt' '" + d + "/renamed.txt' && mv '" + d +
                 "/renamed.txt' '" + d + "/sub/moved.txt'"),
              0);
    EXPECT_FALSE(server.read(rel("note.txt")));
    EXPECT_EQ(server.read(rel("sub/moved.txt")), "hello world");
    ASSERT_EQ(sh("cp '" + d + "/sub/moved.txt' '" + l + "/out.txt'"), 0);
    EXPECT_EQ(test::readFile(local.path() / "out.txt"), "hello world");
    EXPECT_NE(sh("rmdir '" + d + "/sub' 2>/dev/null"), 0);  // not empty
    ASSERT_EQ(sh("rm '" + d + "/sub/moved.txt' && rmdir '" + d + "/sub' && rm '" + d + "/big.bin'"), 0);
    EXPECT_TRUE(server.list(work).empty());
    EXPECT_EQ(sh("ls -A '" + d + "' | wc -l | grep -qx 0"), 0);
    EXPECT_NE(sh("ln -s x '" + d + "/link' 2>/dev/null"), 0);  // symbolic links are refused
}

TEST_F(E2ETest, AFileChangedOnTheServerShowsAfterRevalidation) {
    server.write(rel("f.txt"), "one");
    ASSERT_TRUE(eventually([&] { return fs::exists(at("f.txt")); }));
    EXPECT_EQ(test::readFile(at("f.txt")), "one");
    std::this_thread::sleep_for(milliseconds(1100));
    server.write(rel("f.txt"), "two, and longer");
    EXPECT_TRUE(eventually([&] { return test::readFile(at("f.txt")) == "two, and longer"; }));
}

TEST_F(E2ETest, AStaleLocalEditDoesNotOverwriteAChangedRemoteFile) {
    ASSERT_EQ(sh("printf base > '" + at("doc.txt").string() + "'"), 0);
    ASSERT_EQ(server.read(rel("doc.txt")), "base");
    int fd = ::open(at("doc.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(milliseconds(1100));
    server.write(rel("doc.txt"), "changed on the server");
    std::string edit = "local edit";
    ASSERT_EQ(::pwrite(fd, edit.data(), edit.size(), 0), static_cast<ssize_t>(edit.size()));
    ::close(fd);
    EXPECT_EQ(server.read(rel("doc.txt")), "changed on the server");
    std::optional<std::string> copy;
    ASSERT_TRUE(eventually([&] {
        for (auto& n : server.list(work)) {
            if (n.find("sync-conflict") != std::string::npos) copy = server.read(rel(n));
        }
        return copy == "local edit";  // (it may be listed before all of it arrived)
    }));
    EXPECT_EQ(copy, "local edit");
}

TEST_F(E2ETest, AWriteWhileTheServerIsAwayIsSentWhenItReturns) {
    ASSERT_EQ(sh("ls '" + (dir() / work).string() + "' >/dev/null"), 0);
    server.proxy->setDown(true);
    ASSERT_EQ(sh("printf 'written while away' > '" + at("away.txt").string() + "'"), 0);
    EXPECT_EQ(test::readFile(at("away.txt")), "written while away");
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_FALSE(server.read(rel("away.txt")));
    server.proxy->setDown(false);
    EXPECT_TRUE(eventually([&] { return server.read(rel("away.txt")) == "written while away"; }, seconds(60)));
}

// Reconnecting restarts the folder's process without touching the record, its sync rules or a write
// the server has not received: the write lands once, when the server is back.
TEST_F(E2ETest, ReconnectKeepsTheRecordAndAWriteMadeWhileTheServerIsAway) {
    const SyncRule rule{"/Pinned", qm::ContentPolicy::pinned};
    MountStore::shared().upsertSyncRule(rule, server.mount.uuid);
    ASSERT_EQ(sh("ls '" + (dir() / work).string() + "' >/dev/null"), 0);
    server.proxy->setDown(true);
    ASSERT_EQ(sh("printf 'kept across reconnect' > '" + at("kept.txt").string() + "'"), 0);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_FALSE(server.read(rel("kept.txt")));

    MountRegistrar::shared().reconnect(server.mount);
    server.proxy->setDown(false);
    const auto id = MountRegistrar::domainIdentifier(server.mount.uuid);
    EXPECT_TRUE(eventually([&] { return fp::FuseDomainRegistry().ensureRunning(id); }));
    EXPECT_TRUE(eventually([&] { return server.read(rel("kept.txt")) == "kept across reconnect"; }, seconds(60)));
    EXPECT_EQ(server.list(work), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(test::readFile(at("kept.txt")), "kept across reconnect");
    auto stored = MountStore::shared().fetchByUUID(server.mount.uuid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->displayName, server.mount.displayName);
    EXPECT_EQ(MountStore::shared().syncRules(server.mount.uuid), std::vector<SyncRule>{rule});
    EXPECT_FALSE(fs::exists(fp::FuseDomainRegistry::rescueRoot()));
}
