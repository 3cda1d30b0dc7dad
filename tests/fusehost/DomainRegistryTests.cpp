#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "support/TestPaths.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace qm;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

pid_t servingPid(const fs::path& mountPoint) {
    // The serving process is the one whose command line names the domain; find it through /proc.
    (void)mountPoint;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream cmd(e.path() / "cmdline");
        std::string s((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (s.find("fake-fileprovider") != std::string::npos && s.find("domain.") != std::string::npos) {
            return static_cast<pid_t>(std::stoi(e.path().filename().string()));
        }
    }
    return -1;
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
    std::shared_ptr<fp::FuseDomainRegistry> registry;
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

TEST_F(DomainRegistryTest, ACrashedProcessLeavesNoDeadMountAndIsStartedAgain) {
    fp::Domain d{"com.quillmere.app.fileprovider.domain.C", "Crashy"};
    registry->addDomain(d);
    auto mp = registry->find(d.identifier)->mountPoint;
    ASSERT_EQ(test::readFile(mp / "hello.txt"), "hi");
    pid_t pid = servingPid(mp);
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
    EXPECT_NE(test::readFile(out).find("QUILLMERE_FP_REQUEST_TIMEOUT_MS must be a whole number of milliseconds, not \"soon\""),
              std::string::npos)
        << test::readFile(out);
}
