#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "support/TestPaths.hpp"
#include "Platform/FileProvider/FuseUnmount.hpp"
#include "support/TestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

using namespace qm;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Whether the process is there and not only waiting to be reaped.
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t servingPid(const std::string& identifier) {
    // The serving process is the one whose command line names the domain (other tests may serve
    // domains of their own at the same time); find it through /proc.
    for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream cmd(e.path() / "cmdline");
        std::string s((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (s.find("fake-fileprovider") != std::string::npos && s.find(identifier + '\0') != std::string::npos) {
            return static_cast<pid_t>(std::stoi(e.path().filename().string()));
        }
    }
    return -1;
}

// Whether the process has ended (gone, or a zombie nobody reaps).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

class DomainRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
        fs::create_directories(remote);
        test::writeFile(remote / "hello.txt", "hi");
        registry = std::make_shared<fp::FuseDomainRegistry>();
    }
    void TearDown() override {
        if (!registry) return;
        for (auto& d : registry->domains()) registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
    }

    test::ScopedHome home;
    fs::path remote = home.root() / "remote";
    test::ScopedEnv fakeRemote{"QM_FAKE_REMOTE", remote.string()};
    test::ScopedEnv binary{"QUILLMERE_FILEPROVIDER_PATH", std::string(test::fakeFileProviderBinary())};
    test::ScopedEnv ttl{"QUILLMERE_FP_LISTING_TTL_MS", "100"};
    test::ScopedEnv retry{"QUILLMERE_FP_RETRY_INITIAL_MS", "50"};
    // While this file exists the fake server takes no writes.
    fs::path away = home.root() / "away";
    test::ScopedEnv fakeAway{"QM_FAKE_AWAY", away.string()};
    std::shared_ptr<fp::FuseDomainRegistry> registry;

    static bool eventually(const std::function<bool()>& cond) {
        for (int i = 0; i < 600 && !cond(); ++i) std::this_thread::sleep_for(milliseconds(50));
        return cond();
    }
    // Adds the domain and reads through its folder: the mount point and the serving process.
    std::pair<fs::path, pid_t> addServed(const fp::Domain& d) {
        registry->addDomain(d);
        auto mp = registry->find(d.identifier)->mountPoint;
        EXPECT_EQ(test::readFile(mp / "hello.txt"), "hi");
        return {mp, servingPid(d.identifier)};
    }
    // open(2), write(2) and close(2) of a whole file: the first errno value met, or 0.
    static int writeWhole(const fs::path& p, const std::string& data) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        int err = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : errno;
        if (::close(fd) != 0 && !err) err = errno;
        return err;
    }
};

}  // namespace

TEST_F(DomainRegistryTest, AddingADomainServesItUnderQuillmereAndRemovingItCleansUp) {
    fp::Domain d{"com.quillmere.app.fileprovider.domain.A", "My/Files"};
    registry->addDomain(d);
    auto mp = home.root() / "Quillmere" / "My_Files";
    EXPECT_EQ(registry->find(d.identifier)->mountPoint, mp);
    EXPECT_EQ(test::readFile(mp / "hello.txt"), "hi");
    EXPECT_EQ(registry->userVisibleURL(d.identifier, fp::kRootContainerItemIdentifier), mp);
    EXPECT_EQ(registry->domains(), std::vector<fp::Domain>{d});

    // A second domain with the same display name gets its own folder.
    fp::Domain d2{"com.quillmere.app.fileprovider.domain.B", "My/Files"};
    registry->addDomain(d2);
    EXPECT_EQ(registry->find(d2.identifier)->mountPoint, home.root() / "Quillmere" / "My_Files 2");

    // Remote changes show at once after "signal enumerator".
    test::writeFile(remote / "later.txt", "new");
    std::exception_ptr err = std::make_exception_ptr(1);
    registry->signalEnumerator(d.identifier, fp::kRootContainerItemIdentifier, [&](std::exception_ptr e) { err = e; });
    EXPECT_FALSE(err);
    EXPECT_TRUE(fs::exists(mp / "later.txt"));

    registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
    EXPECT_FALSE(fs::exists(mp));
    EXPECT_FALSE(fs::exists(fp::FuseDomainRegistry::dataDirectory(d.identifier)));
    EXPECT_FALSE(registry->hasDomain(d.identifier));
    EXPECT_TRUE(registry->hasDomain(d2.identifier));
    EXPECT_THROW(registry->removeDomain(d, fp::DomainRemovalMode::removeAll), fp::FileProviderError);
}

// A program that keeps a file of the folder open does not keep the removal waiting: the serving
// process ends, and the program's next call on the file fails.
TEST_F(DomainRegistryTest, RemovalEndsWhileAProgramHoldsAFileOpen) {
    fp::Domain d{"com.quillmere.app.fileprovider.domain.H", "Held"};
    auto [mp, pid] = addServed(d);
    ASSERT_GT(pid, 0);
    int fd = ::open((mp / "held.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
    EXPECT_FALSE(registry->hasDomain(d.identifier));
    EXPECT_FALSE(running(pid)) << "the serving process still runs";
    EXPECT_EQ(::write(fd, "y", 1), -1);
    ::close(fd);
}

TEST_F(DomainRegistryTest, ACrashedProcessLeavesNoDeadMountAndIsStartedAgain) {
    fp::Domain d{"com.quillmere.app.fileprovider.domain.C", "Crashy"};
    auto [mp, pid] = addServed(d);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    for (int i = 0; i < 100 && fp::FuseDomainRegistry::sendControl(d.identifier, "ping", 100); ++i) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(milliseconds(300));
    registry->startAllDomains();
    EXPECT_EQ(test::readFile(mp / "hello.txt"), "hi");
}

TEST(DomainProcessTest, ABadTuningValueInTheEnvironmentIsAClearErrorNotACrash) {
    test::ScopedHome home;
    const fs::path out = home.root() / "stderr.txt";
    const std::string command = "QUILLMERE_FP_REQUEST_TIMEOUT_MS=soon '" + std::string(test::fakeFileProviderBinary()) +
                                "' domain.bad --foreground --mountpoint '" + (home.root() / "mnt").string() + "' 2>'" +
                                out.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the process ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(test::readFile(out).find(
                  "QUILLMERE_FP_REQUEST_TIMEOUT_MS must be a whole number of milliseconds, not \"soon\""),
              std::string::npos)
        << test::readFile(out);
}

// A close that returned success survives the end of the serving process without its last steps: the
// next one finds the write, shows it and sends it once the server takes writes again.
TEST_F(DomainRegistryTest, AWriteWhoseCloseReturnedSurvivesAKillOfTheServingProcess) {
    fp::Domain d{"com.quillmere.app.fileprovider.domain.K", "Killed"};
    registry->addDomain(d);
    auto mp = registry->find(d.identifier)->mountPoint;
    ASSERT_EQ(test::readFile(mp / "hello.txt"), "hi");
    test::writeFile(away, "");
    ASSERT_EQ(writeWhole(mp / "kept.txt", "kept across a crash"), 0);
    pid_t pid = servingPid(d.identifier);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !fp::FuseDomainRegistry::sendControl(d.identifier, "ping", 100); }));

    registry->startAllDomains();
    ASSERT_TRUE(fp::FuseDomainRegistry::sendControl(d.identifier, "ping"));
    EXPECT_EQ(test::readFile(mp / "kept.txt"), "kept across a crash");
    EXPECT_FALSE(fs::exists(remote / "kept.txt"));
    fs::remove(away);
    EXPECT_TRUE(eventually([&] { return fs::exists(remote / "kept.txt"); }));
    EXPECT_EQ(test::readFile(remote / "kept.txt"), "kept across a crash");
    EXPECT_TRUE(eventually([&] { return fp::FuseDomainRegistry::sendControl(d.identifier, "pending") == "0"; }));
}

// While a serving process still runs (here: held stopped, as one whose last send takes long), a new
// one for the same mount waits for it: it neither serves nor removes the old one's control socket.
TEST_F(DomainRegistryTest, ASecondServingProcessWaitsForTheFirstAndLeavesItsSocketAlone) {
    fp::Domain d{"com.quillmere.app.fileprovider.domain.W", "Waited"};
    registry->addDomain(d);
    auto mp = registry->find(d.identifier)->mountPoint;
    ASSERT_EQ(test::readFile(mp / "hello.txt"), "hi");
    const pid_t first = servingPid(d.identifier);
    ASSERT_GT(first, 0);
    const auto socket = fp::FuseDomainRegistry::controlSocket(d.identifier);
    struct stat before {};
    ASSERT_EQ(::stat(socket.c_str(), &before), 0);
    ASSERT_EQ(kill(first, SIGSTOP), 0);

    const fs::path said = home.root() / "second.err";
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(err, 2);
        ::execl(test::fakeFileProviderBinary(), test::fakeFileProviderBinary(), d.identifier.c_str(), "--foreground",
                nullptr);
        ::_exit(127);
    }
    struct EndBoth {
        pid_t first, second;
        ~EndBoth() {
            ::kill(first, SIGCONT);
            if (::waitpid(second, nullptr, WNOHANG) == 0) {
                ::kill(second, SIGKILL);
                ::waitpid(second, nullptr, 0);
            }
        }
    } endBoth{first, second};
    EXPECT_TRUE(eventually([&] {
        return test::readFile(said).find("Waiting for the process that serves Waited") != std::string::npos;
    })) << test::readFile(said);
    struct stat during {};
    EXPECT_EQ(::stat(socket.c_str(), &during), 0) << "the first process's socket is still there";
    EXPECT_EQ(during.st_ino, before.st_ino);
    int status = 0;
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the second process waits";

    ASSERT_EQ(kill(first, SIGCONT), 0);
    ASSERT_TRUE(fp::FuseDomainRegistry::sendControl(d.identifier, "stop"));
    // The second process serves once the first has ended.
    EXPECT_TRUE(eventually([&] {
        struct stat now {};
        return fp::FuseDomainRegistry::sendControl(d.identifier, "ping", 200) && ::stat(socket.c_str(), &now) == 0 &&
               now.st_ino != before.st_ino;
    }));
    EXPECT_TRUE(ended(first)) << "the first process has ended";
    EXPECT_EQ(test::readFile(mp / "hello.txt"), "hi");
    registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
    EXPECT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Removing a mount keeps what never reached the server, also the writes it refused, in the user's
// folder of unsent changes, when the mount's local data lies on another file system.
TEST_F(DomainRegistryTest, RemovalKeepsUnsentAndRefusedWritesAcrossFileSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fp::Domain d{"com.quillmere.app.fileprovider.domain.R", "Rescued"};
    const auto data = fp::FuseDomainRegistry::dataDirectory(d.identifier);
    fs::create_directories(data);
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};
    registry->addDomain(d);
    auto mp = registry->find(d.identifier)->mountPoint;
    // (Nothing is fetched into so small a disk: it holds less than the room kept free.)
    ASSERT_TRUE(fp::FuseDomainRegistry::sendControl(d.identifier, "ping"));
    test::writeFile(away, "");
    ASSERT_EQ(writeWhole(mp / "unsent.txt", "never sent"), 0);
    fs::create_directories(data / "refused");
    test::writeFile(data / "refused" / "refused.txt", "refused by the server");

    registry->removeDomain(d, fp::DomainRemovalMode::removeAll);
    const auto kept = fp::FuseDomainRegistry::rescueRoot() / "Rescued";
    EXPECT_EQ(test::readFile(kept / "unsent.txt"), "never sent");
    EXPECT_EQ(test::readFile(kept / "refused" / "refused.txt"), "refused by the server");
    EXPECT_FALSE(fs::exists(data / "refused" / "refused.txt"));
    EXPECT_FALSE(registry->hasDomain(d.identifier));
}
