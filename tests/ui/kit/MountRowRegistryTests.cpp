// Disconnect and Delete from a mount row on the real domain registry and mount store: the domain and
// the record go, a failing removal is handled as the row promises, and writes the server never got are
// kept in a folder the user can find.

#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/MountLauncher.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"
#include "support/TestSupport.hpp"
#include "ui/QtSupport.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace qm;
using namespace qm::ui;
using qm::test::waitFor;
namespace fs = std::filesystem;

namespace {

class MountRowRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        qm::test::qtApp();
        fp::FileProviderSystem::setCurrent(registry);
        MountStore::shared().open();
    }
    void TearDown() override { fp::FileProviderSystem::setCurrent(nullptr); }

    Mount storedMount(const std::string& name, bool registered) {
        Mount m = qm::test::sampleMount(name);
        MountStore::shared().upsert(m);
        if (registered) registry->addDomain(MountRegistrar::domain(m));
        return m;
    }
    // A write the FUSE folder took and could not send yet, as its host records it.
    void pendingWrite(const Mount& m, const std::string& key, const std::string& name, const std::string& contents) {
        auto dir = fp::FuseDomainRegistry::dataDirectory(MountRegistrar::domainIdentifier(m.uuid)) / "pending";
        fs::create_directories(dir);
        qm::test::writeFile(dir / (key + ".data"), contents);
        nlohmann::json record = {{"create", true}, {"id", ""}, {"parent", "root"}, {"name", name}, {"baseVersion", ""}};
        qm::test::writeFile(dir / (key + ".json"), record.dump());
    }
    bool registered(const Mount& m) { return registry->hasDomain(MountRegistrar::domainIdentifier(m.uuid)); }
    bool stored(const Mount& m) { return MountStore::shared().fetchByUUID(m.uuid).has_value(); }

    // Runs one flow and waits for its end; gives how often onChanged ran and whether the row was
    // marked as removing while the flow ran.
    int run(const Mount& m, bool del) {
        int changed = 0;
        bool removingDuringFlow = false;
        QMMountRow row(m, QMMountRow::Size::full, {}, [&] { ++changed; });
        QSignalSpy finished(&row, &QMMountRow::removalFinished);
        if (del) {
            row.requestDelete();
            auto* box = row.deleteConfirmation();
            EXPECT_EQ(box->text(), QString("Delete \"%1\"?").arg(QString::fromStdString(m.displayName)));
            EXPECT_EQ(box->informativeText(),
                      "This will remove the mount configuration. The remote data is not affected.");
            for (auto* b : box->buttons())
                if (b->text() == "Delete") b->click();
        } else {
            row.disconnectMount();
        }
        removingDuringFlow = row.isRemoving();
        EXPECT_TRUE(waitFor([&] { return finished.count() == 1; }));
        EXPECT_TRUE(removingDuringFlow);
        EXPECT_FALSE(row.isRemoving());
        return changed;
    }

    qm::test::ScopedHome& home = qm::test::programHome();
    // No serving process: the registry records domains and removes their data, nothing is mounted.
    qm::test::ScopedEnv noHost{"QUILLMERE_FILEPROVIDER_PATH", std::string("/bin/false")};
    std::shared_ptr<fp::FuseDomainRegistry> registry = std::make_shared<fp::FuseDomainRegistry>();
};

}  // namespace

TEST_F(MountRowRegistryTest, DisconnectAndDeleteRemoveTheDomainAndTheRecord) {
    for (bool del : {false, true}) {
        Mount m = storedMount("Files", true);
        ASSERT_TRUE(registered(m));
        EXPECT_EQ(run(m, del), 1);
        EXPECT_FALSE(registered(m));
        EXPECT_FALSE(stored(m));
        EXPECT_FALSE(fs::exists(fp::FuseDomainRegistry::dataDirectory(MountRegistrar::domainIdentifier(m.uuid))));
    }
}

TEST_F(MountRowRegistryTest, FailingRemoval) {
    // The domain is not registered, so its removal fails: Disconnect leaves the record, Delete
    // still drops it. onChanged runs either way.
    Mount m = storedMount("Unregistered", false);
    EXPECT_EQ(run(m, false), 1);
    EXPECT_TRUE(stored(m));
    EXPECT_EQ(run(m, true), 1);
    EXPECT_FALSE(stored(m));
}

TEST_F(MountRowRegistryTest, CancelEnterAndEscapeLeaveTheMountAlone) {
    // A slip of the keyboard never removes a mount: "Cancel" is the default and the escape button.
    for (const char* answer : {"Cancel", "Enter", "Escape"}) {
        SCOPED_TRACE(answer);
        Mount m = storedMount("Kept", true);
        QMMountRow row(m, QMMountRow::Size::full);
        row.requestDelete();
        QPointer<QMessageBox> box = row.deleteConfirmation();
        ASSERT_TRUE(box);
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->defaultButton()->text(), "Cancel");
        const std::string a = answer;
        if (a == "Cancel") {
            for (auto* b : box->buttons())
                if (b->text() == "Cancel") b->click();
        } else {
            QTest::keyClick(box, a == "Enter" ? Qt::Key_Return : Qt::Key_Escape);
        }
        EXPECT_TRUE(waitFor([&] { return !box || !box->isVisible(); }));
        QApplication::processEvents();
        qm::platform::TaskPool::shared().waitIdle();
        QApplication::processEvents();
        EXPECT_FALSE(row.isRemoving());
        EXPECT_TRUE(registered(m));
        EXPECT_TRUE(stored(m));
        MountRegistrar::shared().unregister(m);
        MountStore::shared().deleteMount(m.uuid);
    }
}

TEST_F(MountRowRegistryTest, UnsentWritesAreKeptInAFolderTheUserCanFind) {
    Mount m = storedMount("Team/Share", true);  // its own name: the folders below are the test's
    pendingWrite(m, "k1", "report.txt", "unsent words");
    pendingWrite(m, "k2", "report.txt", "a second file of that name");
    pendingWrite(m, "k3", "../escape", "outside name");
    // Something of the user's already where the folder would go is never touched.
    const auto root = fp::FuseDomainRegistry::rescueRoot();
    fs::create_directories(root / "Team_Share");
    qm::test::writeFile(root / "Team_Share" / "report.txt", "the user's own file");

    EXPECT_EQ(run(m, false), 1);
    EXPECT_FALSE(registered(m));
    EXPECT_EQ(qm::test::readFile(root / "Team_Share" / "report.txt"), "the user's own file");
    const auto kept = root / "Team_Share 2";
    std::set<std::string> contents;
    for (auto& e : fs::directory_iterator(kept)) contents.insert(qm::test::readFile(e.path()));
    EXPECT_EQ(contents, (std::set<std::string>{"unsent words", "a second file of that name", "outside name"}));
    EXPECT_TRUE(fs::exists(kept / "report.txt"));
    EXPECT_TRUE(fs::exists(kept / "report 2.txt"));
    EXPECT_TRUE(fs::exists(kept / ".._escape") || fs::exists(kept / "_escape"));
    EXPECT_FALSE(fs::exists(root / "escape"));
}

TEST_F(MountRowRegistryTest, AWriteThatCannotBeKeptStopsTheRemoval) {
    Mount m = storedMount("Stuck", true);
    pendingWrite(m, "k1", "notes.txt", "only copy");
    // The folder for kept writes cannot be made (a file stands where it would go).
    qm::test::TempDir otherHome;
    qm::test::ScopedEnv homeVar("HOME", otherHome.path().string());
    qm::test::writeFile(fp::FuseDomainRegistry::rescueRoot(), "a file where the folder would go");
    EXPECT_EQ(run(m, false), 1);
    EXPECT_TRUE(registered(m));
    EXPECT_TRUE(stored(m));
    auto data = fp::FuseDomainRegistry::dataDirectory(MountRegistrar::domainIdentifier(m.uuid));
    EXPECT_EQ(qm::test::readFile(data / "pending" / "k1.data"), "only copy");
}

// A registered folder whose serving process cannot start would be an empty directory: nothing is
// opened (tests/ui/mounts has the served case, under ~/Quillmere/<name>).
TEST_F(MountRowRegistryTest, OpenInFileManagerOpensOnlyAServedFolder) {
    Mount m = storedMount("Docs & Co", true);
    EXPECT_EQ(MountLauncher::rootLocation(m), std::nullopt);
    Mount unregistered = storedMount("Nowhere", false);
    EXPECT_EQ(MountLauncher::rootLocation(unregistered), std::nullopt);
    MountLauncher::openInFinder(unregistered);  // nothing to open, nothing thrown
    MountRegistrar::shared().unregister(m);
}
