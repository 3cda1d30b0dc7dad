// The mount page and the launcher over the real domain registry, with a serving program that shows a
// local folder: Reconnect restarts the folder and keeps unsent writes, the record and its rules; opening
// a folder whose process died serves it again first.

#include "ui/MountsUITestSupport.hpp"

#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"
#include "QuillmereUI/kit/MountLauncher.hpp"
#include "support/TestPaths.hpp"

#include <QPushButton>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::ui::test {
namespace {

namespace fs = std::filesystem;

class MountsRegistryTest : public MountsUITest {
protected:
    void SetUp() override {
        MountsUITest::SetUp();
        if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
        qm::test::writeFile(remote.path() / "hello.txt", "hi");
        fp::FileProviderSystem::setCurrent(registry);
    }
    void TearDown() override {
        for (const auto& d : registry->domains()) {
            try {
                registry->removeDomain(d, fp::DomainRemovalMode::preserveDirtyUserData);
            } catch (...) {
            }
        }
        MountsUITest::TearDown();
    }
    Mount registered(const std::string& name) {
        auto m = store(makeMount(name));
        MountRegistrar::shared().registerMount(m);
        return m;
    }
    fs::path mountPoint(const Mount& m) { return registry->find(MountRegistrar::domainIdentifier(m.uuid))->mountPoint; }
    static bool served(const Mount& m) {
        return fp::FuseDomainRegistry::sendControl(MountRegistrar::domainIdentifier(m.uuid), "ping", 500).has_value();
    }

    qm::test::TempDir remote;
    qm::test::ScopedEnv fakeRemote{"QM_FAKE_REMOTE", remote.path().string()};
    qm::test::ScopedEnv binary{"QUILLMERE_FILEPROVIDER_PATH", std::string(qm::test::fakeFileProviderBinary())};
    std::shared_ptr<fp::FuseDomainRegistry> registry = std::make_shared<fp::FuseDomainRegistry>();
};

TEST_F(MountsRegistryTest, ReconnectServesTheFolderAgainAndKeepsUnsentWrites) {
    auto m = registered("Reconnected");
    const SyncRule rule{"/Pinned", qm::ContentPolicy::pinned};
    MountStore::shared().upsertSyncRule(rule, m.uuid);
    ASSERT_EQ(qm::test::readFile(mountPoint(m) / "hello.txt"), "hi");
    // A write the folder took and could not send yet.
    const auto pending = fp::FuseDomainRegistry::dataDirectory(MountRegistrar::domainIdentifier(m.uuid)) / "pending";
    fs::create_directories(pending);
    qm::test::writeFile(pending / "k1.data", "unsent words");
    nlohmann::json record = {
        {"create", true}, {"id", ""}, {"parent", "root"}, {"name", "report.txt"}, {"baseVersion", ""}};
    qm::test::writeFile(pending / "k1.json", record.dump());

    int changes = 0;
    MountDetailView page(m, [&] { ++changes; });
    QSignalSpy finished(&page, &MountDetailView::reconnectFinished);
    page.findChild<QPushButton*>("reconnect")->click();
    ASSERT_TRUE(waitFor(finished));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(served(m));
    EXPECT_EQ(qm::test::readFile(mountPoint(m) / "hello.txt"), "hi");
    // The write is still waiting or has landed; it was not moved out as after a removal.
    EXPECT_TRUE(fs::exists(pending / "k1.data") || fs::exists(remote.path() / "report.txt"));
    EXPECT_FALSE(fs::exists(fp::FuseDomainRegistry::rescueRoot()));
    auto stored = MountStore::shared().fetchByUUID(m.uuid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->displayName, "Reconnected");
    EXPECT_EQ(MountStore::shared().syncRules(m.uuid), std::vector<SyncRule>{rule});
}

TEST_F(MountsRegistryTest, TheRootLocationIsServedBeforeItIsOpened) {
    auto m = registered("Revived");
    ASSERT_TRUE(fp::FuseDomainRegistry::sendControl(MountRegistrar::domainIdentifier(m.uuid), "stop", 3000));
    for (int i = 0; i < 100 && served(m); ++i) settle();
    ASSERT_FALSE(served(m));
    auto location = MountLauncher::rootLocation(m);
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, fp::FuseDomainRegistry::mountRoot() / "Revived");
    EXPECT_TRUE(served(m));
    EXPECT_EQ(qm::test::readFile(*location / "hello.txt"), "hi");
}

// A start that waited for an ending process to let go of the folder does not serve a mount removed
// meanwhile.
TEST_F(MountsRegistryTest, AStartThatWaitedDoesNotServeAMountRemovedMeanwhile) {
    auto m = store(makeMount("Removed"));
    const auto id = MountRegistrar::domainIdentifier(m.uuid);
    registry->addDomain(fp::Domain{id, "Removed"});
    ASSERT_TRUE(fp::FuseDomainRegistry::sendControl(id, "stop", 3000));
    for (int i = 0; i < 100 && served(m); ++i) settle();
    // A process still ending holds the folder for two more seconds.
    const auto lock = fp::FuseDomainRegistry::servingLock(id).string();
    ASSERT_EQ(std::system(("flock -x '" + lock + "' sleep 2 >/dev/null 2>&1 &").c_str()), 0);
    const auto until = [](const std::function<bool()>& cond) {
        for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    until([&] { return std::system(("flock -n '" + lock + "' true").c_str()) != 0; });
    qm::test::TempDir said;
    const auto told = said.path() / "stderr";
    pid_t start = ::fork();
    if (start == 0) {
        int err = ::open(told.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::execl(qm::test::fakeFileProviderBinary(), qm::test::fakeFileProviderBinary(), id.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(start, 0);
    until([&] { return qm::test::readFile(told).find("Waiting for the process") != std::string::npos; });
    // Removed meanwhile (by another instance of the application: the record alone goes).
    qm::test::writeFile(fp::FuseDomainRegistry::baseDirectory() / "domains.json", R"({"domains": []})");
    int status = 0;
    ASSERT_EQ(::waitpid(start, &status, 0), start);
    const bool servedAfterAll = served(m);
    if (servedAfterAll) fp::FuseDomainRegistry::sendControl(id, "stop", 3000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_FALSE(servedAfterAll);
    EXPECT_NE(qm::test::readFile(told).find(id + " was removed while this process waited"), std::string::npos)
        << qm::test::readFile(told);
}

}  // namespace
}  // namespace qm::ui::test
