/*
 * Checks the mount record, its raw values and JSON form, the SQLite store that keeps mounts with
 * their sync rules, and the shared loggers. The store tests write through MountStore and read back
 * through it. Where they need a schema check, an old table or a row the store's own types cannot
 * express, they open the same database file over a second, raw connection. That works only because
 * the store's file lies at a known path below the scoped home's group container.
 */
#include "Platform/SQLite.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereCore/StorageRoot.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace qm;
using namespace std::chrono;

namespace {

// useTLS false and cryptomator differ from what a row without those columns reads as (true and
// none, see the upgrade test), so a field lost on the way to the database shows. The default
// creation time carries fractions of a second; tests that compare times pass at() instead.
Mount makeMount(const std::string& name, Date created = system_clock::now()) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = name;
    m.protocolType = "sftp";
    m.host = "nas.local";
    m.port = 2222;
    m.sharePath = "/srv";
    m.username = "alice";
    m.useTailscale = true;
    m.useTLS = false;
    m.isEnabled = true;
    m.createdAt = created;
    m.encryption = MountEncryption::cryptomator;
    return m;
}

// Whole seconds counted from midnight UTC on 1 January 2025, so at(0) is written as
// 2025-01-01T00:00:00Z.
Date at(int secondsFromBase) { return sys_days{year{2025} / 1 / 1} + seconds(secondsFromBase); }

}  // namespace

TEST(MountTypesTest, RawValuesAreExact) {
    EXPECT_EQ(contentPolicyFromRaw("Downloaded"), ContentPolicy::downloaded);
    EXPECT_EQ(contentPolicyFromRaw("Pinned"), ContentPolicy::pinned);
    EXPECT_EQ(contentPolicyFromRaw("online_only"), ContentPolicy::onlineOnly);
    // Matching is exact because the raw values mix their styles: "Downloaded" has a capital and
    // "online_only" has none, so changing the case of either gives an unknown value.
    for (const char* bad : {"downloaded", "DOWNLOADED", "pinned", "Online_only", "", " none"}) {
        EXPECT_FALSE(contentPolicyFromRaw(bad)) << bad;
    }
    EXPECT_EQ(mountEncryptionFromRaw("age"), MountEncryption::age);
    EXPECT_FALSE(mountEncryptionFromRaw("Age"));
    EXPECT_EQ(mountProtocolFromRaw("webdav"), QMMountProtocol::webdav);
    EXPECT_EQ(allContentPolicies().size(), 5u);
    EXPECT_EQ(rawValue(allMountProtocols().back()), "s3");
}

TEST(MountTypesTest, IconsAndWizardPorts) {
    // The last two entries reach the fallback symbol: "SMB" because the lookup is case-sensitive,
    // "ftp" because it is no known protocol.
    const std::pair<const char*, const char*> icons[] = {
        {"smb", "network"}, {"webdav", "globe"}, {"sftp", "terminal"}, {"s3", "cloud"}, {"SMB", "externaldrive"},
        {"ftp", "externaldrive"}};
    for (auto [proto, symbol] : icons) EXPECT_EQ(QMProtocolIcon::symbol(proto), symbol) << proto;
    EXPECT_EQ(QMWizardPorts::port(QMMountProtocol::smb), 445);
    EXPECT_EQ(QMWizardPorts::port(QMMountProtocol::sftp), 22);
    EXPECT_EQ(QMWizardPorts::port(QMMountProtocol::webdav), 443);
    EXPECT_EQ(QMWizardPorts::port(QMMountProtocol::s3), 443);
}

TEST(MountTypesTest, JsonFormOmitsAbsentFieldsAndReadsStrictly) {
    Mount m = makeMount("Docs", at(0));
    m.port.reset();
    m.username.reset();
    m.syncRules = {{"/a", ContentPolicy::pinned}};
    nlohmann::json j = m;
    // makeMount sets twelve fields; without port and username ten remain. The sync rule set above
    // adds no key, since rules are left out of the JSON even when the record has some.
    EXPECT_EQ(j.size(), 10u);
    EXPECT_FALSE(j.contains("port"));
    EXPECT_FALSE(j.contains("syncRules"));
    EXPECT_EQ(j["createdAt"], "2025-01-01T00:00:00Z");
    Mount back = j.get<Mount>();
    EXPECT_EQ(back.uuid, m.uuid);
    EXPECT_FALSE(back.port);
    EXPECT_TRUE(back.syncRules.empty());
    // An explicit null reads the same as a missing key.
    j["username"] = nullptr;
    EXPECT_FALSE(j.get<Mount>().username);

    for (const char* key : {"uuid", "host", "encryption", "createdAt", "isEnabled"}) {
        // Built anew for each key, so that exactly one is missing at a time.
        nlohmann::json broken = nlohmann::json(m);
        broken.erase(key);
        EXPECT_THROW(broken.get<Mount>(), DecodingError) << key;
    }
    nlohmann::json badEnc = nlohmann::json(m);
    badEnc["encryption"] = "rot13";
    EXPECT_THROW(badEnc.get<Mount>(), DecodingError);

    SyncRule r{"/x", ContentPolicy::downloaded};
    nlohmann::json rj = r;
    // nlohmann's default object keeps its keys sorted, which makes the exact text comparable.
    EXPECT_EQ(rj.dump(), R"({"path":"/x","policy":"Downloaded"})");
    EXPECT_EQ(rj.get<SyncRule>(), r);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_THROW((nlohmann::json{{"path", "/x"}, {"policy", "downloaded"}}.get<SyncRule>()), DecodingError);
    EXPECT_THROW((nlohmann::json{{"path", "/x"}}.get<SyncRule>()), DecodingError);
}

class MountStoreTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, and this member outlives the stores declared in
    // the test's body.
    test::ScopedHome home;
};

TEST_F(MountStoreTest, UnopenedStoreReadsNothingAndRefusesWrites) {
    MountStore store;
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(store.fetchByUUID(UUID::random()));
    EXPECT_THROW(store.upsert(makeMount("x")), MountStoreError);
    EXPECT_THROW(store.deleteMount(UUID::random()), MountStoreError);
    // Reading rules fails like a write on an unopened store, whereas all() and fetchByUUID()
    // answer with nothing.
    EXPECT_THROW(store.syncRules(UUID::random()), MountStoreError);
    EXPECT_THROW(store.upsertSyncRule({"/a", ContentPolicy::pinned}, UUID::random()), MountStoreError);
}

TEST_F(MountStoreTest, CreatesTheSchemaInTheGroupContainerEvenWithTheTestVariable) {
    // The variable moves the application support root but not the database: the file is still
    // expected in the group container.
    test::ScopedEnv root("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", (home.root() / "elsewhere").string());
    MountStore store;
    store.open();
    store.open();  // second call keeps the one connection
    auto file = home.groupContainer() / "Library/quillmere.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(quillmereApplicationSupportRoot(), home.root() / "elsewhere");
    auto db = sql::Database::open(file);
    EXPECT_EQ(db->tableColumns("mounts"), Mount::columnNames());
    EXPECT_EQ(db->tableColumns("mount_sync_rules"), (std::vector<std::string>{"id", "mount_uuid", "path", "policy"}));
    auto st = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'mount_sync_rules'");
    ASSERT_TRUE(st.step());
    // SQLite keeps the text of the CREATE statement, so this search depends on its exact spelling
    // and case.
    EXPECT_NE(st.columnText(0).find("ON DELETE CASCADE"), std::string::npos);
}

TEST_F(MountStoreTest, StorageRootFallsBackToTheGroupContainerWhenTheVariableIsEmpty) {
    test::ScopedEnv root("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", "");
    EXPECT_EQ(quillmereApplicationSupportRoot(), home.groupContainer());
}

TEST_F(MountStoreTest, UpgradesAnOlderTableAndKeepsItsRows) {
    auto dir = home.groupContainer() / "Library";
    std::filesystem::create_directories(dir);
    {
        // The block ends this connection before the store opens the file.
        auto db = sql::Database::open(dir / "quillmere.db");
        // This table lacks useTLS and encryption; opening the store has to add both and give the
        // existing row usable values.
        db->exec(
            "CREATE TABLE mounts (uuid TEXT PRIMARY KEY, displayName TEXT NOT NULL, protocolType TEXT NOT NULL, "
            "host TEXT NOT NULL, port INTEGER, sharePath TEXT NOT NULL, username TEXT, useTailscale INTEGER NOT NULL "
            "DEFAULT 0, isEnabled INTEGER NOT NULL DEFAULT 1, createdAt TEXT NOT NULL)");
        db->exec(
            "INSERT INTO mounts (uuid, displayName, protocolType, host, sharePath, createdAt) VALUES "
            "('6F9619FF-8B86-D011-B42D-00C04FC964FF', 'Old', 'smb', 'h', 's', '2024-05-01T10:00:00Z')");
    }
    MountStore store;
    store.open();
    auto all = store.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].useTLS);
    EXPECT_EQ(all[0].encryption, MountEncryption::none);
    EXPECT_FALSE(all[0].port);
    // Opening again meets a table already upgraded; SQLite refuses to add a column twice, so the
    // upgrade must check first.
    MountStore again;
    again.open();
    EXPECT_EQ(again.all().size(), 1u);
}

TEST_F(MountStoreTest, UpsertUpdatesInPlaceAndKeepsSyncRules) {
    auto store = MountStore::makeForTesting();
    // 700 ms tells dropping the fraction from rounding, which would give at(11).
    Mount m = makeMount("First", at(10) + 700ms);
    store->upsert(m);
    // Stored before the second upsert on purpose: rules go when their mount row is deleted, so an
    // upsert that replaced the row instead of updating it would lose this one.
    store->upsertSyncRule({"/docs", ContentPolicy::pinned}, m.uuid);
    m.displayName = "Renamed";
    store->upsert(m);
    auto all = store->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].displayName, "Renamed");
    EXPECT_EQ(all[0].createdAt, at(10));  // fraction dropped
    EXPECT_EQ(all[0].port, 2222);
    EXPECT_EQ(all[0].username, "alice");
    EXPECT_FALSE(all[0].useTLS);
    EXPECT_TRUE(all[0].useTailscale);
    EXPECT_EQ(all[0].encryption, MountEncryption::cryptomator);
    EXPECT_EQ(store->syncRules(m.uuid), (std::vector<SyncRule>{{"/docs", ContentPolicy::pinned}}));
}

TEST_F(MountStoreTest, SyncRulesUpsertSkipBadRowsAndCascadeOnDelete) {
    // This home takes over from the fixture's, so the raw connection below must build its path
    // from h2.
    test::ScopedHome h2;
    MountStore store;
    store.open();
    Mount m = makeMount("M");
    store.upsert(m);
    store.upsertSyncRule({"/b", ContentPolicy::pinned}, m.uuid);
    store.upsertSyncRule({"/b", ContentPolicy::excluded}, m.uuid);
    store.upsertSyncRule({"/a", ContentPolicy::downloaded}, m.uuid);
    {
        auto db = sql::Database::open(h2.groupContainer() / "Library/quillmere.db");
        // SQLite sets foreign key enforcement per connection, so the store's own setting does not
        // reach this one.
        db->exec("PRAGMA foreign_keys = ON");
        // The lower-case policy is no valid raw value, and upsertSyncRule() could not write it
        // because it takes the enum.
        auto st = db->prepare("INSERT INTO mount_sync_rules (mount_uuid, path, policy) VALUES (?, '/c', 'downloaded')");
        st.bind(1, m.uuid.uuidString()).run();
        auto id = db->prepare("SELECT id FROM mount_sync_rules WHERE path = '/b'");
        ASSERT_TRUE(id.step());
        EXPECT_EQ(id.columnInt64(0), 1);  // the first id survives the policy change
    }
    // Ordered by path, not by insertion: "/a" was added last. "/b" has its second policy, and the
    // unreadable "/c" is skipped without an error.
    EXPECT_EQ(store.syncRules(m.uuid),
              (std::vector<SyncRule>{{"/a", ContentPolicy::downloaded}, {"/b", ContentPolicy::excluded}}));
    // No mount has this UUID, so the foreign key refuses the rule and SQLite's own error reaches
    // the caller.
    EXPECT_THROW(store.upsertSyncRule({"/z", ContentPolicy::pinned}, UUID::random()), sql::SQLiteError);
    store.deleteMount(m.uuid);
    store.deleteMount(m.uuid);  // no row: no error
    EXPECT_TRUE(store.syncRules(m.uuid).empty());
    EXPECT_FALSE(store.fetchByUUID(m.uuid));
}

TEST_F(MountStoreTest, AllReturnsTheThousandOldestInOrder) {
    auto store = MountStore::makeForTesting();
    // Inserts 1001 mounts, newest first, so insertion order cannot pass for age order. The limit
    // of 1000 then drops m1000, the newest, leaving m0 to m999.
    for (int i = 1000; i >= 0; --i) store->upsert(makeMount("m" + std::to_string(i), at(i)));
    auto all = store->all();
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().displayName, "m0");
    EXPECT_EQ(all.back().displayName, "m999");
}

TEST_F(MountStoreTest, NullsAndFlagsMapAsStored) {
    auto store = MountStore::makeForTesting();
    Mount m = makeMount("N");
    m.port.reset();
    m.username.reset();
    store->upsert(m);
    auto back = store->fetchByUUID(m.uuid);
    // Stops the test here, as the lines below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->port);
    EXPECT_FALSE(back->username);
    EXPECT_EQ(back->protocolType, "sftp");
}

TEST_F(MountStoreTest, UnreadableRowFailsTheWholeList) {
    MountStore store;
    store.open();
    store.upsert(makeMount("good"));
    {
        auto db = sql::Database::open(home.groupContainer() / "Library/quillmere.db");
        db->exec(
            "INSERT INTO mounts (uuid, displayName, protocolType, host, sharePath, useTLS, createdAt, encryption) "
            "VALUES ('6F9619FF-8B86-D011-B42D-00C04FC964FF', 'x', 'smb', 'h', 's', 2, '2024-05-01T10:00:00Z', "
            "'rot13')");
    }
    // One undecodable mount fails the whole list, the good row included, unlike a bad sync rule,
    // which is skipped.
    EXPECT_THROW(store.all(), DecodingError);
    EXPECT_THROW(store.fetchByUUID(*UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF")), DecodingError);
}

TEST_F(MountStoreTest, TwoConnectionsWritingAtOnceBothLand) {
    // Each store has its own connection and is used by one thread at a time. SQLite admits one
    // writer at once, so an upsert has to wait out the other's lock for all 50 + 50 rows to land.
    MountStore a, b;
    a.open();
    b.open();
    std::thread t([&] {
        for (int i = 0; i < 50; ++i) a.upsert(makeMount("a" + std::to_string(i)));
    });
    for (int i = 0; i < 50; ++i) b.upsert(makeMount("b" + std::to_string(i)));
    t.join();
    EXPECT_EQ(a.all().size(), 100u);
}

TEST(QMLogTest, CategoriesShareOneLoggerEach) {
    // Each thread fills its own slot, and the slots are read only after both joins, so no lock is
    // needed.
    const platform::Logger* seen[2] = {};
    std::thread t1([&] { seen[0] = &QMLog::fpx(); });
    std::thread t2([&] { seen[1] = &QMLog::fpx(); });
    t1.join();
    t2.join();
    EXPECT_EQ(seen[0], seen[1]);
    // Compares addresses: the same subsystem and category must give the very same logger object.
    EXPECT_EQ(seen[0], &platform::Logger::named("com.quillmere", "fpx"))
        << "the file system's own code logs through it too";
    EXPECT_EQ(QMLog::fpx().subsystem(), "com.quillmere");
    EXPECT_EQ(QMLog::fpx().category(), "fpx");
    EXPECT_EQ(QMLog::app().category(), "app");
    EXPECT_EQ(QMLog::sync().category(), "sync");
    EXPECT_EQ(QMLog::adapter().category(), "adapter");
    EXPECT_EQ(QMLog::tailscale().category(), "tailscale");
}
