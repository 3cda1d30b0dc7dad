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
#include <fstream>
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

}  // namespace
}  // namespace qm::ui::test
