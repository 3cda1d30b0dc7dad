#include "QuillmereCore/FileProviderIdentityStore.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "SyncTestSupport.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace qm;

namespace {

const std::string kDomain = "com.quillmere.app.fileprovider.domain.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const std::string kOther = "com.quillmere.app.fileprovider.domain.11111111-2222-3333-4444-555555555555";

class IdentityStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<FileProviderIdentityStore> store = FileProviderIdentityStore::makeForTesting();

    // Issues identifiers for every path and returns them in the same order.
    std::vector<std::string> issue(const std::vector<std::string>& paths, const std::string& domain = kDomain) {
        std::vector<std::string> ids;
        for (const auto& p : paths) ids.push_back(store->identifier(p, domain));
        return ids;
    }
};

}  // namespace

TEST_F(IdentityStoreTest, SamePathSameIdentifierPerDomain) {
    std::string a = store->identifier("/Docs/report.txt", kDomain);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << a;
    EXPECT_EQ(store->identifier("/Docs/report.txt", kDomain), a);
    EXPECT_NE(store->identifier("/Docs/report.txt", kOther), a);
    EXPECT_NE(store->identifier("/Docs/other.txt", kDomain), a);
    EXPECT_EQ(store->path(a, kDomain), "/Docs/report.txt");
    EXPECT_EQ(store->path(a, kOther), std::nullopt);
}

TEST_F(IdentityStoreTest, ExistingIdentifierNeverIssues) {
    EXPECT_EQ(store->existingIdentifier("/new", kDomain), std::nullopt);
    EXPECT_EQ(store->existingIdentifier("/new", kDomain), std::nullopt);
    std::string id = store->identifier("/new", kDomain);
    EXPECT_EQ(store->existingIdentifier("/new", kDomain), id);
}

TEST_F(IdentityStoreTest, PathFallsBackToAbsolutePathIdentifiers) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/Photos/cat.jpg", "/Photos/cat.jpg"},
        {"/", "/"},
        {"Photos/cat.jpg", std::nullopt},
        {"", std::nullopt},
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& [identifier, expected] : cases)
        EXPECT_EQ(store->path(identifier, kDomain), expected) << identifier;
}

TEST_F(IdentityStoreTest, RebindTakesThePathFromItsHolder) {
    auto ids = issue({"/a.txt", "/b.txt"});
    store->rebind(ids[0], "/b.txt", kDomain);
    EXPECT_EQ(store->path(ids[0], kDomain), "/b.txt");
    EXPECT_EQ(store->path(ids[1], kDomain), std::nullopt);
    EXPECT_EQ(store->existingIdentifier("/a.txt", kDomain), std::nullopt);
    EXPECT_EQ(store->identifier("/b.txt", kDomain), ids[0]);

    store->rebind("FRESH-ID", "/c.txt", kDomain);  // no row yet: inserted
    EXPECT_EQ(store->path("FRESH-ID", kDomain), "/c.txt");
    store->rebind("FRESH-ID", "/c.txt", kDomain);  // same place: unchanged
    EXPECT_EQ(store->identifier("/c.txt", kDomain), "FRESH-ID");
}

// Moving or renaming a folder carries the identities below it, so a later request for a child
// reaches its new remote path; look-alike neighbours and other domains stay put.
TEST_F(IdentityStoreTest, RebindingAFolderMovesEverythingBelowIt) {
    auto ids = issue({"/Projects", "/Projects/plan.md", "/Projects/src/main.c", "/Projects 2/x", "/Projectsfoo",
                      "/Archive/old", "/Archive/old/keep.txt"});
    std::string otherDomainChild = store->identifier("/Projects/plan.md", kOther);

    store->rebind(ids[0], "/Archive/old", kDomain);  // replaces the old "/Archive/old" and its contents

    const std::pair<std::size_t, std::optional<std::string>> expected[] = {
        {0, "/Archive/old"},
        {1, "/Archive/old/plan.md"},
        {2, "/Archive/old/src/main.c"},
        {3, "/Projects 2/x"},
        {4, "/Projectsfoo"},
        {5, std::nullopt},
        {6, std::nullopt},
    };
    for (const auto& [i, path] : expected) EXPECT_EQ(store->path(ids[i], kDomain), path) << i;
    EXPECT_EQ(store->path(otherDomainChild, kOther), "/Projects/plan.md");

    // Names holding SQL pattern characters are matched literally.
    auto odd = issue({"/100%_done", "/100%_done/a", "/100x_done/b"});
    store->rebind(odd[0], "/finished", kDomain);
    EXPECT_EQ(store->path(odd[1], kDomain), "/finished/a");
    EXPECT_EQ(store->path(odd[2], kDomain), "/100x_done/b");
}

TEST_F(IdentityStoreTest, ForgettingAFolderForgetsEverythingBelowIt) {
    auto ids = issue({"/Music", "/Music/a.mp3", "/Music/Live/b.mp3", "/Music2/c.mp3", "/Musical"});
    std::string otherDomain = store->identifier("/Music/a.mp3", kOther);
    store->forget(ids[0], kDomain);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(store->path(ids[i], kDomain), std::nullopt) << i;
    EXPECT_EQ(store->path(ids[3], kDomain), "/Music2/c.mp3");
    EXPECT_EQ(store->path(ids[4], kDomain), "/Musical");
    EXPECT_EQ(store->path(otherDomain, kOther), "/Music/a.mp3");
    store->forget("NEVER-ISSUED", kDomain);  // no row: nothing happens
    EXPECT_EQ(store->path(ids[3], kDomain), "/Music2/c.mp3");
}

TEST(IdentityStoreFileTest, UnopenedStoreRefusesEveryOperationUntilOpened) {
    test::ScopedHome home;
    auto store = FileProviderIdentityStore::makeUnopenedForTesting();
    const std::function<void()> ops[] = {
        [&] { store->identifier("/a", kDomain); },
        [&] { store->existingIdentifier("/a", kDomain); },
        [&] { store->path("/a", kDomain); },
        [&] { store->rebind("X", "/a", kDomain); },
        [&] { store->forget("X", kDomain); },
    };
    for (const auto& op : ops) EXPECT_THROW(op(), FileProviderIdentityError);
    store->open();
    store->open();  // already open: nothing happens
    for (const auto& op : ops) EXPECT_NO_THROW(op());
}

TEST(IdentityStoreFileTest, SharesQuillmereDbWithTheMountStoreAndPersists) {
    test::ScopedHome home;
    auto file = home.groupContainer() / "Library" / "quillmere.db";
    std::string id;
    {
        auto store = FileProviderIdentityStore::makeUnopenedForTesting();
        store->open();
        id = store->identifier("/Docs", kDomain);
    }
    auto again = FileProviderIdentityStore::makeUnopenedForTesting();
    again->open();
    EXPECT_EQ(again->path(id, kDomain), "/Docs");
    MountStore mounts;
    mounts.open();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(
        test::describeColumns(file, "fp_identity"),
        (std::vector<std::string>{"domain TEXT NOT NULL PK", "identifier TEXT NOT NULL PK", "path TEXT NOT NULL"}));
    EXPECT_NE(test::storedSQL(file, "fp_identity").find("UNIQUE (domain, path)"), std::string::npos);
    EXPECT_FALSE(test::describeColumns(file, "mounts").empty());
}

TEST(IdentityStoreBatchTest, ManyAtOnceMatchOneAtATime) {
    test::ScopedHome home;
    FileProviderIdentityStore store;
    store.open();
    auto known = store.identifier("/a", "d");
    auto ids = store.identifiers({"/a", "/b", "/c", "/b"}, "d");
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], known);
    EXPECT_EQ(ids[1], ids[3]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_EQ(store.identifier("/b", "d"), ids[1]);
    EXPECT_EQ(store.identifier("/c", "d"), ids[2]);
    EXPECT_EQ(store.path(ids[2], "d"), "/c");
}

TEST(IdentityStoreBatchTest, TwoProgramsIssuingForTheSamePathsAgree) {
    test::ScopedHome home;
    FileProviderIdentityStore first, second;
    first.open();
    second.open();
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) paths.push_back("/shared/f" + std::to_string(i));
    std::vector<std::string> a, b;
    std::thread other([&] { b = second.identifiers(paths, "d"); });
    a = first.identifiers(paths, "d");
    other.join();
    EXPECT_EQ(a, b);
    for (std::size_t i = 0; i < paths.size(); i += 50) EXPECT_EQ(first.path(a[i], "d"), paths[i]);
}
