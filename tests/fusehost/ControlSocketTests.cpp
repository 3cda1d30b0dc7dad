// The serving process's control socket belongs to its user: its folder is this user's alone (made
// private, or refused when another user made it first or others can write to it), peers that run as
// another user are dropped, and a peer that connects and says nothing cannot hold up the others.

#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Platform/FileProvider/FuseHost.hpp"
#include "fusehost/LocalFolderExtension.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace qm;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// A connection to the socket at `path`, or -1.
int connectTo(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "other users' folders and peers need root";
        fs::create_directories(home.root() / "remote");
        ext = std::make_shared<test::LocalFolderExtension>(home.root() / "remote");
    }
    void TearDown() override {
        if (host) host->stop();
    }
    fs::path socket() const { return fp::FuseDomainRegistry::controlSocket(domain.identifier); }
    void startHost() {
        fp::FuseHostOptions o;
        o.mountPoint = home.root() / "mnt";
        o.dataDirectory = home.root() / "data";
        o.conflictCopyName = [](const std::string& n) { return n + " (Conflict copy)"; };
        o.controlSocket = socket();
        host = std::make_unique<fp::FuseHost>(domain, ext, o);
        host->start();
    }
    std::optional<std::string> ping(int timeoutMs = 20000) const {
        return fp::FuseDomainRegistry::sendControl(domain.identifier, "ping", timeoutMs);
    }

    test::ScopedHome home;  // the temporary directory is the home's own
    test::ScopedEnv noRuntimeDirectory{"XDG_RUNTIME_DIR", std::nullopt};
    fp::Domain domain{"com.quillmere.app.fileprovider.domain.C", "C"};
    std::shared_ptr<test::LocalFolderExtension> ext;
    std::unique_ptr<fp::FuseHost> host;
};

}  // namespace

TEST_F(ControlSocketTest, TheFallbackFolderIsMadeForThisUserAlone) {
    const fs::path folder = home.root() / "tmp" / ("quillmere-" + std::to_string(getuid()));
    ASSERT_EQ(socket().parent_path(), folder);
    // An earlier folder of this user that others could read is narrowed.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    startHost();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(ping(), "ok");
}

TEST_F(ControlSocketTest, AFolderAnotherUserMadeOrOthersCanWriteIsRefused) {
    const fs::path folder = socket().parent_path();
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    const struct {
        const char* name;
        std::function<void()> make;
        const char* why;
    } cases[] = {
        {"owned by another user", [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0700);
                                        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0); },
         "belongs to another user"},
        {"writable by others", [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0777); },
         "can be written by other users"},
        {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, folder); }, "not a folder"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(folder, ec);
        c.make();
        try {
            startHost();
            ADD_FAILURE() << c.name << ": the host started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
        }
        host.reset();
        EXPECT_FALSE(fs::exists(folder / socket().filename())) << c.name;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
        // Nor does a client send anything through such a folder.
        EXPECT_EQ(ping(2000), std::nullopt) << c.name;
    }
}

TEST_F(ControlSocketTest, APeerRunningAsAnotherUserIsDropped) {
    startHost();
    ASSERT_EQ(ping(), "ok");
    // The child keeps its access to the folder (file-system uid 0) but runs as nobody: the uid the
    // socket reports for its peer.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::seteuid(kNobody) != 0) _exit(3);
        ::setfsuid(0);
        const int fd = connectTo(socket());
        if (fd < 0) _exit(4);
        if (::send(fd, "ping\n", 5, MSG_NOSIGNAL) != 5) _exit(0);  // dropped before it could send
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) _exit(5);
        char buf[16];
        _exit(::read(fd, buf, sizeof buf) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user's peer was answered; 3-5: the child could not try";
    EXPECT_EQ(ping(), "ok");
}

TEST_F(ControlSocketTest, APeerThatSaysNothingDoesNotHoldUpTheOthers) {
    startHost();
    const int silent = connectTo(socket());
    ASSERT_GE(silent, 0);
    EXPECT_EQ(ping(), "ok");
    ::close(silent);
}
