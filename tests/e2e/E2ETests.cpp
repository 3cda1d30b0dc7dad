// A registered mount of each real test server is a folder under ~/Quillmere that ordinary programs
// list, read, write, rename and delete in; the server's own folder (or bucket) is checked directly.
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "support/TcpProxy.hpp"
#include "support/TestPaths.hpp"
#include "support/TestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

using namespace qm;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

std::string protocol() {
    const char* p = std::getenv("QM_E2E_PROTOCOL");
    return p ? p : "sftp";
}

// Bytes that differ from one megabyte to the next, so a piece out of place shows.
std::string patterned(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i >> 20) * 7 + i % 251);
    return s;
}

// Writes `bytes` at `at` through the descriptor in pieces of 1 MiB, as dd bs=1M does.
bool writeAt(int fd, const std::string& bytes, off_t at) { return test::writeInPieces(fd, bytes, at, 1 << 20); }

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
    // The server's folder on the local disk (SFTP, WebDAV, SMB; empty for S3): lets a test make a
    // folder the server's user cannot write to.
    fs::path localRoot;
    // S3: the multipart uploads begun and not finished below a prefix (relative to workRoot).
    std::function<std::size_t(const std::string&)> unfinishedUploads = [](const std::string&) {
        return std::size_t(0);
    };
};

std::vector<std::string> listDir(const fs::path& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A server process of the test's own over the fixture server's data (sshd, smbd, Apache or radosgw),
// that the test kills with SIGKILL and starts again on the same port.
struct OwnServerProcess {
    std::string script;  // the fixture's server script
    fs::path dir;        // the instance's own files
    std::string action(const std::string& what) const { return "'" + script + "' " + what + " '" + dir.string() + "'"; }
    bool start() const { return sh(action("instance-start") + " >/dev/null") == 0; }
    void kill() const { sh(action("instance-kill")); }
    int port() const { return std::stoi(test::readFile(dir / "port")); }
};

// The mount reaches the server through a relay the test can take down, or straight at `ownPort`, a
// server process of the test's own.
Server makeServer(std::optional<int> ownPort = std::nullopt) {
    Server s;
    s.mount.uuid = UUID::random();
    s.mount.protocolType = protocol();
    s.mount.displayName = "E2E " + protocol();
    s.mount.createdAt = system_clock::now();
    s.mount.useTLS = false;
    auto localFolder = [&](const fs::path& base) {
        s.localRoot = base;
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
        s.mount.port = ownPort.value_or(s.proxy->port());
        s.mount.sharePath = "/";
        s.mount.username = env.at("USER");
        s.secret = env.at("PASSWORD");
        s.workRoot = env.at("ROOT").substr(1);  // the SFTP mount's root is the server's "/"
        localFolder(env.at("ROOT"));
    } else if (protocol() == "webdav") {
        auto env = test::serverEnv("webdav");
        s.proxy = std::make_unique<test::TcpProxy>("127.0.0.1", std::stoi(env.at("port")));
        s.mount.host = "http://127.0.0.1:" + std::to_string(ownPort.value_or(s.proxy->port())) + "/dav";
        s.mount.sharePath = "/";
        s.mount.username = env.at("user");
        s.secret = env.at("password");
        localFolder(env.at("data_dir"));
    } else if (protocol() == "smb") {
        auto env = test::serverEnv("smb");
        s.proxy = std::make_unique<test::TcpProxy>("127.0.0.1", std::stoi(env.at("SMB_PORT")));
        s.mount.host = "127.0.0.1";
        s.mount.port = ownPort.value_or(s.proxy->port());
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
        auto config = s3::ClientConfig{env.at("REGION"), env.at("ENDPOINT"), false,
                                       {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}};
        s.unfinishedUploads = [config, bucket](const std::string& prefix) {
            return s3::S3Client(config).listMultipartUploads(bucket, prefix).size();
        };
        s.mount.host = "http://127.0.0.1:" + std::to_string(ownPort.value_or(s.proxy->port()));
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
                *shared =
                    MountAdapterFactory::connectedAdapter(direct, MountAdapterFactory::EncryptionDecision::disabled());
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
        setenv("QUILLMERE_FILEPROVIDER_PATH", test::fileProviderBinary(), 1);
        setenv("QUILLMERE_FP_LISTING_TTL_MS", "300", 1);
        setenv("QUILLMERE_FP_RETRY_INITIAL_MS", "200", 1);
        setenv("QUILLMERE_FP_REQUEST_TIMEOUT_MS", "15000", 1);
    }

    void SetUp() override {
        if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
        std::optional<int> ownPort;
        if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("ServerProcess") !=
            std::string::npos) {
            // The mount reaches a server process of this test's own.
            own.script =
                std::string(test::testServersDir()) + "/server-" + (protocol() == "sftp" ? "sshd" : protocol()) + ".sh";
            // Its files lie where the server's own users can reach them.
            own.dir = fs::path(std::getenv("QM_TEST_STATE")) / ("own-" + UUID::random().uuidString().substr(0, 8));
            fs::create_directories(own.dir);
            fs::permissions(own.dir, fs::perms(0755));
            ASSERT_TRUE(own.start()) << "cannot start " << own.script;
            ownPort = own.port();
        }
        server = makeServer(ownPort);
        domain = MountRegistrar::domainIdentifier(server.mount.uuid);
        if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("FullLocalDisk") !=
            std::string::npos) {
            // The mount's local data on a small file system of its own, before its process starts.
            if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
            smallDisk = fp::FuseDomainRegistry::dataDirectory(domain);
            fs::create_directories(smallDisk);
            ASSERT_EQ(::mount("tmpfs", smallDisk.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
        }
        const std::string testName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (testName.find("Encrypted") != std::string::npos) {
            // One encrypted block per file under the mount's vault key.
            server.mount.encryption = MountEncryption::cryptomator;
            ASSERT_TRUE(CredentialStore::setVaultKey(vaultKey, server.mount.uuid));
        }
        if (testName.find("SignIn") != std::string::npos && protocol() == "webdav") {
            // A user of this test's own, whose password the test changes on the server.
            htpasswd = fs::path(test::serverEnv("webdav").at("data_dir")).parent_path() / "htpasswd";
            server.mount.username = "qm-" + UUID::random().uuidString().substr(0, 8);
            ASSERT_EQ(sh("htpasswd -b '" + htpasswd.string() + "' '" + *server.mount.username + "' '" + server.secret +
                         "' 2>/dev/null"),
                      0);
        }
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
        struct OwnEnds {
            OwnServerProcess& own;
            ~OwnEnds() {
                if (own.script.empty()) return;
                own.kill();
                std::error_code ec;
                fs::remove_all(own.dir, ec);
            }
        } ownEnds{own};
        if (!server.proxy) return;
        server.proxy->setDown(false);
        MountRegistrar::shared().unregister(server.mount);
        EXPECT_FALSE(fs::exists(mountPoint / "x")) << "the folder is still mounted";
        // What the removal kept of this test's writes is no concern of the next test.
        std::error_code ec;
        fs::remove_all(fp::FuseDomainRegistry::rescueRoot(), ec);
        if (!smallDisk.empty()) ::umount2(smallDisk.c_str(), MNT_DETACH);
        if (!server.localRoot.empty()) sh("chmod -R u+w '" + (server.localRoot / work).string() + "' 2>/dev/null");
        if (!htpasswd.empty())
            sh("htpasswd -D '" + htpasswd.string() + "' '" + *server.mount.username + "' 2>/dev/null");
    }

    // The writes the serving process still holds to send.
    int pendingWrites() {
        auto reply = fp::FuseDomainRegistry::sendControl(domain, "pending");
        return reply ? std::stoi(*reply) : -1;
    }

    // The serving process of this test's mount (started by the registry for this test).
    pid_t servingProcess() {
        DIR* d = ::opendir("/proc");
        pid_t found = 0;
        while (auto* e = d ? ::readdir(d) : nullptr) {
            pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            // A process may end while it is read: its command line is then empty.
            std::string cmd;
            int fd = ::open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[4096];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<std::size_t>(n));
                ::close(fd);
            }
            if (cmd.find("quillmere-fileprovider") != std::string::npos && cmd.find(domain) != std::string::npos)
                found = pid;
        }
        if (d) ::closedir(d);
        return found;
    }

    // A folder "ro" below the work folder that the server's user can list and read but not change,
    // holding "src.txt" and "existing.txt". False where the server has no such folders (S3).
    bool makeReadOnlyFolder() {
        if (server.localRoot.empty()) return false;
        auto ro = server.localRoot / work / "ro";
        fs::create_directories(ro);
        test::writeFile(ro / "src.txt", "source");
        test::writeFile(ro / "existing.txt", "existing");
        fs::permissions(ro / "src.txt", fs::perms(0444));
        fs::permissions(ro / "existing.txt", fs::perms(0444));
        fs::permissions(ro, fs::perms(0555));
        EXPECT_TRUE(eventually([&] { return fs::exists(at("ro/existing.txt")); }));
        return true;
    }

    bool hasConflictCopy() {
        for (auto& n : server.list(work)) {
            if (n.find("sync-conflict") != std::string::npos) return true;
        }
        return false;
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

    OwnServerProcess own;
    Server server;
    std::string domain;
    fs::path smallDisk;
    fs::path htpasswd;  // the WebDAV server's password file, when the test has a user of its own
    Bytes vaultKey = Bytes(32, 0x5a);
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
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; })) << "the conflict copy is still to be sent";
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

TEST_F(E2ETest, AnInterruptedOverwriteLeavesOneWholeVersionAndCompletes) {
    std::string oldData(24 << 20, 'o'), newData(16 << 20, 'n');
    for (std::size_t i = 0; i < newData.size(); i += 4096) newData[i] = static_cast<char>('a' + (i / 4096) % 26);
    test::writeFile(local.path() / "old.bin", oldData);
    test::writeFile(local.path() / "new.bin", newData);
    // The process is killed only once its send can be seen to have begun on the server, so that all
    // of the copy was written (S3's uploads cannot be watched).
    std::vector<std::string> interruptions = {"relay cut"};
    if (!server.localRoot.empty()) interruptions.push_back("serving process killed");
    for (const auto& how : interruptions) {
        SCOPED_TRACE(how);
        ASSERT_EQ(sh("cp '" + (local.path() / "old.bin").string() + "' '" + at("f.bin").string() + "'"), 0);
        ASSERT_EQ(server.read(rel("f.bin")), oldData);
        auto before = server.list(work);
        // The upload may begin while the bytes are still being written: the writer says when all
        // of them were taken, and closes only then.
        std::atomic<bool> written{false};
        std::thread copy([&] {
            int fd = ::open(at("f.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return;
            written = writeAt(fd, newData, 0);
            ::close(fd);
        });
        // Interrupt once everything was written and as soon as the upload shows on the server (an
        // entry of its own, or the file itself changing), or after a moment where nothing can be seen.
        auto started = steady_clock::now();
        auto writtenAt = started;
        while (steady_clock::now() - started < seconds(30)) {
            if (!written) {
                writtenAt = steady_clock::now();
            } else if (server.localRoot.empty()
                           ? steady_clock::now() - writtenAt > milliseconds(100)
                           : server.list(work) != before ||
                                 fs::file_size(server.localRoot / work / "f.bin") != oldData.size()) {
                break;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        if (!written) {
            copy.join();
            FAIL() << "the new contents could not be written";
        }
        if (how == "relay cut") {
            server.proxy->setDown(true);
        } else {
            pid_t pid = servingProcess();
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGKILL);
        }
        copy.join();
        auto meanwhile = server.read(rel("f.bin"));
        EXPECT_TRUE(meanwhile == oldData || meanwhile == newData)
            << "a torn file of " << (meanwhile ? meanwhile->size() : 0);
        std::this_thread::sleep_for(seconds(2));
        if (how == "relay cut") {
            server.proxy->setDown(false);
        } else {
            ASSERT_TRUE(fp::FuseDomainRegistry().ensureRunning(domain));
        }
        // A writer killed before its close left no version of the file: what it wrote is kept aside
        // and the server keeps its file. (The close may have come just before the kill: then the
        // file is sent.)
        const auto keptAside = fp::FuseDomainRegistry::dataDirectory(domain) / "unfinished" / "f.bin";
        EXPECT_TRUE(eventually([&] {
            return server.read(rel("f.bin")) == newData ||
                   (how != "relay cut" && fs::exists(keptAside) && pendingWrites() == 0);
        }, seconds(90)))
            << "the server holds " << (server.read(rel("f.bin")) ? server.read(rel("f.bin"))->size() : 0) << " bytes";
        if (fs::exists(keptAside)) {
            EXPECT_EQ(test::readFile(keptAside), newData);
            EXPECT_EQ(server.read(rel("f.bin")), oldData);
            fs::remove(keptAside);
        }
        EXPECT_FALSE(hasConflictCopy()) << "a retry of our own send is no conflict";
        ASSERT_EQ(sh("rm -f '" + at("f.bin").string() + "'"), 0);
    }
}

TEST_F(E2ETest, ARefusedRenameLeavesItsTargetAlone) {
    ASSERT_EQ(sh("printf target > '" + at("target.txt").string() + "'"), 0);
    if (makeReadOnlyFolder()) {
        // The server refuses to take src.txt out of the read-only folder.
        EXPECT_NE(sh("mv '" + at("ro/src.txt").string() + "' '" + at("target.txt").string() + "' 2>/dev/null"), 0);
        EXPECT_EQ(server.read(rel("target.txt")), "target");
        EXPECT_EQ(server.read(rel("ro/src.txt")), "source");
        EXPECT_EQ(test::readFile(at("target.txt")), "target");
    }
    // A folder moved over an empty one (S3 refuses to move folders at all).
    ASSERT_EQ(sh("mkdir '" + at("a").string() + "' '" + at("b").string() + "' && printf x > '" +
                 at("a/in.txt").string() + "'"),
              0);
    int rc = sh("mv -T '" + at("a").string() + "' '" + at("b").string() + "' 2>/dev/null");
    auto names = server.list(work);
    if (rc == 0) {
        EXPECT_EQ(server.read(rel("b/in.txt")), "x");
    } else {
        EXPECT_NE(std::find(names.begin(), names.end(), "b"), names.end()) << "the target folder is gone";
        EXPECT_EQ(server.read(rel("a/in.txt")), "x");
    }
    // Replacing a file is one move on every server: the old target is never deleted first.
    ASSERT_EQ(sh("printf new > '" + at("new.txt").string() + "' && mv '" + at("new.txt").string() + "' '" +
                 at("target.txt").string() + "'"),
              0);
    EXPECT_EQ(server.read(rel("target.txt")), "new");
    EXPECT_FALSE(server.read(rel("new.txt")));
}

TEST_F(E2ETest, RefusedWritesFailAndAreKeptAsideNotRetried) {
    const std::string longName(256, 'n');
    EXPECT_EQ(sh("{ echo x > '" + at(longName).string() + "'; } 2>&1 | grep -q 'too long'"), 0);
    // Apache's WebDAV answers a folder its user cannot write with 500, a passing failure that is
    // retried; a server refuses with 403 only by its own configuration.
    if (protocol() != "webdav" && makeReadOnlyFolder()) {
        // (/bin/echo checks its last close, which sends the file; the shell's own echo does not.)
        EXPECT_NE(sh("/bin/echo refused > '" + at("ro/new.txt").string() + "' 2>/dev/null"), 0);
        EXPECT_NE(sh("/bin/echo overwritten > '" + at("ro/existing.txt").string() + "' 2>/dev/null"), 0);
        EXPECT_FALSE(server.read(rel("ro/new.txt")));
        EXPECT_EQ(server.read(rel("ro/existing.txt")), "existing");
        EXPECT_TRUE(eventually([&] { return !fs::exists(at("ro/new.txt")); }, seconds(5)));
        EXPECT_TRUE(eventually([&] { return test::readFile(at("ro/existing.txt")) == "existing"; }, seconds(5)));
        auto refused = fp::FuseDomainRegistry::dataDirectory(domain) / "refused";
        EXPECT_EQ(test::readFile(refused / "new.txt"), "refused\n");
        EXPECT_EQ(test::readFile(refused / "existing.txt"), "overwritten\n");
    }
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; }, seconds(5))) << "nothing is retried";
}

TEST_F(E2ETest, SmallShellWritesLandWhole) {
    const std::string unicode = "gr\xc3\xbc\xc3\x9f" "e-\xe6\x97\xa5\xe6\x9c\xac.txt";
    ASSERT_EQ(sh("echo hello > '" + at("hello.txt").string() + "'"), 0);
    EXPECT_EQ(server.read(rel("hello.txt")), "hello\n");
    ASSERT_EQ(sh("printf more >> '" + at("hello.txt").string() + "'"), 0);
    EXPECT_EQ(server.read(rel("hello.txt")), "hello\nmore");
    ASSERT_EQ(sh("echo unicode > '" + at(unicode).string() + "'"), 0);
    EXPECT_EQ(server.read(rel(unicode)), "unicode\n");
    ASSERT_EQ(sh("touch '" + at("empty.txt").string() + "'"), 0);
    EXPECT_TRUE(eventually([&] { return server.read(rel("empty.txt")) == ""; }));
    EXPECT_FALSE(hasConflictCopy());
    EXPECT_EQ(test::readFile(at("hello.txt")), "hello\nmore");
    // An editor's save: the new contents written beside the file and renamed over it.
    ASSERT_EQ(sh("vim -Es -u NONE -c 'set backupcopy=no writebackup' -c '%s/hello/edited/' -c wq '" +
                 at("hello.txt").string() + "'"),
              0);
    EXPECT_EQ(server.read(rel("hello.txt")), "edited\nmore\n");
    EXPECT_FALSE(hasConflictCopy());
}

TEST_F(E2ETest, ACopyWhileTheServerIsAwayIsKeptAndSent) {
    std::string data(2 << 20, 'c');
    test::writeFile(local.path() / "file.bin", data);
    ASSERT_EQ(sh("printf seen > '" + at("seen.txt").string() + "'"), 0);
    ASSERT_EQ(sh("ls '" + (dir() / work).string() + "' >/dev/null"), 0);
    server.proxy->setDown(true);
    ASSERT_EQ(sh("cp '" + (local.path() / "file.bin").string() + "' '" + at("new.bin").string() + "'"), 0);
    EXPECT_EQ(sh("cmp -s '" + (local.path() / "file.bin").string() + "' '" + at("new.bin").string() + "'"), 0);
    EXPECT_EQ(sh("ls '" + (dir() / work).string() + "' | grep -qx seen.txt"), 0) << "the last listing answers";
    EXPECT_NE(sh("stat '" + at("absent.txt").string() + "' >/dev/null 2>&1"), 0);
    EXPECT_FALSE(server.read(rel("new.bin")));
    server.proxy->setDown(false);
    EXPECT_TRUE(eventually([&] { return server.read(rel("new.bin")) == data; }, seconds(60)));
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; }));
}

TEST_F(E2ETest, TheLastCloseLandsAfterTheServerWasAway) {
    std::string first(1 << 20, 'a'), more(4 << 20, 'b');
    int fd = ::open(at("grow.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ::close(::dup(fd));  // a flush: sends what is there so far
    EXPECT_EQ(server.read(rel("grow.bin")), first);
    server.proxy->setDown(true);
    std::this_thread::sleep_for(seconds(2));
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    EXPECT_EQ(::close(fd), 0);
    server.proxy->setDown(false);
    EXPECT_TRUE(eventually([&] { return server.read(rel("grow.bin")) == first + more; }, seconds(90)));
    EXPECT_FALSE(hasConflictCopy());
}

TEST_F(E2ETest, AFullLocalDiskIsNoSpaceNotACrash) {
    std::string big(6 << 20, 'b');
    test::writeFile(local.path() / "big.bin", big);
    EXPECT_EQ(sh("cp '" + (local.path() / "big.bin").string() + "' '" + at("big.bin").string() +
                 "' 2>&1 | grep -q 'No space left'"),
              0);
    EXPECT_TRUE(fp::FuseDomainRegistry::sendControl(domain, "ping")) << "the serving process ended";
    sh("rm -f '" + at("big.bin").string() + "'");
    ASSERT_EQ(sh("printf small > '" + at("small.txt").string() + "'"), 0);
    EXPECT_EQ(server.read(rel("small.txt")), "small");
    // The landed file moves into the cache under a passing name after its close returned: only a
    // name that stays is left behind.
    std::string leftover;
    auto noLeftovers = [&] {
        leftover.clear();
        for (auto& e : fs::recursive_directory_iterator(smallDisk)) {
            auto name = e.path().filename().string();
            if (name.find(".incoming") != std::string::npos || name.find(".json.tmp") != std::string::npos)
                leftover = name;
        }
        return leftover.empty();
    };
    EXPECT_TRUE(eventually(noLeftovers, seconds(10))) << leftover;
}

TEST_F(E2ETest, AServerThatStopsAnsweringFailsTheCallsAndKeepsTheWrites) {
    ASSERT_EQ(sh("printf seen > '" + at("seen.txt").string() + "'"), 0);
    server.proxy->setHeld(true);
    // Each call comes back (failed) instead of hanging: timeout(1) would answer 124.
    int rc = sh("timeout 120 mkdir '" + at("held-dir").string() + "' 2>/dev/null");
    EXPECT_NE(rc, 0);
    EXPECT_NE(WEXITSTATUS(rc), 124);
    EXPECT_EQ(sh("timeout 120 sh -c \"printf kept > '" + at("held.txt").string() + "'\""), 0);
    EXPECT_EQ(test::readFile(at("held.txt")), "kept");
    server.proxy->setHeld(false);
    EXPECT_TRUE(eventually([&] { return server.read(rel("held.txt")) == "kept"; }, seconds(90)));
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; }, seconds(30)));
    EXPECT_FALSE(hasConflictCopy());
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

TEST_F(E2ETest, AFolderWithContentsMovesOnEveryServer) {
    // Where the server cannot move a folder (S3), mv is told so and copies and deletes by itself.
    ASSERT_EQ(sh("mkdir -p '" + at("d1/sub").string() + "' && printf a > '" + at("d1/a.txt").string() +
                 "' && printf b > '" + at("d1/sub/b.txt").string() + "'"),
              0);
    ASSERT_EQ(sh("mv '" + at("d1").string() + "' '" + at("d2").string() + "'"), 0);
    EXPECT_TRUE(eventually([&] { return server.read(rel("d2/sub/b.txt")) == std::optional<std::string>("b"); }));
    EXPECT_EQ(server.read(rel("d2/a.txt")), "a");
    EXPECT_FALSE(server.read(rel("d1/a.txt")));
    EXPECT_FALSE(fs::exists(at("d1")));
}

TEST_F(E2ETest, AFileHeldOpenReachesTheServerAtEachFsync) {
    int fd = ::open(at("log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (const std::string line : {"one\n", "two\n"}) {
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(::fsync(fd), 0);
    }
    EXPECT_EQ(server.read(rel("log.txt")), "one\ntwo\n") << "on the server while still open";
    EXPECT_EQ(::close(fd), 0);
}

// Times that programs set are the files' times afterwards, on every server and after the folder's
// process started again: a second rsync finds nothing to send, touch -d stays, tar keeps an
// archive's times.
TEST_F(E2ETest, TimesThatProgramsSetAreKept) {
    const auto tree = (local.path() / "tree").string();
    ASSERT_EQ(sh("mkdir -p '" + tree + "/sub' && for i in 1 2 3 4 5; do printf \"file $i\" > '" + tree +
                 "'/f$i.txt; done && printf deep > '" + tree + "/sub/deep.txt' && touch -d '2020-02-03 04:05:06' '" +
                 tree + "'/f*.txt '" + tree + "/sub/deep.txt'"),
              0);
    // Whole seconds: as rsync compares times by default.
    auto sameTime = [](const fs::path& a, const std::string& b) {
        return sh("test \"$(stat -c %Y '" + a.string() + "')\" = \"$(stat -c %Y '" + b + "')\"") == 0;
    };
    const std::string rsync = "rsync -a --stats '" + tree + "/' '" + at("rs").string() + "/'";
    ASSERT_EQ(sh(rsync + " >/dev/null"), 0);
    EXPECT_EQ(server.read(rel("rs/sub/deep.txt")), "deep");
    EXPECT_TRUE(sameTime(at("rs/f3.txt"), tree + "/f3.txt"));
    EXPECT_EQ(sh(rsync + " | grep -q '^Number of regular files transferred: 0$'"), 0)
        << "the second rsync sent files again";

    ASSERT_EQ(sh("touch -d '2019-01-02 03:04:05' '" + at("rs/f1.txt").string() + "'"), 0);
    const std::string stamp = "$(date -d '2019-01-02 03:04:05' +%s)";
    EXPECT_EQ(sh("test \"$(stat -c %Y '" + at("rs/f1.txt").string() + "')\" = \"" + stamp + "\""), 0);
    MountRegistrar::shared().reconnect(server.mount);
    ASSERT_TRUE(eventually([&] { return fp::FuseDomainRegistry().ensureRunning(domain); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(at("rs/f1.txt")); }));
    EXPECT_EQ(sh("test \"$(stat -c %Y '" + at("rs/f1.txt").string() + "')\" = \"" + stamp + "\""), 0)
        << "the time did not outlast a restart";
    EXPECT_TRUE(sameTime(at("rs/f2.txt"), tree + "/f2.txt"));
    EXPECT_EQ(test::readFile(at("rs/f1.txt")), "file 1");

    const auto archive = (local.path() / "tree.tar").string();
    ASSERT_EQ(sh("tar -C '" + tree + "' -cf '" + archive + "' . && mkdir '" + at("tx").string() + "' && tar -C '" +
                 at("tx").string() + "' -xf '" + archive + "'"),
              0);
    EXPECT_EQ(server.read(rel("tx/f4.txt")), "file 4");
    EXPECT_TRUE(sameTime(at("tx/f4.txt"), tree + "/f4.txt"));
    EXPECT_TRUE(sameTime(at("tx/sub/deep.txt"), tree + "/sub/deep.txt"));
}

// A program learns why a call failed: the cause's own error code, never a bare input/output error.
TEST_F(E2ETest, ProgramsSeeTheCauseOfAFailure) {
    struct Case {
        const char* what;
        std::string command;
        const char* message;
    };
    std::vector<Case> cases = {{"a name over 255 bytes", "touch '" + at(std::string(256, 'n')).string() + "'",
                                "File name too long"}};
    // Apache's WebDAV answers a folder its user cannot write with 500 (see above).
    if (protocol() != "webdav" && makeReadOnlyFolder()) {
        cases.push_back({"a rename the server refuses",
                         "mv '" + at("ro/src.txt").string() + "' '" + at("out.txt").string() + "'",
                         "Permission denied"});
        cases.push_back({"a new file the server refuses", "/bin/echo x > '" + at("ro/new.txt").string() + "'",
                         "Permission denied"});
    }
    ASSERT_EQ(sh("ls '" + (dir() / work).string() + "' >/dev/null"), 0);
    cases.push_back({"a new folder while the server is away", "mkdir '" + at("away-dir").string() + "'",
                     "Host is down"});
    const fs::path said = local.path() / "said.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.message) == "Host is down") server.proxy->setDown(true);
        sh("{ " + c.command + "; } 2>'" + said.string() + "'");
        EXPECT_NE(test::readFile(said).find(c.message), std::string::npos) << test::readFile(said);
    }
    server.proxy->setDown(false);
    EXPECT_EQ(sh("mkdir '" + at("back-dir").string() + "'"), 0);
}

TEST_F(E2ETest, AFileNotSeenBeforeReadsWholeWhileItArrivesAndAfterwardsFromTheCache) {
    std::string data(20 * 1024 * 1024 + 4099, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919 + i / 65536) % 251);
    test::writeFile(local.path() / "src.bin", data);
    server.write(rel("big.bin"), data);
    ASSERT_TRUE(eventually([&] { return fs::exists(at("big.bin")); }));
    const auto compare = "cmp '" + (local.path() / "src.bin").string() + "' '" + at("big.bin").string() + "'";
    ASSERT_EQ(sh(compare), 0);
    // The whole file is kept in the mount's cache, and read from there while the server is away.
    auto cache = fp::FuseDomainRegistry::dataDirectory(domain) / "cache";
    EXPECT_TRUE(eventually([&] {
        for (auto& name : listDir(cache)) {
            std::error_code ec;
            if (name.ends_with(".data") && fs::file_size(cache / name, ec) == data.size()) return true;
        }
        return false;
    }));
    server.proxy->setDown(true);
    EXPECT_EQ(sh(compare), 0);
}


// Larger than one part of a multipart upload: the upload follows the writing and lands whole.
TEST_F(E2ETest, LargeFilesWrittenInOrderLandWhole) {
    const auto data = patterned(40 << 20, 'a');
    test::writeFile(local.path() / "big.bin", data);
    ASSERT_EQ(sh("dd if='" + (local.path() / "big.bin").string() + "' of='" + at("dd.bin").string() +
                 "' bs=1M status=none"), 0);
    ASSERT_EQ(sh("cp '" + (local.path() / "big.bin").string() + "' '" + at("cp.bin").string() + "'"), 0);
    for (const char* name : {"dd.bin", "cp.bin"}) {
        SCOPED_TRACE(name);
        auto there = server.read(rel(name));
        EXPECT_TRUE(there == data) << "the server holds " << (there ? there->size() : 0) << " bytes";
    }
}

TEST_F(E2ETest, AnUploadCutHalfWayOrAFileRewrittenBeforeItsCloseLandsAsItsFinalBytes) {
    const auto first = patterned(20 << 20, 'a');
    const auto second = patterned(20 << 20, 'q');
    struct Case {
        const char* name;
        bool cut;      // the relay goes down half-way, and comes back after the close
        off_t second;  // where the second half is written: its end (in order), or 0 (over the first)
    };
    for (const Case& c : {Case{"cut.bin", true, static_cast<off_t>(first.size())}, Case{"rewritten.bin", false, 0}}) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.second == 0 ? second : first + second;
        int fd = ::open(at(c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAt(fd, first, 0));
        if (c.cut) server.proxy->setDown(true);
        ASSERT_TRUE(writeAt(fd, second, c.second));
        EXPECT_EQ(::close(fd), 0);
        if (c.cut) {
            auto meanwhile = server.read(rel(c.name));
            EXPECT_FALSE(meanwhile && *meanwhile != expected) << "a piece of " << meanwhile->size() << " bytes landed";
            server.proxy->setDown(false);
        }
        EXPECT_TRUE(eventually([&] { return server.read(rel(c.name)) == expected; }, seconds(90)));
        EXPECT_EQ(server.list(work), std::vector<std::string>{c.name}) << "an upload left a piece behind";
        ASSERT_EQ(sh("rm -f '" + at(c.name).string() + "'"), 0);
    }
}

// The folder's process killed while a program is in the middle of overwriting a file: what the
// program wrote so far is no version of the file. It is never sent; it is kept in the mount's local
// data, the server keeps its file whole, and nothing the cut-off upload began stays on the server.
TEST_F(E2ETest, AFileHalfWrittenWhenTheProcessIsKilledIsKeptAsideNotSent) {
    const auto oldData = patterned(1 << 20, 'o');
    const auto written = patterned(40 << 20, 'n');  // more than two parts of an S3 multipart upload
    test::writeFile(local.path() / "old.bin", oldData);
    ASSERT_EQ(sh("cp '" + (local.path() / "old.bin").string() + "' '" + at("f.bin").string() + "'"), 0);
    ASSERT_EQ(server.read(rel("f.bin")), oldData);
    const auto before = server.list(work);
    int fd = ::open(at("f.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAt(fd, written, 0));
    // Killed once the upload that follows the writes shows on the server, the file still open.
    EXPECT_TRUE(eventually([&] {
        return server.list(work) != before || server.unfinishedUploads(rel("f.bin")) > 0;
    }, seconds(30)));
    pid_t pid = servingProcess();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return fp::FuseDomainRegistry().ensureRunning(domain); }));
    // Once the server answers again (a listing asks it).
    EXPECT_TRUE(eventually(
        [&] {
            return sh("ls '" + (dir() / work).string() + "' >/dev/null") == 0 &&
                   server.list(work) == std::vector<std::string>{"f.bin"} &&
                   server.unfinishedUploads(rel("f.bin")) == 0;
        },
        seconds(30)))
        << "left on the server: " << ::testing::PrintToString(server.list(work)) << ", "
        << server.unfinishedUploads(rel("f.bin")) << " unfinished uploads";
    EXPECT_EQ(server.read(rel("f.bin")), oldData);
    EXPECT_EQ(pendingWrites(), 0);
    const auto kept = fp::FuseDomainRegistry::dataDirectory(domain) / "unfinished" / "f.bin";
    EXPECT_TRUE(test::readFile(kept) == written) << "kept " << fs::file_size(kept) << " bytes";
    EXPECT_TRUE(eventually([&] { return sh("cmp -s '" + (local.path() / "old.bin").string() + "' '" +
                                           at("f.bin").string() + "'") == 0; }));
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(server.read(rel("f.bin")), oldData) << "sent after all";
}

// A file made while the server is away under a name the server has (but the folder's listing did not
// show yet) never replaces the server's file: it lands beside it as a conflict copy.
TEST_F(E2ETest, AFileMadeWhileTheServerIsAwayNeverReplacesOneItHas) {
    struct Case {
        std::string name;
        std::string mine;
    };
    std::vector<Case> cases = {{"taken.txt", "mine"}};
    // A file of several parts goes as an S3 multipart upload.
    if (protocol() == "s3") cases.push_back({"taken-big.bin", patterned(65 << 20, 'm')});
    ASSERT_EQ(sh("ls '" + (dir() / work).string() + "' >/dev/null"), 0);
    server.proxy->setDown(true);
    for (const auto& c : cases) {
        server.write(rel(c.name), "the server's");
        test::writeFile(local.path() / c.name, c.mine);
        ASSERT_EQ(sh("cp '" + (local.path() / c.name).string() + "' '" + at(c.name).string() + "'"), 0) << c.name;
    }
    server.proxy->setDown(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> copy;
        EXPECT_TRUE(eventually([&] {
            for (auto& n : server.list(work)) {
                if (n.rfind(c.name.substr(0, c.name.find('.')) + ".sync-conflict", 0) == 0)
                    copy = server.read(rel(n));
            }
            return copy == c.mine;
        }, seconds(120))) << "no conflict copy with our bytes";
        EXPECT_EQ(server.read(rel(c.name)), "the server's");
    }
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; }));
}

// SFTP carries modification times in whole seconds: a change on the server within the second of the
// version the mount holds, of the same size, leaves that version's tag as it was. A send against it
// still finds the change and keeps the local edit as a conflict copy.
TEST_F(E2ETest, AChangeOnTheServerInTheSameSecondIsNotOverwritten) {
    if (protocol() != "sftp") GTEST_SKIP() << "whole-second times with nothing finer are SFTP's";
    ASSERT_EQ(sh("printf aaaa > '" + at("s.txt").string() + "'"), 0);
    ASSERT_EQ(server.read(rel("s.txt")), "aaaa");
    const auto onServer = server.localRoot / work / "s.txt";
    struct stat before {};
    ASSERT_EQ(::stat(onServer.c_str(), &before), 0);
    server.write(rel("s.txt"), "bbbb");
    // Within the same second: the time as it was, to the second.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, onServer.c_str(), times, 0), 0);
    ASSERT_EQ(sh("printf more >> '" + at("s.txt").string() + "'"), 0);
    std::optional<std::string> copy;
    EXPECT_TRUE(eventually([&] {
        for (auto& n : server.list(work)) {
            if (n.find("sync-conflict") != std::string::npos) copy = server.read(rel(n));
        }
        return copy == "aaaamore";
    }));
    EXPECT_EQ(server.read(rel("s.txt")), "bbbb");
}

// Names an SMB server cannot hold are refused when the file or folder is made (EINVAL), never taken
// and then lost; a new letter case of a name is an ordinary rename.
TEST_F(E2ETest, NamesTheSMBServerCannotHoldAreRefusedAtOnce) {
    if (protocol() != "smb") GTEST_SKIP() << "SMB's names";
    const std::vector<std::string> refused = {"new\nline.txt", "tab\there.txt", "colon:.txt", "what?.txt",
                                              "star*.txt", "pipe|.txt", "less<.txt", "more>.txt",
                                              "quote\".txt", "dot.", "space ", "CON", "aux.txt", "NUL",
                                              "COM1", "LPT1"};
    ASSERT_EQ(sh("printf x > '" + at("ok.txt").string() + "'"), 0);
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        errno = 0;
        int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EINVAL);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(::mkdir(at(name).c_str(), 0755), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(::rename(at("ok.txt").c_str(), at(name).c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(server.list(work), std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(pendingWrites(), 0);
    ASSERT_EQ(sh("printf case > '" + at("cr.txt").string() + "'"), 0);
    EXPECT_EQ(sh("mv '" + at("cr.txt").string() + "' '" + at("CR.txt").string() + "'"), 0);
    EXPECT_EQ(server.list(work), (std::vector<std::string>{"CR.txt", "ok.txt"}));
    EXPECT_EQ(test::readFile(at("CR.txt")), "case");
}

// A server that takes connections and answers nothing does not hold up a file read before, nor the
// listing of its folder: they answer from what the mount holds.
TEST_F(E2ETest, CachedReadsAnswerWhileTheServerIsSilent) {
    ASSERT_EQ(sh("printf cached > '" + at("c.txt").string() + "'"), 0);
    ASSERT_EQ(test::readFile(at("c.txt")), "cached");
    server.proxy->setHeld(true);
    std::this_thread::sleep_for(milliseconds(400));  // past the listing's time to live
    // (timeout(1) ends a call that waits and answers 124; the bound is far above what this takes.)
    const std::string said = (local.path() / "said.txt").string();
    EXPECT_EQ(sh("timeout 20 cat '" + at("c.txt").string() + "' > '" + said + "'"), 0);
    EXPECT_EQ(test::readFile(said), "cached");
    EXPECT_EQ(sh("timeout 20 ls '" + (dir() / work).string() + "' | grep -qx c.txt"), 0);
    EXPECT_EQ(sh("timeout 20 cat '" + at("c.txt").string() + "' > '" + said + "'"), 0);
    EXPECT_EQ(test::readFile(said), "cached");
    server.proxy->setHeld(false);
}

namespace {

// One encrypted block as any client of the vault writes it, made with OpenSSL directly: a random
// 12-byte nonce, the AES-256-GCM ciphertext, the 16-byte tag.
std::string sealBlock(const Bytes& key, const std::string& plain) {
    unsigned char nonce[12];
    EXPECT_EQ(RAND_bytes(nonce, sizeof nonce), 1);
    std::string block(reinterpret_cast<char*>(nonce), sizeof nonce);
    block.resize(12 + plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(block.data() + 12), &len,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, block.data() + 12 + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return block;
}

// The plaintext of a stored block, opened with OpenSSL directly; nothing when it does not verify.
std::optional<std::string> openBlock(const Bytes& key, const std::string& block) {
    if (block.size() < 28) return std::nullopt;
    std::string plain(block.size() - 28, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(),
                           reinterpret_cast<const unsigned char*>(block.data())) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(block.data() + 12),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(block.data() + block.size() - 16)) == 1 &&
        EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional(plain) : std::nullopt;
}

}  // namespace

// An encrypted mount shows each file as it is: its size in stat and ls, its bytes to cmp, to a program
// that reads exactly that many bytes and to tar, also for a block another client of the vault wrote.
TEST_F(E2ETest, AnEncryptedMountShowsEachFilesOwnSizeAndBytes) {
    const std::string hundred = patterned(100, 'h');
    test::writeFile(local.path() / "hundred.txt", hundred);
    const auto d = (dir() / work).string();
    const auto l = local.path().string();
    ASSERT_EQ(sh("cp '" + l + "/hundred.txt' '" + d + "/hundred.txt'"), 0);
    const auto stored = server.read(rel("hundred.txt"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 128u) << "one block: nonce, ciphertext, tag";
    EXPECT_EQ(openBlock(vaultKey, *stored), hundred);

    const std::string other = patterned(5000, 'o');
    server.write(rel("other.bin"), sealBlock(vaultKey, other));
    ASSERT_TRUE(eventually([&] { return fs::exists(at("other.bin")); }));
    // The first read, by a program that reads exactly the size stat gives.
    struct stat st {};
    ASSERT_EQ(::stat(at("other.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    int fd = ::open(at("other.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < got.size()) {
        const ssize_t n = ::read(fd, got.data() + done, got.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    char more;
    EXPECT_EQ(::read(fd, &more, 1), 0) << "nothing past the size";
    ::close(fd);
    EXPECT_EQ(done, got.size());
    EXPECT_EQ(got, other);

    EXPECT_EQ(sh("stat -c %s '" + d + "/hundred.txt' | grep -qx 100"), 0);
    EXPECT_EQ(sh("ls -l '" + d + "' | awk '$NF == \"hundred.txt\" {print $5}' | grep -qx 100"), 0);
    EXPECT_EQ(sh("cmp '" + l + "/hundred.txt' '" + d + "/hundred.txt'"), 0);
    const auto tarSaid = local.path() / "tar.err";
    EXPECT_EQ(sh("tar -cf '" + l + "/out.tar' -C '" + d + "' . 2>'" + tarSaid.string() + "'"), 0);
    EXPECT_EQ(test::readFile(tarSaid), "") << "tar saw every file whole";
    ASSERT_EQ(sh("mkdir '" + l + "/back' && tar -xf '" + l + "/out.tar' -C '" + l + "/back'"), 0);
    EXPECT_EQ(test::readFile(local.path() / "back/hundred.txt"), hundred);
    EXPECT_EQ(test::readFile(local.path() / "back/other.bin"), other);
}

// The server refuses the sign-in (its password changed): writes are kept, tried again and sent once
// the server takes the sign-in again; nothing is set aside as refused.
TEST_F(E2ETest, ARefusedSignInKeepsTheWritesUntilTheServerTakesThemAgain) {
    // The SFTP and SMB servers' accounts are the system's (and S3's keys the gateway's), shared with
    // every test that runs meanwhile: their passwords are not changed under them.
    if (protocol() != "webdav") GTEST_SKIP() << "the password is changed on the WebDAV server, whose users are its own";
    auto refuseSignIn = [this](bool refuse) {
        ASSERT_EQ(sh("htpasswd -b '" + htpasswd.string() + "' '" + *server.mount.username + "' '" +
                     (refuse ? std::string("changed-on-the-server") : server.secret) + "' 2>/dev/null"),
                  0);
    };
    // How often the server refused this test's sign-ins so far, as its log says.
    const auto accessLog = fs::path(test::serverEnv("webdav").at("data_dir")).parent_path() / "logs/access.log";
    auto refusals = [this, accessLog] {
        std::ifstream in(accessLog);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(work) != std::string::npos && line.find("\" 401 ") != std::string::npos;
        return n;
    };
    ASSERT_EQ(sh("printf before > '" + at("before.txt").string() + "'"), 0);
    ASSERT_EQ(server.read(rel("before.txt")), "before");

    refuseSignIn(true);
    const int before = refusals();
    ASSERT_EQ(sh("printf kept > '" + at("kept.txt").string() + "'"), 0) << "kept, not refused";
    ASSERT_EQ(sh("printf changed > '" + at("before.txt").string() + "'"), 0);
    EXPECT_EQ(pendingWrites(), 2);
    EXPECT_TRUE(eventually([&] { return refusals() >= before + 3; }, seconds(90))) << "tried again";
    EXPECT_EQ(pendingWrites(), 2);
    EXPECT_FALSE(server.read(rel("kept.txt")));
    EXPECT_EQ(server.read(rel("before.txt")), "before");
    EXPECT_FALSE(fs::exists(fp::FuseDomainRegistry::dataDirectory(domain) / "refused"));

    refuseSignIn(false);
    EXPECT_TRUE(eventually([&] { return server.read(rel("kept.txt")) == "kept"; }, seconds(120)));
    EXPECT_TRUE(eventually([&] { return server.read(rel("before.txt")) == "changed"; }));
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; }));
    EXPECT_FALSE(hasConflictCopy());
}


// A shell holds a file open while five dd processes append 1 MiB each in turn; after the first the
// server process is killed, and it is started again 5 s later. The writers never fail, and the whole
// file is on the server soon after the server is back.
TEST_F(E2ETest, AppendsWhileTheServerProcessIsKilledLandSoonAfterItReturns) {
    std::string all;
    for (int i = 1; i <= 5; ++i) {
        auto piece = patterned(1 << 20, static_cast<char>('a' + i));
        test::writeFile(local.path() / ("p" + std::to_string(i)), piece);
        all += piece;
    }
    const auto target = at("appended.bin").string();
    auto append = [&](int i) {
        return sh("dd if='" + (local.path() / ("p" + std::to_string(i))).string() + "' of='" + target +
                  "' bs=1M count=1 oflag=append conv=notrunc status=none");
    };
    int holder = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(append(1), 0);
    own.kill();
    const auto killed = steady_clock::now();
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(append(i), 0) << "dd " << i;
    EXPECT_EQ(::close(holder), 0);
    EXPECT_TRUE(test::readFile(target) == all) << "the folder does not show what was written";
    std::this_thread::sleep_until(killed + seconds(5));
    ASSERT_TRUE(own.start());
    // Writes kept while the server was away are tried again within 30 s of its return, however many
    // flushes failed meanwhile.
    EXPECT_TRUE(eventually([&] { return server.read(rel("appended.bin")) == all; }, seconds(30)))
        << "the server holds " << (server.read(rel("appended.bin")) ? server.read(rel("appended.bin"))->size() : 0)
        << " bytes";
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; }));
    EXPECT_FALSE(hasConflictCopy());
}

// Right after the folder comes up, the server process is killed: a program can still create a new
// file in a folder whose listing is not known (other calls say "Host is down"); it is sent once the
// server is back, beside the file of that name the server got meanwhile.
TEST_F(E2ETest, ANewFileWhileTheServerProcessIsDownRightAfterMountingLandsBesideTheServers) {
    const auto ours = patterned(5 << 20, 'o');
    test::writeFile(local.path() / "ours.bin", ours);
    MountRegistrar::shared().reconnect(server.mount);
    ASSERT_TRUE(eventually([&] { return fp::FuseDomainRegistry().ensureRunning(domain); }));
    ASSERT_TRUE(eventually([&] { return fp::FuseDomainRegistry::sendControl(domain, "ping").has_value(); }));
    // The way to the work folder is looked up (its parents are listed); the folder itself is not listed.
    ASSERT_TRUE(eventually([&] { return sh("stat '" + (dir() / work).string() + "' >/dev/null 2>&1") == 0; }));
    own.kill();
    const fs::path said = local.path() / "said.txt";
    sh("ls '" + (dir() / work).string() + "' >/dev/null 2>'" + said.string() + "'");
    EXPECT_NE(test::readFile(said).find("Host is down"), std::string::npos) << test::readFile(said);
    ASSERT_EQ(sh("cp '" + (local.path() / "ours.bin").string() + "' '" + at("new.bin").string() + "'"), 0);
    EXPECT_EQ(sh("cmp -s '" + (local.path() / "ours.bin").string() + "' '" + at("new.bin").string() + "'"), 0);
    server.write(rel("new.bin"), "theirs");
    ASSERT_TRUE(own.start());
    std::optional<std::string> copy;
    EXPECT_TRUE(eventually(
        [&] {
            for (auto& n : server.list(work)) {
                if (n.find("sync-conflict") != std::string::npos) copy = server.read(rel(n));
            }
            return copy == ours;
        },
        seconds(60)));
    EXPECT_EQ(server.read(rel("new.bin")), "theirs") << "the server's file was overwritten";
    EXPECT_TRUE(eventually([&] { return pendingWrites() == 0; }));
}
