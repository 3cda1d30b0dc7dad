// Adding and removing a mount's File Provider domain together with its stored record.

#include "Platform/Log.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "support/InMemoryFileProviderSystem.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::fp;

namespace {

Mount makeMount(const std::string& name) {
    Mount m;
    // Records outlive a test in the shared store, so a random UUID keeps mounts from colliding.
    m.uuid = UUID::random();
    m.displayName = name;
    m.protocolType = "sftp";
    m.host = "127.0.0.1";
    m.createdAt = std::chrono::system_clock::now();
    return m;
}

// Every test runs with a private home, an in-memory system and the log captured. The mount store is
// the process's shared one; it is opened by the tests that need it (and stays open afterwards).
class RegistrarTest : public ::testing::Test {
protected:
    void SetUp() override {
        system = std::make_shared<InMemoryFileProviderSystem>();
        // The current system is process-wide. Each test installs a new one, so its domains,
        // recorded calls and planned failures start empty.
        FileProviderSystem::setCurrent(system);
        platform::setLogSinkForTesting([this](const platform::LogRecord& r) {
            // The lock covers records that arrive from another thread while the test reads the
            // list.
            std::lock_guard lock(logMutex);
            logs.push_back(r);
        });
    }
    void TearDown() override {
        // The sink captures this, so it is removed before the fixture is destroyed.
        platform::setLogSinkForTesting(nullptr);
        FileProviderSystem::setCurrent(nullptr);
    }
    std::vector<platform::LogRecord> takeLogs() {
        std::lock_guard lock(logMutex);
        // Returns a copy and keeps the list, so a second call includes the same records again.
        return logs;
    }
    static test::ScopedHome& home() {
        // Created on the first call and kept until the program ends, because the shared store
        // stays open across tests. Tests call this before they open the store, so that its files
        // land in the private home.
        static test::ScopedHome h;
        return h;
    }
    std::shared_ptr<InMemoryFileProviderSystem> system;
    std::mutex logMutex;
    std::vector<platform::LogRecord> logs;
};

}  // namespace

// Defined first, so it runs before any test has opened the shared store.
TEST_F(RegistrarTest, WithTheStoreNotOpenTheDomainChangesAndTheRecordStepFails) {
    home();
    auto m = makeMount("Unopened");
    ASSERT_FALSE(MountStore::shared().isOpen());
    EXPECT_THROW(MountRegistrar::shared().registerMount(m), MountStoreError);
    // The domain is added before the record is written, so the store's error leaves the domain
    // behind. The reimport comes after the record and is not reached.
    EXPECT_TRUE(system->hasDomain(MountRegistrar::domainIdentifier(m.uuid)));
    EXPECT_TRUE(system->reimports.empty());
    EXPECT_THROW(MountRegistrar::shared().unregister(m), MountStoreError);
    // Removal uses the same order: the domain is already gone when the record step throws.
    EXPECT_FALSE(system->hasDomain(MountRegistrar::domainIdentifier(m.uuid)));
}

TEST_F(RegistrarTest, DomainIdentifierUsesTheUpperCaseUUID) {
    // The input is lower case, so the expected text below shows the conversion.
    auto uuid = *UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(MountRegistrar::domainIdentifier(uuid),
              "com.quillmere.app.fileprovider.domain.0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    // 38 characters of prefix and 36 of UUID text make 74.
    EXPECT_EQ(MountRegistrar::domainIdentifier(uuid).size(), 74u);
    auto m = makeMount("Docs");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(MountRegistrar::domain(m), (Domain{MountRegistrar::domainIdentifier(m.uuid), "Docs"}));
}

TEST_F(RegistrarTest, RegisterAddsStoresAndReimports) {
    home();
    MountStore::shared().open();
    auto m = makeMount("Photos");
    MountRegistrar::shared().registerMount(m);
    EXPECT_EQ(system->domains(), std::vector<Domain>{MountRegistrar::domain(m)});
    ASSERT_TRUE(MountStore::shared().fetchByUUID(m.uuid));
    // The count is asserted, not just expected, because the next check indexes the first element.
    ASSERT_EQ(system->reimports.size(), 1u);
    EXPECT_EQ(system->reimports[0],
              std::make_pair(MountRegistrar::domainIdentifier(m.uuid), kRootContainerItemIdentifier));
    // Takes the domain and the row out again, so the shared store doesn't carry this mount into
    // later tests.
    MountRegistrar::shared().unregister(m);
}

TEST_F(RegistrarTest, RefusedDomainLeavesTheStoreUntouched) {
    home();
    MountStore::shared().open();
    system->failAdd = std::make_exception_ptr(FileProviderError(ErrorCode::notAuthenticated));
    auto m = makeMount("Refused");
    // A plain try block is used so that the error's code can be checked as well as its type.
    // FAIL() ends the test if registration returns normally.
    try {
        MountRegistrar::shared().registerMount(m);
        FAIL() << "no error";
    } catch (const FileProviderError& e) {
        EXPECT_EQ(e.code(), ErrorCode::notAuthenticated);
    }
    // A refused domain stops registration before the record step, so no mount is stored that the
    // system doesn't know.
    EXPECT_FALSE(MountStore::shared().fetchByUUID(m.uuid));
}

TEST_F(RegistrarTest, NoManagerMeansNoReimport) {
    home();
    MountStore::shared().open();
    // A missing manager is not a failure: registration still stores the record and merely skips
    // the reimport. An explicit reimport is skipped as quietly.
    system->noManagerForNewDomains = true;
    auto m = makeMount("Quiet");
    MountRegistrar::shared().registerMount(m);
    EXPECT_TRUE(MountStore::shared().fetchByUUID(m.uuid));
    EXPECT_TRUE(system->reimports.empty());
    MountRegistrar::shared().reimportForSpotlight(m);
    EXPECT_TRUE(system->reimports.empty());
}

TEST_F(RegistrarTest, FailedReimportsAreLoggedOnly) {
    home();
    MountStore::shared().open();
    system->failReimport = std::make_exception_ptr(FileProviderError(ErrorCode::serverUnreachable));
    auto m = makeMount("Music");
    EXPECT_NO_THROW(MountRegistrar::shared().registerMount(m));
    EXPECT_NO_THROW(MountRegistrar::shared().reimportForSpotlight(m));
    std::vector<std::string> messages;
    for (auto& r : takeLogs()) {
        // Other parts of the program may log too, so only errors of this category count. The two
        // calls above should give one message each.
        if (r.category == "fpx" && r.level == platform::LogLevel::Error) messages.push_back(r.message);
    }
    ASSERT_EQ(messages.size(), 2u);
    // rfind() with position 0 tests for a prefix. The text after the colon comes from the error
    // and is left open. Registration says "new mount" where the explicit reimport doesn't, which
    // tells the two messages apart.
    EXPECT_EQ(messages[0].rfind("Spotlight reimport failed for new mount Music: ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1].rfind("Spotlight reimport failed for Music: ", 0), 0u) << messages[1];
}

TEST_F(RegistrarTest, UnregisterRemovesDomainWithItsDataThenTheRecord) {
    home();
    MountStore::shared().open();
    auto m = makeMount("Work");
    MountStore::shared().upsert(m);
    // The rule is stored so that the test can show it disappears together with the mount.
    MountStore::shared().upsertSyncRule(SyncRule{"/a", qm::ContentPolicy::pinned}, m.uuid);
    MountRegistrar::shared().registerMount(m);

    system->failRemove = std::make_exception_ptr(FileProviderError(ErrorCode::serverUnreachable));
    // The domain is removed first. When that fails, the record must stay, so the user still has a
    // mount to try again with.
    EXPECT_THROW(MountRegistrar::shared().unregister(m), FileProviderError);
    EXPECT_TRUE(MountStore::shared().fetchByUUID(m.uuid));

    system->failRemove = nullptr;
    MountRegistrar::shared().unregister(m);
    EXPECT_FALSE(system->hasDomain(MountRegistrar::domainIdentifier(m.uuid)));
    ASSERT_FALSE(system->removals.empty());
    // Looks at the last removal, so the check holds whether or not the refused attempt was
    // recorded. Unregistering discards local data, unlike reconnecting, which preserves unsent
    // changes.
    EXPECT_EQ(system->removals.back().second, DomainRemovalMode::removeAll);
    EXPECT_FALSE(MountStore::shared().fetchByUUID(m.uuid));
    EXPECT_TRUE(MountStore::shared().syncRules(m.uuid).empty());

    // Reconnecting stores the row anew, without the old rules.
    MountRegistrar::shared().registerMount(m);
    EXPECT_TRUE(MountStore::shared().fetchByUUID(m.uuid));
    EXPECT_TRUE(MountStore::shared().syncRules(m.uuid).empty());
}

// Reconnecting restarts the domain only: the removal keeps unsent writes, the record and its sync rules
// stay as stored, and a removal or an add that fails leaves the record in place.
TEST_F(RegistrarTest, ReconnectRestartsTheDomainAndLeavesTheRecordAlone) {
    home();
    MountStore::shared().open();
    auto m = makeMount("Reconnected");
    MountRegistrar::shared().registerMount(m);
    const SyncRule rule{"/Keep", qm::ContentPolicy::alwaysOffline};
    MountStore::shared().upsertSyncRule(rule, m.uuid);
    // The copy differs from the stored record only in its name, so a write during reconnect would
    // show up as a changed display name.
    auto stale = m;
    stale.displayName = "Stale copy";  // the page's copy is never written back

    MountRegistrar::shared().reconnect(stale);
    ASSERT_EQ(system->removals.size(), 1u);
    EXPECT_EQ(system->removals[0].second, DomainRemovalMode::preserveDirtyUserData);
    EXPECT_TRUE(system->hasDomain(MountRegistrar::domainIdentifier(m.uuid)));
    // One reimport comes from the registration and one from the reconnect.
    EXPECT_EQ(system->reimports.size(), 2u);
    EXPECT_EQ(MountStore::shared().fetchByUUID(m.uuid)->displayName, "Reconnected");
    EXPECT_EQ(MountStore::shared().syncRules(m.uuid), std::vector<SyncRule>{rule});

    system->failAdd = std::make_exception_ptr(FileProviderError(ErrorCode::serverUnreachable));
    EXPECT_THROW(MountRegistrar::shared().reconnect(m), FileProviderError);
    // The old domain was removed before the add failed, so the mount is left without a domain. The
    // record and rule remain, which is what a later attempt needs.
    EXPECT_FALSE(system->hasDomain(MountRegistrar::domainIdentifier(m.uuid)));
    EXPECT_TRUE(MountStore::shared().fetchByUUID(m.uuid));
    EXPECT_EQ(MountStore::shared().syncRules(m.uuid), std::vector<SyncRule>{rule});

    // Adding is allowed again before removal is made to fail. The domain is already absent from
    // the previous step, so its continued absence shows that reconnect stopped at the failed
    // removal and didn't go on to add.
    system->failAdd = nullptr;
    system->failRemove = std::make_exception_ptr(FileProviderError(ErrorCode::noSuchItem));
    EXPECT_THROW(MountRegistrar::shared().reconnect(m), FileProviderError);
    EXPECT_FALSE(system->hasDomain(MountRegistrar::domainIdentifier(m.uuid)));  // nothing added after it
    EXPECT_TRUE(MountStore::shared().fetchByUUID(m.uuid));
    // Deletes the row through the store, since unregister() would run into the removal failure
    // that is still set.
    MountStore::shared().deleteMount(m.uuid);
}
