// SFTPAdapter against a real OpenSSH sshd on loopback (fixture "sshd"). Every test works in a
// folder of its own inside the server's data folder, and checks what the server holds by looking
// at that folder directly.

#include "Platform/FileDescriptor.hpp"
#include "Platform/UUID.hpp"
#include "QuillmereProtocols/SFTP/HostKeyTrust.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "QuillmereProtocols/SFTP/SFTPSession.hpp"
#include "support/HeldServer.hpp"
#include "support/ProcessHome.hpp"
#include "support/SmallFileSystem.hpp"
#include "support/TcpProxy.hpp"
#include "support/TestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <csignal>
#include <thread>

using namespace qm;
using qm::test::readFile;
using qm::test::writeFile;
namespace fs = std::filesystem;

namespace {

// The known-hosts location is fixed once per process, and fetches write into TMPDIR: give the
// whole program one private home.
[[maybe_unused]] auto* const privateHome = qm::test::useProcessHome();

// Connection details of the test server, filled by server(). otherKeyFP is a fingerprint the
// server does not present, so a test can record it to stand for a changed key.
struct Server {
    std::string host, user, password, hostKeyFP, otherKeyFP;
    int port = 0;
    // root is used both as a path on this machine and as the path sent over SFTP, so the server
    // has to show the same absolute paths as the local file system. state holds the server's own
    // files, such as sshd.log and authorized_keys.
    fs::path root, state;
};

// Turns the fixture's string values into a Server. std::stoi throws when PORT is not a number, so
// a fixture that did not come up properly stops the test in SetUp rather than at some later
// connection.
Server server() {
    auto env = qm::test::serverEnv("sshd");
    Server s;
    s.host = env["HOST"];
    s.port = std::stoi(env["PORT"]);
    s.user = env["USER"];
    s.password = env["PASSWORD"];
    s.root = env["ROOT"];
    s.state = env["STATE"];
    s.hostKeyFP = env["HOST_KEY_FP"];
    s.otherKeyFP = env["OTHER_KEY_FP"];
    return s;
}

// Looked up once and copied, because getpwnam returns storage that a later lookup may overwrite.
// The copy is shallow: its string fields still point into that storage, so use the numeric uid and
// gid, as the callers here do.
const passwd& qmtest() {
    static const passwd pw = *getpwnam("qmtest");
    return pw;
}

// lchown changes a symbolic link itself instead of its target, which the listing test needs for
// its link. Giving files to another user needs root. The ASSERT leaves just this helper; the
// calling test goes on with the failure recorded.
void chownTo(const fs::path& p, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p; }

// The same n and seed give the same bytes on each run, since the mt19937 sequence is fixed by the
// standard. The result may hold zero bytes, so compare it as a std::string and not as a C string.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Counts this process's descriptors whose /proc link reads "socket:[inode]". The descriptor that
// the directory iteration itself holds open points to a folder, so it does not count. An entry
// that is gone by the time its link is read sets ec and is passed over.
int openSockets() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// The search goes on one character after each hit, so overlapping hits count separately: "aa" is
// found twice in "aaa".
std::size_t countInLog(const fs::path& log, const std::string& needle) {
    std::string text = readFile(log);
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Compares the whole error with ==, so kind, code and text that take part in that comparison have
// to match. Use it where the adapter words the error itself; expectRefused is for errors whose
// text comes with the server's cause. An exception of another type passes through and fails the
// test in gtest.
template <class F>
void expectAdapterError(F&& f, const QMAdapterError& expected) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << expected.what();
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, expected) << e.what();
    }
}

// A refusal by the server (404 for a missing item): serverError with this code, naming the server's cause.
template <class F>
void expectRefused(F&& f, int code) {
    try {
        f();
        ADD_FAILURE() << "no error, expected a refusal " << code;
    } catch (const QMAdapterError& e) {
        // Kind and code are compared separately because the exact text may differ between servers;
        // the text just has to be there.
        EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError) << e.what();
        EXPECT_EQ(e.code(), code) << e.what();
        EXPECT_FALSE(e.text().empty());
    }
}

// The names in a server folder that are not in `expected`: temporaries left behind.
std::vector<std::string> strayNames(const fs::path& dir, const std::set<std::string>& expected) {
    // Looks at the direct entries of the folder, not into subfolders. A name in `expected` that is
    // missing from the folder is not reported, so tests check for the files they want in a
    // separate step.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (!expected.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

// Gives each test a connected adapter, a server folder of its own and empty local folders. The
// known-hosts file is not reset between tests: it lives in the process's home, so a test that
// changes it has to leave it in a state in which the next SetUp can connect.
class SFTPAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        srv = server();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The random part keeps a repeated or parallel run of the same test from meeting a folder
        // that an earlier run left behind.
        area = srv.root / (std::string(info->name()) + "-" + UUID::random().uuidString());
        fs::create_directory(area);
        // The folder was created by the test process. The server works as qmtest, which could not
        // create anything here until it owns the folder.
        chownTo(area, qmtest().pw_uid, qmtest().pw_gid);
        areaPath = QMPath::fromString(area.string());
        local = qm::test::processHome()->root() / "local";
        fs::create_directories(local);
        // Emptied before each test, so that tmpIsEmpty() tells about this test's fetches and not
        // about files an earlier, failed test left.
        fs::remove_all(qm::test::processHome()->tmp());
        fs::create_directories(qm::test::processHome()->tmp());
        adapter = make();
        adapter->connect();
    }

    void TearDown() override {
        // The session is closed before its folder goes. The removals use the error_code form, so a
        // failed clean-up does not throw and hide the test's own result.
        adapter->disconnect();
        std::error_code ec;
        fs::remove_all(area, ec);
        fs::remove_all(local, ec);
    }

    // Builds an adapter for the fixture's server without connecting it. An omitted argument takes
    // the fixture's value, so make("not-the-password") changes just the password, and
    // make(std::nullopt, "localhost") just the host name.
    std::unique_ptr<SFTPAdapter> make(std::optional<std::string> password = std::nullopt,
                                      std::optional<std::string> host = std::nullopt) {
        return std::make_unique<SFTPAdapter>(
            SFTPAdapter::Config{host.value_or(srv.host), srv.port, srv.user,
                                SFTPAdapter::Config::Password{password.value_or(srv.password)}});
    }

    // A file in the test's server folder, written directly (owned by qmtest unless told).
    fs::path serverFile(const std::string& rel, const std::string& contents, bool ownedByRoot = false) {
        fs::path p = area / rel;
        writeFile(p, contents);
        // With ownedByRoot the file stays with the user that runs the tests. The server's user
        // then has no more than the rights given to others, which is how the tests provoke
        // refusals.
        if (!ownedByRoot) chownTo(p, qmtest().pw_uid, qmtest().pw_gid);
        return p;
    }
    // Creates the missing folders of `rel` one after another: "tree/a/b" makes tree, tree/a and
    // tree/a/b, and gives each new one to qmtest. A folder that is already there keeps its owner,
    // so a call can add a child below a root-owned folder without opening that folder up.
    fs::path serverDir(const std::string& rel, bool ownedByRoot = false) {
        fs::path p = area;
        for (const auto& part : fs::path(rel)) {
            p /= part;
            if (fs::exists(p)) continue;
            fs::create_directory(p);
            if (!ownedByRoot) chownTo(p, qmtest().pw_uid, qmtest().pw_gid);
        }
        return p;
    }
    // The adapter's path for a name in the test's folder: the components of areaPath followed by
    // those of `rel`. It names the same item as area / rel does on this machine, which lets a test
    // act through the adapter and check on disk.
    QMPath at(const std::string& rel) const {
        QMPath p = areaPath;
        for (auto& c : QMPath::fromString(rel).components) p = p.appending(c);
        return p;
    }
    fs::path localFile(const std::string& name, const std::string& contents) {
        fs::path p = local / name;
        writeFile(p, contents);
        return p;
    }
    // Fetches put their results in this folder and leave them to the caller. A test that asks this
    // must have removed the files of its successful fetches first; fetched() does so.
    bool tmpIsEmpty() const { return fs::is_empty(qm::test::processHome()->tmp()); }
    // The version the adapter is expected to report, worked out from the file on disk: whole
    // seconds of the modification time, a dash and the size. A 5-byte file with time 86400 gives
    // "86400-5". stat follows links, so for a link this describes the target.
    QMVersion serverVersion(const fs::path& p) const {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return QMVersion{std::to_string(st.st_mtime) + "-" + std::to_string(st.st_size),
                         Date(std::chrono::seconds(st.st_mtime))};
    }
    // Sets access and modification time to the same whole second. Tests use a time long past, so
    // that a later write is sure to change the version and cannot fall into the same second.
    static void setMtime(const fs::path& p, std::time_t t) {
        timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    // Fetches, reads the result into memory and removes the temporary file, which belongs to the
    // caller once fetch returns.
    std::string fetched(const QMPath& p, std::optional<ByteRange> range = std::nullopt) {
        auto r = adapter->fetch(p, range);
        std::string s = readFile(r.temporaryURL);
        fs::remove(r.temporaryURL);
        return s;
    }

    Server srv;
    // area is the test's server folder as a local path; areaPath below is the same folder as the
    // adapter addresses it.
    fs::path area, local;
    QMPath areaPath;
    std::unique_ptr<SFTPAdapter> adapter;
};

}  // namespace

// ---- connection and host keys --------------------------------------------------------------

TEST_F(SFTPAdapterTest, RecordsTheHostKeyOnFirstUseAndAcceptsItLater) {
    const fs::path kh = SFTPAdapter::knownHostsURL();
    // SetUp has already connected and may have recorded the key. Without this removal the next
    // connection would not be a first use.
    fs::remove(kh);
    const std::string line = srv.host + ":" + std::to_string(srv.port) + " " + srv.hostKeyFP + "\n";
    make()->connect();
    EXPECT_EQ(readFile(kh), line);
    make()->connect();
    EXPECT_EQ(readFile(kh), line) << "a known host leaves the file unchanged";

    // The same server under another name is another entry.
    make(std::nullopt, "localhost")->connect();
    // Entries go by the host name as it was given, not by the address it leads to, so "localhost"
    // gets a line of its own behind the first one although the same server answers with the same
    // key.
    EXPECT_EQ(readFile(kh), line + "localhost:" + std::to_string(srv.port) + " " + srv.hostKeyFP + "\n");
    EXPECT_TRUE(QMKnownHosts::hasEntry("localhost", srv.port));
}

TEST_F(SFTPAdapterTest, RefusesAChangedHostKeyBeforeAnyPasswordUntilTheHostIsForgotten) {
    const fs::path kh = SFTPAdapter::knownHostsURL();
    const std::string hostKey = srv.host + ":" + std::to_string(srv.port);
    // The line for another host comes first and must survive everything below. The line for this
    // host carries a fingerprint the server does not have, which makes its real key look changed.
    const std::string recorded = "other.example:22 " + srv.hostKeyFP + "\n" + hostKey + " " + srv.otherKeyFP + "\n";
    writeFile(kh, recorded);
    // A user name of this test's own: the shared server log names it only if this test's
    // connection reached the login.
    const std::string user = "qm-hostkey-" + UUID::random().uuidString();
    // A new adapter for each attempt, with the right password but an unknown user. The first
    // attempt must fail at the host key, the second, once the host is forgotten, at the login.
    const auto asUser = [&] {
        return std::make_unique<SFTPAdapter>(
            SFTPAdapter::Config{srv.host, srv.port, user, SFTPAdapter::Config::Password{srv.password}});
    };
    const fs::path log = srv.state / "sshd.log";

    expectAdapterError([&] { asUser()->connect(); },
                       QMAdapterError::serverError(
                           -1, QMTOFUHostKeyValidator::mismatchMessage(hostKey, srv.otherKeyFP, srv.hostKeyFP, kh)));
    EXPECT_EQ(readFile(kh), recorded) << "a refused key leaves the file unchanged";
    EXPECT_EQ(countInLog(log, user), 0u) << "no login reached the server";

    EXPECT_TRUE(QMKnownHosts::forget(srv.host, srv.port));
    // Once the host is forgotten the same connection reaches the login (and the log shows it).
    expectAdapterError([&] { asUser()->connect(); }, QMAdapterError::serverError(401, "SSH authentication failed"));
    // This gives the zero count above its meaning: a login attempt by this user does show up in
    // the log, so its absence before means that none was made.
    EXPECT_GT(countInLog(log, "password for invalid user " + user), 0u);
    // Besides proving that the real user can log in again, this leaves the server's true key on
    // record. Later tests in this process connect in SetUp and depend on it.
    EXPECT_NO_THROW(make()->connect());
    EXPECT_EQ(readFile(kh), "other.example:22 " + srv.hostKeyFP + "\n" + hostKey + " " + srv.hostKeyFP + "\n");
}

TEST_F(SFTPAdapterTest, AnUnreadableKnownHostsFileRefusesTheConnectionAsTheHostKeyCheck) {
    const fs::path kh = SFTPAdapter::knownHostsURL();
    fs::remove(kh);
    // A folder in place of the file makes reading fail even for root, whom file permissions would
    // not stop.
    fs::create_directories(kh);
    try {
        make()->connect();
        ADD_FAILURE() << "connected without reading the known-hosts file";
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError);
        EXPECT_EQ(e.code(), -1);
        EXPECT_NE(e.text().find("cannot be read"), std::string::npos) << e.text();
    }
    // The folder has to go, or the next test's SetUp would be refused in the same way.
    fs::remove(kh);
}

TEST_F(SFTPAdapterTest, AWrongPasswordIsRefusedWith401AndTheConnectionIsClosed) {
    // The fixture's own connection is part of this count, so the number to return to is not zero.
    const int before = openSockets();
    auto wrong = make("not-the-password");
    expectAdapterError([&] { wrong->connect(); }, QMAdapterError::serverError(401, "SSH authentication failed"));
    // `wrong` is still alive here. An equal count therefore shows that the failed connect() closed
    // its socket itself and did not leave that to the destructor.
    EXPECT_EQ(openSockets(), before);
    expectAdapterError([&] { wrong->stat(areaPath); }, QMAdapterError::notConnected());
}

TEST_F(SFTPAdapterTest, AuthenticatesWithAnEd25519Key) {
    // A new private key for each call; 32 random bytes are a complete Ed25519 private key and need
    // no further derivation.
    auto makeKey = [] {
        Ed25519PrivateKey k;
        RAND_bytes(k.rawRepresentation.data(), static_cast<int>(k.rawRepresentation.size()));
        return k;
    };
    // Builds the line that authorized_keys expects: the key type, the base64 of the key's wire
    // form, and a comment. The wire form is two length-prefixed strings, the type name and the 32
    // public bytes.
    auto publicLine = [](const Ed25519PrivateKey& k) {
        EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.rawRepresentation.data(), 32);
        unsigned char pub[32];
        size_t len = sizeof pub;
        EVP_PKEY_get_raw_public_key(p, pub, &len);
        EVP_PKEY_free(p);
        std::string blob;
        auto str = [&](const std::string& s) {
            // The length goes first as four bytes, highest byte first. The 11 characters of
            // "ssh-ed25519" give 00 00 00 0B, and the whole blob comes to 4 + 11 + 4 + 32 = 51
            // bytes.
            for (int i = 3; i >= 0; --i) blob.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xFF));
            blob += s;
        };
        str("ssh-ed25519");
        str(std::string(reinterpret_cast<char*>(pub), 32));
        // Base64 makes 4 characters of each 3 bytes begun: 51 bytes give 4 * 17 = 68. One more is
        // needed for the zero that EVP_EncodeBlock writes at the end; resizing to its return
        // value, which leaves that zero out, cuts it off again.
        std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
        b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                            reinterpret_cast<const unsigned char*>(blob.data()),
                                                            static_cast<int>(blob.size()))));
        return "ssh-ed25519 " + b64 + " qm-test\n";
    };
    const Ed25519PrivateKey authorised = makeKey();
    // Appending keeps the keys that are already accepted. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the connection below makes the
    // server read the file.
    std::ofstream(srv.state / "authorized_keys", std::ios::app) << publicLine(authorised);

    SFTPAdapter withKey(SFTPAdapter::Config{srv.host, srv.port, srv.user, SFTPAdapter::Config::Ed25519{authorised}});
    withKey.connect();
    EXPECT_TRUE(withKey.stat(areaPath).isDirectory);
    withKey.disconnect();

    // A second, unregistered key shows that the login above depended on the registered key and not
    // on the user name alone.
    SFTPAdapter stranger(SFTPAdapter::Config{srv.host, srv.port, srv.user, SFTPAdapter::Config::Ed25519{makeKey()}});
    expectAdapterError([&] { stranger.connect(); }, QMAdapterError::serverError(401, "SSH authentication failed"));
}

TEST_F(SFTPAdapterTest, AServerThatDoesNotListenIsNotConnected) {
    int port = 0;
    {
        // A port that was free a moment ago and is closed again.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the system choose a free one; getsockname then tells
        // which. The socket is closed without ever listening, so a connection to that port finds
        // nobody there.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    SFTPAdapter nowhere(SFTPAdapter::Config{srv.host, port, srv.user, SFTPAdapter::Config::Password{srv.password}});
    expectAdapterError([&] { nowhere.connect(); }, QMAdapterError::notConnected());
    expectAdapterError([&] { nowhere.stat(areaPath); }, QMAdapterError::notConnected());
}

TEST_F(SFTPAdapterTest, EveryOperationNeedsAConnection) {
    const fs::path src = localFile("src", "x");
    // Each operation is wrapped so that one loop can run it on different adapters. The paths "f",
    // "g" and "d" do not exist on the server, so an operation that did get through would end in
    // another error or leave an item behind.
    const std::vector<std::pair<const char*, std::function<void(SFTPAdapter&)>>> operations = {
        {"enumerate", [&](SFTPAdapter& a) { a.enumerate(areaPath, std::nullopt); }},
        {"fetch", [&](SFTPAdapter& a) { a.fetch(at("f"), std::nullopt); }},
        {"upload", [&](SFTPAdapter& a) { a.upload(at("f"), src, std::nullopt); }},
        {"uploadIfAbsent", [&](SFTPAdapter& a) { a.uploadIfAbsent(at("f"), src); }},
        {"delete", [&](SFTPAdapter& a) { a.deleteItem(at("f"), std::nullopt); }},
        {"move", [&](SFTPAdapter& a) { a.move(at("f"), at("g")); }},
        {"mkdir", [&](SFTPAdapter& a) { a.mkdir(at("d")); }},
        {"stat", [&](SFTPAdapter& a) { a.stat(areaPath); }},
    };
    auto fresh = make();
    auto closed = make();
    closed->connect();
    closed->disconnect();
    closed->disconnect();  // twice is fine
    make()->disconnect();  // so is a never-connected adapter
    // The two ways of being without a connection: never connected, and connected but closed on
    // purpose. The second must not reconnect by itself, unlike an adapter whose connection was
    // lost, which a later test covers.
    for (auto* a : {fresh.get(), closed.get()}) {
        for (const auto& operation : operations) {
            SCOPED_TRACE(operation.first);
            expectAdapterError([&] { operation.second(*a); }, QMAdapterError::notConnected());
        }
    }
    EXPECT_TRUE(fs::is_empty(area)) << "nothing reached the server";
}

TEST_F(SFTPAdapterTest, ReconnectingReplacesTheSessionAndKeepsWorking) {
    serverFile("f", "hello");
    // SetUp has already connected this adapter, so this call replaces a live session.
    adapter->connect();
    EXPECT_EQ(fetched(at("f")), "hello");
    adapter->disconnect();
    expectAdapterError([&] { adapter->stat(at("f")); }, QMAdapterError::notConnected());
    adapter->connect();
    EXPECT_EQ(adapter->stat(at("f")).size, 5);
}

TEST_F(SFTPAdapterTest, FixedCapabilitiesAndNoVersioning) {
    QMCapabilities c = adapter->capabilities();
    EXPECT_EQ(c, (QMCapabilities{true, true, false, false, false, 4096, true, true}));
    EXPECT_FALSE(adapter->supportsVersioning());
    // Asking for versions gives an empty list and no error, even for a name that does not exist;
    // downloading one is what fails.
    EXPECT_TRUE(adapter->listVersions(at("f")).empty());
    expectAdapterError([&] { adapter->downloadVersion(at("f"), "v1"); },
                       QMAdapterError::notImplemented("versioning not supported by this adapter"));
    auto changes = adapter->watch();
    // The stream of changes ends at the first call instead of blocking, so a consumer that loops
    // over it comes to a stop.
    EXPECT_EQ(changes.next(), std::nullopt);
}

// ---- listing and stat ----------------------------------------------------------------------

TEST_F(SFTPAdapterTest, EnumerateDescribesEveryEntryAndSkipsDotEntries) {
    serverFile("file.txt", "12345");
    serverDir("folder");
    fs::create_symlink(area / "folder", area / "link");
    chownTo(area / "link", qmtest().pw_uid, qmtest().pw_gid);
    // The size and this fixed time make the expected version a constant, "86400-5". It has to come
    // after the file is written, since writing sets the time anew.
    setMtime(area / "file.txt", 86400);

    auto page = adapter->enumerate(areaPath, std::nullopt);
    EXPECT_FALSE(page.hasMore);
    EXPECT_FALSE(page.nextCursor);
    ASSERT_EQ(page.items.size(), 3u);
    // The listing is sorted by name, so file.txt, folder and link can be checked by position.
    const auto& file = page.items[0];
    EXPECT_EQ(file.name, "file.txt");
    EXPECT_EQ(file.path, at("file.txt"));
    EXPECT_FALSE(file.isDirectory);
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.version, (QMVersion{"86400-5", Date(std::chrono::seconds(86400))}));
    EXPECT_EQ(file.modifiedAt, Date(std::chrono::seconds(86400)));
    EXPECT_FALSE(file.createdAt);
    EXPECT_FALSE(file.symlinkTarget);
    EXPECT_EQ(page.items[1].name, "folder");
    EXPECT_TRUE(page.items[1].isDirectory);
    // The folder's time is whatever its creation left, so the expectation is read from disk rather
    // than written as a constant.
    EXPECT_EQ(page.items[1].version, serverVersion(area / "folder"));
    EXPECT_EQ(page.items[2].name, "link");
    EXPECT_FALSE(page.items[2].isDirectory) << "a link is listed as what it is, not as its target";
    EXPECT_FALSE(page.items[2].symlinkTarget);

    auto empty = adapter->enumerate(at("folder"), std::nullopt);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_FALSE(empty.hasMore);
    EXPECT_FALSE(empty.nextCursor);
}

TEST_F(SFTPAdapterTest, EnumerateSortsByUnicodeScalarsOfTheComposedForm) {
    // "e" + combining acute composes to U+00E9, which sorts after "f"; its raw bytes would not.
    for (const char* n : {"b", "B", "a", "f", "e\xCC\x81", "_"}) serverFile(n, "");
    std::vector<std::string> names;
    for (auto& i : adapter->enumerate(areaPath, std::nullopt).items) names.push_back(i.name);
    // By code point: B is 42, _ is 5F, a, b and f are 61, 62 and 66, and the composed letter is E9
    // (all hexadecimal). Composition is used for comparing alone; the name comes back in the
    // two-part form the server stores.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b", "f", "e\xCC\x81"}));
}

TEST_F(SFTPAdapterTest, EnumerateTheServerRootAndAForbiddenFolder) {
    auto root = adapter->enumerate(QMPath(), std::nullopt);
    ASSERT_FALSE(root.items.empty());
    for (const auto& i : root.items) {
        // An item in the server root has a path of one component, its own name, with no empty
        // component in front.
        EXPECT_EQ(i.path, QMPath({i.name}));
        EXPECT_NE(i.name, ".");
        EXPECT_NE(i.name, "..");
    }
    fs::path locked = serverDir("locked", true);
    // Open to the owner alone. The server's user then cannot list it, while the test process,
    // which owns it, can still remove it in TearDown.
    fs::permissions(locked, fs::perms::owner_all);
    expectRefused([&] { adapter->enumerate(at("locked"), std::nullopt); }, 403);
}

// The listing is held in memory only up to a bound: a folder with more entries than that (a server
// that never ends a folder) fails clearly, without touching what is there.
TEST_F(SFTPAdapterTest, AFolderPastTheEntryLimitFailsClearlyAndIsLeftAsItIs) {
    serverDir("three");
    serverDir("four");
    for (const char* n : {"a", "b", "c"}) serverFile(std::string("three/") + n, n);
    for (const char* n : {"a", "b", "c", "d"}) serverFile(std::string("four/") + n, n);
    SFTPAdapter::Config config{srv.host, srv.port, srv.user, SFTPAdapter::Config::Password{srv.password}};
    // One folder holds exactly this many entries and the other one more, so both sides of the
    // limit are tested.
    config.maxFolderEntries = 3;
    SFTPAdapter bounded(config);
    bounded.connect();

    EXPECT_EQ(bounded.enumerate(at("three"), std::nullopt).items.size(), 3u);  // "." and ".." do not count
    // Deleting a folder needs its listing too. It has to fail before the first child is removed,
    // or a folder past the limit would end up half deleted; the count below checks that the four
    // files are still there.
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { bounded.enumerate(at("four"), std::nullopt); },
             [&] { bounded.deleteItem(at("four"), std::nullopt); },
         }) {
        try {
            attempt();
            ADD_FAILURE() << "a folder past the limit was read";
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError) << e.what();
            EXPECT_EQ(e.code(), 507) << e.what();
            EXPECT_NE(e.text().find("holds more than 3 entries"), std::string::npos) << e.text();
        }
    }
    int left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(area / "four")) ++left;
    EXPECT_EQ(left, 4);
    bounded.disconnect();
}

TEST_F(SFTPAdapterTest, StatFollowsLinksAndNamesTheRootWithTheEmptyName) {
    // The empty path stands for the server's root. It has no last component to take a name from,
    // hence the empty name.
    auto root = adapter->stat(QMPath());
    EXPECT_EQ(root.name, "");
    EXPECT_TRUE(root.path.isRoot());
    EXPECT_TRUE(root.isDirectory);

    fs::path f = serverFile("f.bin", std::string(1234, 'x'));
    setMtime(f, 1700000000);
    auto m = adapter->stat(at("f.bin"));
    EXPECT_EQ(m.name, "f.bin");
    EXPECT_EQ(m.path, at("f.bin"));
    EXPECT_EQ(m.size, 1234);
    EXPECT_EQ(m.version.etag, "1700000000-1234");

    serverDir("d");
    fs::create_symlink(area / "d", area / "to-d");
    // The opposite of enumerate, which lists a link as no folder: stat answers for what the link
    // leads to.
    EXPECT_TRUE(adapter->stat(at("to-d")).isDirectory);
}

// ---- fetch ---------------------------------------------------------------------------------

TEST_F(SFTPAdapterTest, FetchOfAnEmptyFileGivesAFreshTemporaryFile) {
    fs::path p = serverFile("empty", "");
    auto r = adapter->fetch(at("empty"), std::nullopt);
    // The result lies directly in TMPDIR under a name that is an upper-case UUID, so two fetches
    // of the same file do not share a result.
    EXPECT_EQ(r.temporaryURL.parent_path(), qm::test::processHome()->tmp());
    EXPECT_TRUE(std::regex_match(r.temporaryURL.filename().string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(readFile(r.temporaryURL), "");
    EXPECT_EQ(r.version, serverVersion(p));
    fs::remove(r.temporaryURL);
}

TEST_F(SFTPAdapterTest, FetchOfARangeStopsWhereTheFileEnds) {
    const std::string contents = randomBytes(1u << 20, 2);
    const auto n = static_cast<std::int64_t>(contents.size());
    serverFile("r.bin", contents);
    struct Case {
        std::int64_t lower, upper;
    };
    // An empty range, one inside the file, one across its end (3 bytes are left to read), one
    // wholly behind it (nothing, and no error), and one whose upper bound of 5 GiB does not fit
    // into 32 bits.
    const Case cases[] = {
        {5, 5}, {100000, 700000}, {n - 3, n + 100}, {n + 10, n + 20}, {0, std::int64_t{5} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lower) + "..<" + std::to_string(c.upper));
        // Both bounds are cut to the file's size of 1048576. For {n + 10, n + 20} both become n,
        // and substr(n, 0) is still valid and gives the empty string.
        const auto from = static_cast<std::size_t>(std::min(c.lower, n));
        const auto to = static_cast<std::size_t>(std::min(c.upper, n));
        EXPECT_TRUE(fetched(at("r.bin"), ByteRange{c.lower, c.upper}) == contents.substr(from, to - from));
    }
    EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(SFTPAdapterTest, AShortReadIsFollowedByAReadOfTheRest) {
    // OpenSSH answers at most 255 KiB per read: asking 1 MiB per read gets short replies.
    const std::string contents = randomBytes(3u << 20, 3);
    serverFile("short.bin", contents);
    // Works one layer below the adapter, on a session of its own, because the amount asked for per
    // read is a parameter of sftp::download and fetch() takes no such argument.
    sftp::Session::Options o;
    o.host = srv.host;
    o.port = srv.port;
    o.username = srv.user;
    o.authMethod = SFTPAdapter::Config::Password{srv.password};
    auto session = sftp::Session::open(o);
    Bytes handle = session->openFile(sftp::pathText(at("short.bin")), sftp::FXF_READ);
    fs::path out = local / "short.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Reads from offset 1000 up to, but not including, size - 1000. Of 3145728 bytes that leaves
    // 3143728. Since 1 MiB is a little over four times 255 KiB, one such request takes at least
    // five replies. A piece put at a wrong offset would show in the comparison.
    sftp::download(*session, handle, 1000, contents.size() - 1000, fd, out, {}, 1u << 20);
    ::close(fd);
    session->closeHandle(handle);
    EXPECT_TRUE(readFile(out) == contents.substr(1000, contents.size() - 2000));
}

TEST_F(SFTPAdapterTest, FetchFailuresLeaveNoTemporaryFile) {
    serverFile("secret", "s", true);
    // Owned by the test's user and closed to others, so the server's user may see the file but not
    // read it.
    fs::permissions(area / "secret", fs::perms::owner_read | fs::perms::owner_write);
    serverDir("folder");
    expectRefused([&] { adapter->fetch(at("secret"), std::nullopt); }, 403);
    // No code is checked here: some servers refuse to open a folder and others fail at the first
    // read. Either way it must arrive as an adapter error.
    EXPECT_THROW(adapter->fetch(at("folder"), std::nullopt), QMAdapterError) << "reading a folder fails";
    // The path would fail as well, being a folder. The local error shows that the range is judged
    // first.
    expectAdapterError([&] { adapter->fetch(at("folder"), ByteRange{-1, 5}); },
                       QMAdapterError::localIOError("invalid byte range -1..<5"));
    EXPECT_TRUE(tmpIsEmpty());
}

// ---- upload --------------------------------------------------------------------------------

TEST_F(SFTPAdapterTest, AnEmptyUploadEmptiesTheFileAndKeepsItsSource) {
    serverFile("up.bin", "contents");
    auto r = adapter->upload(at("up.bin"), localFile("src", ""), std::nullopt);
    // The old file had 8 bytes. A source with nothing to send must still replace it, not count as
    // nothing to do.
    EXPECT_EQ(readFile(area / "up.bin"), "");
    EXPECT_EQ(r.newVersion, serverVersion(area / "up.bin"));
    EXPECT_TRUE(fs::exists(local / "src")) << "the source stays";
}

TEST_F(SFTPAdapterTest, SetsTheModificationTimeInWholeSecondsAndReadsItBack) {
    fs::path f = serverFile("t.txt", "abc");
    // A quarter of a second is added to show that the fraction is dropped: 1580702706.25 is stored
    // and reported as 1580702706, and the version becomes "1580702706-3" for the three bytes.
    const Date when = Date(std::chrono::seconds(1580702706)) + std::chrono::milliseconds(250);
    auto after = adapter->setModificationTime(at("t.txt"), when);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->modifiedAt, Date(std::chrono::seconds(1580702706)));
    EXPECT_EQ(after->version.etag, "1580702706-3");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1580702706);
    // A time the protocol cannot carry changes nothing.
    EXPECT_FALSE(adapter->setModificationTime(at("t.txt"), Date(std::chrono::seconds(-5))));
    expectRefused([&] { adapter->setModificationTime(at("missing.txt"), when); }, 404);
}

TEST_F(SFTPAdapterTest, LargeFilesRoundTrip) {
    // At 40 MiB the file needs many requests in each direction, so the order in which the pieces
    // are put together is tested as well.
    const std::string contents = randomBytes(40u << 20, 5);
    auto put = adapter->upload(at("large.bin"), localFile("large", contents), std::nullopt);
    EXPECT_EQ(fs::file_size(area / "large.bin"), contents.size());
    auto got = adapter->fetch(at("large.bin"), std::nullopt);
    EXPECT_TRUE(readFile(got.temporaryURL) == contents);
    // Upload and fetch must describe the same file by the same version; otherwise a caller who
    // edits what was just uploaded would run into a conflict with its own upload.
    EXPECT_EQ(got.version, put.newVersion);
    fs::remove(got.temporaryURL);
}

TEST_F(SFTPAdapterTest, UploadWithAnExpectedVersionRefusesAChangedOrUnexpectedFile) {
    const fs::path src = localFile("src", "mine");
    // One row of the table. `expected` is a function because the current version is known only
    // after the row's file has been written.
    struct Case {
        const char* name;
        std::optional<std::string> remote;  // the server's file before the upload; nothing: missing
        std::function<QMVersion(const QMVersion& current)> expected;
        bool written;
    };
    // A matching etag or a matching date is enough when the other is absent. An empty QMVersion
    // means that no file may be there, which is different from passing no version at all: that
    // skips the check.
    const Case cases[] = {
        {"same etag", "theirs", [](const QMVersion& v) { return QMVersion{v.etag, std::nullopt}; }, true},
        {"same date only", "theirs", [](const QMVersion& v) { return QMVersion{std::nullopt, v.modifiedAt}; }, true},
        {"changed date only", "theirs",
         [](const QMVersion&) { return QMVersion{std::nullopt, Date(std::chrono::seconds(86400))}; }, false},
        {"expected a file that is gone", std::nullopt,
         [](const QMVersion&) { return QMVersion{"86400-6", std::nullopt}; }, false},
        {"expected no file, one is there", "theirs", [](const QMVersion&) { return QMVersion{}; }, false},
        {"expected no file, none is there", std::nullopt, [](const QMVersion&) { return QMVersion{}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(area / "v.txt");
        // Stays empty when the row has no file. The conflict error then carries this empty
        // version, which tells the caller that nothing is there.
        QMVersion current;
        if (c.remote) {
            serverFile("v.txt", *c.remote);
            // A fixed time in the past. The date-only rows compare against it, one with the same
            // date and one with 86400.
            setMtime(area / "v.txt", 1600000000);
            current = serverVersion(area / "v.txt");
        }
        const QMVersion expected = c.expected(current);
        if (c.written) {
            auto r = adapter->upload(at("v.txt"), src, expected);
            EXPECT_EQ(readFile(area / "v.txt"), "mine");
            EXPECT_EQ(r.newVersion, serverVersion(area / "v.txt"));
        } else {
            // The conflict must carry the version found on the server, not the one expected, so
            // that the caller can decide what to do next. The file, or its absence, has to be
            // unchanged.
            expectAdapterError([&] { adapter->upload(at("v.txt"), src, expected); },
                               QMAdapterError::conflict(at("v.txt"), current));
            if (c.remote)
                EXPECT_EQ(readFile(area / "v.txt"), *c.remote);
            else
                EXPECT_FALSE(fs::exists(area / "v.txt"));
        }
    }
}

TEST_F(SFTPAdapterTest, UploadIfAbsentCreatesOnlyWhereNothingIs) {
    for (const auto& [name, contents] : std::vector<std::pair<std::string, std::string>>{
             {"empty", ""}}) {
        SCOPED_TRACE(name);
        auto created = adapter->uploadIfAbsent(at(name), localFile("src", contents));
        ASSERT_TRUE(created);
        EXPECT_TRUE(readFile(area / name) == contents);
        // The metadata returned by the creation must agree with a later stat, so a caller can use
        // it without asking the server again.
        const QMItemMetadata back = adapter->stat(at(name));  // what a read-back gives
        EXPECT_EQ(created->path, back.path);
        EXPECT_EQ(created->name, name);
        EXPECT_FALSE(created->isDirectory);
        EXPECT_EQ(created->size, static_cast<std::int64_t>(contents.size()));
        EXPECT_EQ(created->modifiedAt, back.modifiedAt);
        EXPECT_EQ(created->version, back.version);
    }

    serverFile("taken.txt", "theirs");
    setMtime(area / "taken.txt", 1600000000);
    // A link whose target does not exist. stat would report nothing at this name, yet the name is
    // taken, and writing through the link would create "nowhere".
    fs::create_symlink(area / "nowhere", area / "link");
    for (const char* name : {"taken.txt", "link"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        // lstat, and so not serverVersion(), which follows links. The conflict describes the link
        // itself, whose size is the length of its target path.
        ASSERT_EQ(::lstat((area / name).c_str(), &st), 0);
        const QMVersion there{std::to_string(st.st_mtime) + "-" + std::to_string(st.st_size),
                              Date(std::chrono::seconds(st.st_mtime))};
        expectAdapterError([&] { adapter->uploadIfAbsent(at(name), localFile("src", "mine")); },
                           QMAdapterError::conflict(at(name), there));
    }
    EXPECT_EQ(readFile(area / "taken.txt"), "theirs");
    EXPECT_TRUE(fs::is_symlink(area / "link"));
    EXPECT_FALSE(fs::exists(area / "nowhere")) << "nothing is written through a link";

    // Owned by the test's user, so the server's user cannot create an entry in it. The missing
    // folder below gives 404 instead: the parent is not created on the way.
    serverDir("locked", true);
    expectRefused([&] { adapter->uploadIfAbsent(at("locked/f"), localFile("src", "x")); }, 403);
    expectRefused([&] { adapter->uploadIfAbsent(at("missing/f"), localFile("src", "x")); }, 404);
    EXPECT_TRUE(strayNames(area, {"empty", "taken.txt", "link", "locked"}).empty())
        << "the file is written beside its name and linked to it; nothing else stays";
}

TEST_F(SFTPAdapterTest, UploadFailures) {
    serverFile("keep.txt", "keep");
    // The second half of the message is the system's text for the failed open. The source is
    // checked before the file on the server is touched, which is why keep.txt still has its
    // contents afterwards.
    expectAdapterError([&] { adapter->upload(at("keep.txt"), local / "missing", std::nullopt); },
                       QMAdapterError::localIOError("Could not open upload source: No such file or directory"));
    expectAdapterError([&] { adapter->upload(at("keep.txt"), local, std::nullopt); },
                       QMAdapterError::localIOError("Could not open upload source: Is a directory"));
    EXPECT_EQ(readFile(area / "keep.txt"), "keep") << "a bad source loses nothing";

    serverDir("locked", true);
    const fs::path src = localFile("src", "x");
    expectRefused([&] { adapter->upload(at("locked/f"), src, std::nullopt); }, 403);
    expectRefused([&] { adapter->upload(at("locked"), src, std::nullopt); }, 409);  // a folder is in the way
}

// ---- streamed uploads and fetches ----------------------------------------------------------

namespace {

// Waits (boundedly) until a hidden sibling beside the names in `dir` holds at least `bytes`.
bool siblingReaches(const fs::path& dir, std::uintmax_t bytes) {
    // At least 20 seconds in steps of a millisecond, after which the caller's EXPECT reports the
    // failure instead of the test hanging.
    for (int i = 0; i < 20000; ++i) {
        for (const auto& e : fs::directory_iterator(dir)) {
            // The sibling can be renamed or removed between the listing and the size query. On an
            // error file_size returns the largest possible number, which would pass the
            // comparison, so ec has to be checked as well.
            std::error_code ec;
            if (e.path().filename().string().rfind(".~qm-", 0) == 0 && fs::file_size(e.path(), ec) >= bytes && !ec)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST_F(SFTPAdapterTest, AStreamedUploadSendsTheBytesAsTheyAreWrittenAndShowsThemOnlyWhenWhole) {
    EXPECT_TRUE(adapter->streamsUploads());
    const std::string contents = randomBytes(6u << 20, 11);
    const std::size_t half = contents.size() / 2;
    // Both ways to the same end: without an expected version where nothing exists, and with the
    // current version where a file is to be replaced.
    for (bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing the version it expects" : "creating");
        const std::string name = replacing ? "old.bin" : "new.bin";
        std::optional<QMVersion> expected;
        if (replacing) {
            serverFile(name, "old contents");
            setMtime(area / name, 1600000000);
            expected = serverVersion(area / name);
        }
        platform::GrowingFile file(local / ("growing-" + name));
        std::optional<QMPutResult> result;
        std::exception_ptr error;
        // uploadStream returns only when the file is finished or has failed, so it needs a thread
        // of its own while this one plays the writer. An exception must not leave the thread, as
        // that would end the program; it is kept and looked at after the join.
        std::thread upload([&] {
            try {
                result = adapter->uploadStream(at(name), file, expected);
            } catch (...) {
                error = std::current_exception();
            }
        });
        // The writer is half-way: the first half travels while the name still shows what it showed.
        file.append(contents.data(), half);
        // Half the contents is 3 MiB and the writer has not finished, so 1 MiB on the server can
        // only come from bytes sent while the file was still growing.
        EXPECT_TRUE(siblingReaches(area, 1u << 20)) << "the bytes written so far are on their way";
        if (replacing)
            EXPECT_EQ(readFile(area / name), "old contents");
        else
            EXPECT_FALSE(fs::exists(area / name));
        // In this loop `at` is an offset and hides the fixture's function of that name. The second
        // half goes in pieces of 100000 bytes, the last one shorter.
        for (std::size_t at = half; at < contents.size(); at += 100000)
            file.append(contents.data() + at, std::min<std::size_t>(100000, contents.size() - at));
        // Without this the upload would go on waiting for more bytes and the join below would not
        // return.
        file.finish();
        upload.join();
        // Rethrown after the join, since leaving the block with a thread still joinable would end
        // the program.
        if (error) std::rethrow_exception(error);
        ASSERT_TRUE(result);
        EXPECT_TRUE(readFile(area / name) == contents);
        EXPECT_EQ(result->newVersion, serverVersion(area / name));
    }
    EXPECT_TRUE(strayNames(area, {"new.bin", "old.bin"}).empty());
}

TEST_F(SFTPAdapterTest, AnAbandonedOrStaleStreamedUploadLeavesTheFileAsItWas) {
    serverFile("doc.bin", "old contents");
    setMtime(area / "doc.bin", 1600000000);
    // Stays the expected version for all three parts of the test. That works because the file is
    // put back to the same contents and time before the last part.
    const QMVersion current = serverVersion(area / "doc.bin");
    const std::string contents = randomBytes(4u << 20, 12);

    // A writer that gives up half-way: its reason comes back, the sibling goes.
    platform::GrowingFile file(local / "abandoned");
    std::exception_ptr error;
    std::thread upload([&] {
        try {
            adapter->uploadStream(at("doc.bin"), file, current);
        } catch (...) {
            error = std::current_exception();
        }
    });
    file.append(contents.data(), contents.size() / 2);
    EXPECT_TRUE(siblingReaches(area, 1u << 20));
    // The stored exception comes out of uploadStream as it is, with its own type, and not wrapped
    // in an adapter error. The caller therefore sees why its own writing failed.
    file.abandon(std::make_exception_ptr(std::runtime_error("the program's write failed")));
    upload.join();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the program's write failed");
    }
    EXPECT_EQ(readFile(area / "doc.bin"), "old contents");
    EXPECT_TRUE(strayNames(area, {"doc.bin"}).empty()) << "no sibling is left behind";

    // The file changes on the server while the writer is still at work: the version is checked again
    // before the rename, and the other writer's file stays.
    platform::GrowingFile late(local / "late");
    std::thread lateUpload([&] {
        try {
            adapter->uploadStream(at("doc.bin"), late, current);
            // `error` still holds the failure of the first part. Without this reset an upload that
            // wrongly went through would satisfy the assertion below with the old error.
            error = nullptr;
        } catch (...) {
            error = std::current_exception();
        }
    });
    late.append(contents.data(), contents.size() / 2);
    EXPECT_TRUE(siblingReaches(area, 1u << 20));
    // Done once the upload is well under way, so the check at its start has passed with the old
    // version. The size goes from 12 to 14 bytes and the time changes as well, so the version no
    // longer matches.
    serverFile("doc.bin", "someone else's");
    late.append(contents.data() + contents.size() / 2, contents.size() - contents.size() / 2);
    late.finish();
    lateUpload.join();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::conflict(at("doc.bin"), serverVersion(area / "doc.bin")));
    }
    EXPECT_EQ(readFile(area / "doc.bin"), "someone else's");
    EXPECT_TRUE(strayNames(area, {"doc.bin"}).empty());
    serverFile("doc.bin", "old contents");
    setMtime(area / "doc.bin", 1600000000);

    // A stale expected version is refused before any byte is waited for (the writer never finishes).
    platform::GrowingFile unfinished(local / "unfinished");
    // Three bytes and no finish(): an upload that sent or waited for the contents before comparing
    // versions would hang here.
    unfinished.append("new", 3);
    expectAdapterError([&] { adapter->uploadStream(at("doc.bin"), unfinished, QMVersion{"86400-4", std::nullopt}); },
                       QMAdapterError::conflict(at("doc.bin"), current));
    EXPECT_EQ(readFile(area / "doc.bin"), "old contents");
    EXPECT_TRUE(strayNames(area, {"doc.bin"}).empty());
}

TEST_F(SFTPAdapterTest, AStreamedFetchHandsOnTheFirstBytesBeforeTheLast) {
    EXPECT_TRUE(adapter->streamsFetches());
    const std::string contents = randomBytes(8u << 20, 13);
    const fs::path remote = serverFile("big.bin", contents);
    // Through a relay that holds every chunk a moment, so the file arrives in many pieces.
    test::TcpProxy relay(srv.host, srv.port);
    relay.setDelay(std::chrono::milliseconds(2));
    SFTPAdapter slow(
        SFTPAdapter::Config{srv.host, relay.port(), srv.user, SFTPAdapter::Config::Password{srv.password}});
    slow.connect();

    platform::GrowingFile into(local / "into.bin");
    // A plain bool is enough: the reader thread writes it, and this thread reads it after the
    // join.
    bool sawPartOnly = false;
    std::thread reader([&] {
        try {
            for (std::int64_t offset = 0;;) {
                // Waits for bytes beyond `offset` and returns how many there are; zero means the
                // file is complete and read to its end. As long as finalLength() is empty, the
                // sender has not finished, so bytes seen then arrived ahead of the rest.
                const std::int64_t n = into.waitFor(offset);
                if (n == 0) break;
                if (!into.finalLength()) sawPartOnly = true;
                offset += n;
            }
        } catch (...) {
        }
    });
    const QMVersion version = slow.fetchStream(at("big.bin"), into);
    reader.join();
    EXPECT_TRUE(sawPartOnly) << "the reader had bytes while the rest was still coming";
    EXPECT_EQ(into.finalLength(), static_cast<std::int64_t>(contents.size()));
    EXPECT_TRUE(readFile(into.path()) == contents);
    EXPECT_EQ(version, serverVersion(remote));

    // A missing file: the reader learns it, as the caller does.
    platform::GrowingFile missing(local / "missing.bin");
    // The failed fetch abandons the file with its own error. A reader waiting on it gets that
    // error from waitFor() and does not wait for bytes that will not come.
    expectRefused([&] { slow.fetchStream(at("missing"), missing); }, 404);
    EXPECT_TRUE(missing.abandoned());
    EXPECT_THROW(missing.waitFor(0), QMAdapterError);
    slow.disconnect();
}

// ---- delete, move, mkdir -------------------------------------------------------------------

TEST_F(SFTPAdapterTest, DeleteRemovesLinksAndWholeFolders) {
    serverDir("tree/a/b");
    serverFile("tree/1", "1");
    serverFile("tree/a/2", "2");
    serverFile("tree/a/b/3", "3");
    serverDir("outside");
    serverFile("outside/kept", "k");
    fs::create_symlink(area / "outside", area / "tree" / "link");

    // The version matches nothing on the server and still does not stop the delete: for a folder,
    // the expected version is not held against it.
    adapter->deleteItem(at("tree"), QMVersion{"stale-0", std::nullopt});
    // symlink_status looks at the name itself, so even a broken link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(area / "tree")));
    EXPECT_EQ(readFile(area / "outside" / "kept"), "k") << "a link is removed, not followed";

    // Removing a file needs write access to its folder, so it is the folder's owner that brings
    // about the refusal.
    serverDir("locked", true);
    serverFile("locked/f", "x", true);
    expectRefused([&] { adapter->deleteItem(at("locked/f"), std::nullopt); }, 403);
    EXPECT_TRUE(fs::exists(area / "locked" / "f"));
}

TEST_F(SFTPAdapterTest, AMoveOntoItselfChangesNothing) {
    serverFile("b", "C");
    // A move that first cleared its target would lose the file here, because source and target are
    // the same item.
    adapter->move(at("b"), at("b"));
    EXPECT_EQ(readFile(area / "b"), "C");
}

TEST_F(SFTPAdapterTest, AnUploadReplacesTheFileInOneStepAndKeepsItsPermissions) {
    for (bool conditional : {false, true}) {
        SCOPED_TRACE(conditional ? "conditional" : "unconditional");
        // A second link to the old file shows whether the upload wrote into it: it must keep the
        // old bytes, while the name gets the new ones.
        fs::remove(area / "old-link");
        serverFile("doc.txt", "old contents");
        fs::permissions(area / "doc.txt", fs::perms::owner_read | fs::perms::owner_write);
        setMtime(area / "doc.txt", 1600000000);
        // Both names now lead to the same file on disk. Writing into that file would change what
        // old-link shows; putting a new file under doc.txt leaves old-link alone.
        fs::create_hard_link(area / "doc.txt", area / "old-link");
        const std::optional<QMVersion> expected =
            conditional ? std::optional(serverVersion(area / "doc.txt")) : std::nullopt;
        auto r = adapter->upload(at("doc.txt"), localFile("src", "new contents"), expected);
        EXPECT_EQ(readFile(area / "doc.txt"), "new contents");
        EXPECT_EQ(readFile(area / "old-link"), "old contents") << "the old file was not written into";
        EXPECT_EQ(r.newVersion, serverVersion(area / "doc.txt"));
        // The new file was created separately, so the old mode 0600 had to be carried over to it.
        // Otherwise replacing a private file would open it to others.
        EXPECT_EQ(fs::status(area / "doc.txt").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(strayNames(area, {"doc.txt", "old-link"}).empty());
    }
}

TEST_F(SFTPAdapterTest, AnInterruptedUploadLeavesTheFileWholeAndItsRetryIsNoConflict) {
    const std::string old = randomBytes(1u << 20, 7);
    // Large enough that the transfer is most likely still running when the loop below notices it
    // and cuts the connection.
    const fs::path src = localFile("src", randomBytes(96u << 20, 8));
    for (bool replacing : {true, false}) {
        SCOPED_TRACE(replacing ? "replacing a file" : "creating one");
        const std::string name = replacing ? "big.bin" : "new.bin";
        // Left empty for the creating round. It is used for the first attempt and for the retry
        // alike, so the retry would be refused if the cut upload had left anything under the name.
        QMVersion expected;  // creating: "no item there"
        if (replacing) {
            serverFile(name, old);
            setMtime(area / name, 1600000000);
            expected = serverVersion(area / name);
        }
        std::exception_ptr error;
        std::thread transfer([&] {
            try {
                adapter->upload(at(name), src, expected);
            } catch (...) {
                error = std::current_exception();
            }
        });
        // Cut the connection once a temporary file has started to grow beside the target.
        for (int i = 0; i < 20000; ++i) {
            bool growing = false;
            for (const auto& e : fs::directory_iterator(area))
                growing =
                    growing || (e.path().filename().string().rfind(".~qm-", 0) == 0 && fs::file_size(e.path()) > 0);
            if (growing) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Called while another thread is inside upload() on the same adapter. That call has to
        // fail and return, or the join would hang; then the adapter is connected again for the
        // checks and the retry.
        adapter->disconnect();
        transfer.join();
        adapter->connect();
        // On a fast machine the upload may win the race. Then there is no interruption to examine
        // and the round ends without a failure.
        if (!error) {
            GTEST_LOG_(INFO) << "the upload finished before the connection was cut";
            continue;
        }
        if (replacing)
            EXPECT_TRUE(readFile(area / name) == old) << "the file under its name is the old one, whole";
        else
            EXPECT_FALSE(fs::exists(area / name)) << "nothing torn appears under the new name";
        adapter->upload(at(name), src, expected);  // the retry: the name is as it was
        EXPECT_EQ(fs::file_size(area / name), 96u << 20);
        EXPECT_TRUE(strayNames(area, {"big.bin", "new.bin"}).empty())
            << "the retry removes the piece the cut send left beside the file";
    }
}

TEST_F(SFTPAdapterTest, RefusalsComeBackAsTheContractsErrors) {
    serverDir("ro", true);
    serverFile("ro/src.txt", "source", true);
    serverFile("ro/readonly.txt", "theirs", true);
    serverFile("target.txt", "target");
    serverDir("full/inside");
    const fs::path src = localFile("src", "x");
    // One byte more than the 255 that common Linux file systems allow for a name.
    const std::string longName(256, 'n');
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
    };
    // Each call must be refused with its code: 403 for missing rights, 414 for a name that is too
    // long, 409 for something in the way. The checks after the loop hold for all of them together:
    // no source, target or folder has changed.
    const Case cases[] = {
        {"create in a refused folder", [&] { adapter->upload(at("ro/new.txt"), src, std::nullopt); }, 403},
        {"overwrite a read-only file", [&] { adapter->upload(at("ro/readonly.txt"), src, std::nullopt); }, 403},
        {"create a 256-byte name", [&] { adapter->upload(at(longName), src, std::nullopt); }, 414},
        {"create exclusively a 256-byte name", [&] { adapter->uploadIfAbsent(at(longName), src); }, 414},
        {"make a folder in a refused folder", [&] { adapter->mkdir(at("ro/dir")); }, 403},
        {"move out of a refused folder onto a file", [&] { adapter->move(at("ro/src.txt"), at("target.txt")); }, 403},
        {"move onto a folder that is not empty", [&] { adapter->move(at("target.txt"), at("full")); }, 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.call, c.code);
    }
    EXPECT_EQ(readFile(area / "target.txt"), "target") << "a refused move keeps its target";
    EXPECT_EQ(readFile(area / "ro" / "src.txt"), "source");
    EXPECT_EQ(readFile(area / "ro" / "readonly.txt"), "theirs");
    EXPECT_TRUE(fs::is_directory(area / "full" / "inside"));
    EXPECT_TRUE(strayNames(area, {"ro", "target.txt", "full"}).empty());
}

TEST_F(SFTPAdapterTest, AFileTheServerHasNoRoomForIsRefusedWith507AndLeavesNothing) {
    // A file system of 256 KiB inside the test's folder. The 1 MiB source cannot fit, whether it
    // replaces a file or creates one. The object goes at the end of the test body, before TearDown
    // removes the folder.
    test::SmallFileSystem full(area / "full", 256 << 10);
    if (!full.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
    serverFile("full/doc.txt", "old contents");
    const fs::path big = localFile("big", randomBytes(1u << 20, 10));
    for (const char* name : {"full/doc.txt", "full/new.bin"}) {
        SCOPED_TRACE(name);
        expectRefused([&] { adapter->upload(at(name), big, std::nullopt); }, 507);
    }
    // The room runs out while the new contents are being sent. The old file is whole because they
    // go elsewhere first, and the partial file must be removed again, as it takes up the little
    // room there is.
    EXPECT_EQ(readFile(area / "full" / "doc.txt"), "old contents");
    EXPECT_TRUE(strayNames(area / "full", {"doc.txt"}).empty());
}

TEST_F(SFTPAdapterTest, MkdirRefusesAnItemInTheWayAndAMissingOrForbiddenParent) {
    serverDir("new");
    serverFile("file", "x");
    // An existing folder is a conflict too, not a success, so a caller can tell whether it was the
    // one that created it.
    expectRefused([&] { adapter->mkdir(at("new")); }, 409);
    expectRefused([&] { adapter->mkdir(at("file")); }, 409);
    expectRefused([&] { adapter->mkdir(at("missing/new")); }, 404);
    serverDir("locked", true);
    expectRefused([&] { adapter->mkdir(at("locked/new")); }, 403);
}

// ---- concurrency ---------------------------------------------------------------------------

TEST_F(SFTPAdapterTest, ConcurrentCallsShareTheOneSession) {
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 6; ++i) {
        // Each file has its own length and seed, so a reply handed to the wrong thread shows up in
        // the contents, the size or both.
        contents.push_back(randomBytes(300000 + i, 10 + i));
        serverFile("c" + std::to_string(i), contents.back());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 6; ++i) {
        // `i` is copied because the loop changes it while the threads run; the rest is shared by
        // reference and outlives them thanks to the joins below.
        threads.emplace_back([&, i] {
            try {
                for (int round = 0; round < 4; ++round) {
                    if (fetched(at("c" + std::to_string(i))) != contents[i]) ++failures;
                    if (adapter->stat(at("c" + std::to_string(i))).size !=
                        static_cast<std::int64_t>(contents[i].size()))
                        ++failures;
                    // The calls in this test do not write to the server, so a full listing has six
                    // entries at any moment.
                    if (adapter->enumerate(areaPath, std::nullopt).items.size() != 6) ++failures;
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

namespace {

// Whether a process of `uid` waits in open(2) for the other end of a pipe.
bool aProcessWaitsToOpenAPipe(uid_t uid) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // A process may end between the listing and this call; it is then passed over like one of
        // another user.
        if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::ifstream wchan(e.path() / "wchan");
        std::string where;
        std::getline(wchan, where);
        if (where == "wait_for_partner") return true;
    }
    return false;
}

}  // namespace

TEST_F(SFTPAdapterTest, FolderCallsAnswerWhileTransfersAreHeldUp) {
    serverFile("a.txt", "a");
    const fs::path big = serverFile("big.bin", "");
    // Gives the file 32 MiB of zeros without writing them; the test needs its length, not its
    // contents.
    fs::resize_file(big, 32u << 20);
    // A file whose opening the server cannot finish: the server process of the connection waits in
    // open(2) until something writes to the pipe, and every request sent behind it waits too.
    const fs::path pipe = area / "held.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    chownTo(pipe, qmtest().pw_uid, qmtest().pw_gid);

    std::uintmax_t bigSize = 0;
    std::thread bigRead([&] {
        try {
            auto r = adapter->fetch(at("big.bin"), std::nullopt);
            bigSize = fs::file_size(r.temporaryURL);
            fs::remove(r.temporaryURL);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    // The large read has to be under way before the pipe is opened, or it would not be caught with
    // part of its data still to come. A temporary file with bytes in it is the sign of that.
    for (int i = 0; i < 60000; ++i) {
        bool started = false;
        for (const auto& e : fs::directory_iterator(qm::test::processHome()->tmp()))
            started = started || fs::file_size(e.path()) > 0;
        if (started) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread heldRead([&] {
        try {
            fs::remove(adapter->fetch(at("held.pipe"), std::nullopt).temporaryURL);
        } catch (const QMAdapterError&) {
            // The server may refuse to read a pipe once it is open: that is no matter here.
        }
    });
    bool held = false;
    for (int i = 0; i < 60000 && !held; ++i) {
        held = aProcessWaitsToOpenAPipe(qmtest().pw_uid);
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(held) << "the server never started to open the pipe";

    // With the transfers held (the rest of the large read behind the open), the folder's calls answer.
    auto folderCalls = std::async(std::launch::async, [&] {
        EXPECT_EQ(adapter->stat(at("a.txt")).size, 1);
        // a.txt, big.bin and held.pipe. The pipe is listed like any other entry, as listing does
        // not open it.
        EXPECT_EQ(adapter->enumerate(areaPath, std::nullopt).items.size(), 3u);
        adapter->mkdir(at("dir"));
        adapter->move(at("a.txt"), at("dir/b.txt"));
        adapter->setModificationTime(at("dir/b.txt"), Date(std::chrono::seconds(1600000000)));
        // Takes b.txt along, the former a.txt, which is why both a.txt and dir are expected to be
        // gone at the end.
        adapter->deleteItem(at("dir"), std::nullopt);
    });
    const bool answered = folderCalls.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the folder's calls waited behind the held transfers";

    // The transfers go on once something writes to the pipe.
    {
        // Opening the writing end lets the server's open(2) return. This happens whether or not
        // the folder calls answered, because the joins below would otherwise not come back.
        platform::FileDescriptor writer(::open(pipe.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_GE(writer.get(), 0);
        EXPECT_EQ(::write(writer.get(), "x", 1), 1);
    }
    heldRead.join();
    bigRead.join();
    EXPECT_EQ(bigSize, 32u << 20) << "the large read came through whole";
    // get() rethrows what a folder call threw. It is skipped after a timeout, which has already
    // been reported as a failure.
    if (answered) {
        try {
            folderCalls.get();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a folder call failed while the transfers were held: " << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(area / "dir"));
    EXPECT_FALSE(fs::exists(area / "a.txt"));
}

TEST_F(SFTPAdapterTest, DisconnectDuringATransferFailsItCleanly) {
    serverFile("big.bin", randomBytes(96u << 20, 6));
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread transfer([&] {
        try {
            auto r = adapter->fetch(at("big.bin"), std::nullopt);
            fs::remove(r.temporaryURL);
        } catch (...) {
            error = std::current_exception();
        }
        // Set on success and failure alike, so the loop below ends early if the transfer is over
        // before it sees a growing file.
        done = true;
    });
    // Wait until data arrives, then pull the session away.
    for (int i = 0; i < 20000 && !done; ++i) {
        bool started = false;
        for (const auto& e : fs::directory_iterator(qm::test::processHome()->tmp()))
            started = started || fs::file_size(e.path()) > 0;
        if (started) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    adapter->disconnect();
    transfer.join();
    if (error) {
        // Pulling the session away must reach the waiting call as an adapter error, not as some
        // lower-level exception.
        EXPECT_THROW(std::rethrow_exception(error), QMAdapterError);
    } else {
        GTEST_LOG_(INFO) << "the transfer finished before the disconnect";
    }
    // Holds for both outcomes: a completed fetch had its file removed by the thread, and a failed
    // one must have cleaned up after itself.
    EXPECT_TRUE(tmpIsEmpty());
    expectAdapterError([&] { adapter->stat(areaPath); }, QMAdapterError::notConnected());
}

TEST_F(SFTPAdapterTest, AServerThatStopsAnsweringFailsEveryCallInFlightAndTheNextCallReconnects) {
    test::TcpProxy relay(srv.host, srv.port);
    SFTPAdapter::Config config{srv.host, relay.port(), srv.user, SFTPAdapter::Config::Password{srv.password}};
    // Kept short so that the calls give up quickly; the same 2 seconds are passed to the helper
    // below.
    config.timeoutSeconds = 2;
    SFTPAdapter a(config);
    a.connect();
    serverFile("f.txt", "contents");
    EXPECT_EQ(a.stat(at("f.txt")).size, 8);

    const fs::path src = localFile("src", randomBytes(4u << 20, 9));
    test::expectDeadlinesAndRecovery(relay,
                                     {
                                         [&] { a.stat(at("f.txt")); },
                                         [&] { fs::remove(a.fetch(at("f.txt"), std::nullopt).temporaryURL); },
                                         [&] { a.upload(at("up.bin"), src, std::nullopt); },
                                         [&] { a.enumerate(areaPath, std::nullopt); },
                                     },
                                     2, [&] { EXPECT_EQ(a.stat(at("f.txt")).size, 8); });
    EXPECT_EQ(readFile(area / "f.txt"), "contents");
    // The same upload that ran into the deadline, now on the rebuilt connection. It has no
    // expected version, so it does not matter whether the first attempt left a file.
    a.upload(at("up.bin"), src, std::nullopt);
    EXPECT_EQ(fs::file_size(area / "up.bin"), 4u << 20);
}

TEST_F(SFTPAdapterTest, AConnectionThatDropsIsRebuiltByTheNextCall) {
    // The connection is cut in a relay of its own, so sessions of other tests are left alone.
    test::TcpProxy relay(srv.host, srv.port);
    SFTPAdapter a(SFTPAdapter::Config{srv.host, relay.port(), srv.user, SFTPAdapter::Config::Password{srv.password}});
    a.connect();
    ASSERT_TRUE(a.stat(areaPath).isDirectory);
    // Down and up again at once: the connection is lost, but the next attempt finds the relay
    // open.
    relay.setDown(true);
    relay.setDown(false);
    // Calls in flight when the connection goes fail as not connected; a later call, without a
    // connect() of its own, builds a new connection and works.
    int failures = 0;
    bool worked = false;
    // Runs until a call has succeeded after at least one failure; a failure resets `worked`, so an
    // earlier success does not count. If no call happens to fail, the loop ends after 500 rounds,
    // about 5 seconds, and the last success decides.
    for (int i = 0; i < 500 && !(worked && failures > 0); ++i) {
        try {
            worked = a.stat(areaPath).isDirectory;
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e, QMAdapterError::notConnected()) << e.what();
            ++failures;
            worked = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(worked);
}
