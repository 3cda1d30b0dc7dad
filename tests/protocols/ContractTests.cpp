#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

using namespace qm;

TEST(QMPathTest, ParsingAndDescription) {
    for (const char* root : {"", "/", "//"}) {
        auto p = QMPath::fromString(root);
        EXPECT_TRUE(p.isRoot()) << root;
        EXPECT_EQ(p.description(), "/");
    }
    auto ab = QMPath::fromString("a//b/");
    EXPECT_EQ(ab.components, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ab.description(), "/a/b");
    EXPECT_EQ(QMPath({"a", "", "b"}).description(), "/a//b");
    EXPECT_EQ(QMPath::fromString("./..").components, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(ab, QMPath({"a", "b"}));
    EXPECT_NE(ab, ab.parent());
    EXPECT_EQ(ab.parent().appending("c"), QMPath({"a", "c"}));
    EXPECT_EQ(ab.name(), "b");
}

TEST(QMCursorTest, OffsetEncoding) {
    EXPECT_EQ(QMCursor::fromOffset(1000).data, (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE8}));
    EXPECT_EQ(QMCursor::fromOffset(-5).offset(), 0);
    EXPECT_EQ(QMCursor(Bytes{0, 0, 3, 0xE8}).offset(), 0);
    EXPECT_EQ(QMCursor(Bytes{0x80, 0, 0, 0, 0, 0, 0, 1}).offset(), 0);
    EXPECT_EQ(QMCursor::fromOffset(1000).offset(), 1000);
}

namespace {
std::vector<QMItemMetadata> items(int n) {
    std::vector<QMItemMetadata> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)].name = std::to_string(i);
    return v;
}
}  // namespace

TEST(QMEnumerationTest, PagesThroughALongListing) {
    auto all = items(2500);
    auto p1 = QMEnumeration::page(all, std::nullopt, 1000);
    ASSERT_EQ(p1.items.size(), 1000u);
    EXPECT_EQ(p1.items.front().name, "0");
    EXPECT_TRUE(p1.hasMore);
    EXPECT_EQ(p1.nextCursor->offset(), 1000);
    auto p2 = QMEnumeration::page(all, p1.nextCursor, 1000);
    EXPECT_EQ(p2.items.front().name, "1000");
    EXPECT_EQ(p2.nextCursor->offset(), 2000);
    auto p3 = QMEnumeration::page(all, p2.nextCursor, 1000);
    EXPECT_EQ(p3.items.size(), 500u);
    EXPECT_FALSE(p3.hasMore);
    EXPECT_FALSE(p3.nextCursor);
}

TEST(QMEnumerationTest, EdgeCases) {
    struct Case {
        int n;
        std::optional<std::int64_t> offset;
        std::int64_t size;
        std::size_t expectItems;
        bool expectMore;
    };
    const Case cases[] = {
        {1000, std::nullopt, 1000, 1000, false},  // exactly one page
        {0, std::nullopt, 1000, 0, false},        // empty
        {10, 50, 1000, 0, false},                 // cursor past the end
        {3, std::nullopt, 0, 1, true},            // size 0 -> one per page
        {3, std::nullopt, -4, 1, true},
        {3, 2, 0, 1, false},
    };
    for (const auto& c : cases) {
        auto cursor = c.offset ? std::optional<QMCursor>(QMCursor::fromOffset(*c.offset)) : std::nullopt;
        auto e = QMEnumeration::page(items(c.n), cursor, c.size);
        EXPECT_EQ(e.items.size(), c.expectItems) << c.n << "/" << c.size;
        EXPECT_EQ(e.hasMore, c.expectMore) << c.n << "/" << c.size;
        EXPECT_EQ(e.nextCursor.has_value(), c.expectMore);
    }
}

TEST(QMVersionTest, Equality) {
    EXPECT_EQ(QMVersion{}, QMVersion{});
    EXPECT_NE((QMVersion{"x", std::nullopt}), QMVersion{});
    auto now = std::chrono::system_clock::now();
    EXPECT_NE((QMVersion{"x", now}), (QMVersion{"x", std::nullopt}));
    EXPECT_EQ((QMVersion{"x", now}), (QMVersion{"x", now}));
}

TEST(QMAdapterErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(QMAdapterError::notConnected(), QMAdapterError::notConnected());
    EXPECT_FALSE(QMAdapterError::serverError(404, "a") == QMAdapterError::serverError(404, "b"));
    EXPECT_EQ(QMAdapterError::serverError(404, "a"), QMAdapterError::serverError(404, "a"));
    EXPECT_FALSE(QMAdapterError::localIOError("x") == QMAdapterError::invalidConfiguration("x"));
    EXPECT_EQ(QMAdapterError::conflict(QMPath({"a"}), QMVersion{"e", std::nullopt}),
              QMAdapterError::conflict(QMPath({"a"}), QMVersion{"e", std::nullopt}));
    EXPECT_FALSE(QMAdapterError::conflict(QMPath({"a"}), QMVersion{}) ==
                 QMAdapterError::conflict(QMPath({"b"}), QMVersion{}));
    EXPECT_EQ(QMAdapterError::timeout(1.5), QMAdapterError::timeout(1.5));
}

namespace {
// The least adapter: every operation but the defaults is refused.
class BareAdapter : public QMProtocolAdapter {
public:
    QMCapabilities capabilities() const override { return {}; }
    void connect() override {}
    void disconnect() noexcept override {}
    QMEnumeration enumerate(const QMPath&, const std::optional<QMCursor>&) override {
        throw QMAdapterError::notConnected();
    }
    QMFetchResult fetch(const QMPath&, const std::optional<ByteRange>&) override {
        throw QMAdapterError::notConnected();
    }
    QMPutResult upload(const QMPath&, const std::filesystem::path&, const std::optional<QMVersion>&) override {
        throw QMAdapterError::notConnected();
    }
    void deleteItem(const QMPath&, const std::optional<QMVersion>&) override {}
    void move(const QMPath&, const QMPath&) override {}
    void mkdir(const QMPath&) override {}
    QMItemMetadata stat(const QMPath&) override { return {}; }
};
}  // namespace

TEST(QMProtocolAdapterTest, DefaultsOfVersioningAndWatch) {
    BareAdapter a;
    EXPECT_FALSE(a.supportsVersioning());
    EXPECT_TRUE(a.listVersions(QMPath()).empty());
    try {
        a.downloadVersion(QMPath({"f"}), "v1");
        FAIL();
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::notImplemented("versioning not supported by this adapter"));
    }
    auto stream = a.watch();
    EXPECT_FALSE(stream.next());
}

#include "QuillmereProtocols/ListingSnapshots.hpp"

TEST(ListingSnapshotsTest, LaterPagesComeFromTheFirstPagesListingUntilAWrite) {
    ListingSnapshots snapshots;
    int listings = 0;
    auto list = [&] {
        ++listings;
        return items(2500);
    };
    QMPath dir({"d"});
    auto p1 = snapshots.page(dir, std::nullopt, list);
    auto p2 = snapshots.page(dir, p1.nextCursor, list);
    auto p3 = snapshots.page(dir, p2.nextCursor, list);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(p3.items.size(), 500u);
    EXPECT_FALSE(p3.hasMore);
    // The last page dropped the snapshot; a first page always lists afresh.
    snapshots.page(dir, p1.nextCursor, list);
    EXPECT_EQ(listings, 2);
    snapshots.page(dir, std::nullopt, list);
    EXPECT_EQ(listings, 3);
    snapshots.invalidate();
    snapshots.page(dir, p1.nextCursor, list);
    EXPECT_EQ(listings, 4);
    // Another folder's cursor is not served from this folder's snapshot.
    snapshots.page(QMPath({"other"}), p1.nextCursor, list);
    EXPECT_EQ(listings, 5);
}

TEST(ListingSnapshotsTest, LaterPagesCarryThePathsTheListingGave) {
    QMPath dir({"a", "d"});
    // Items directly in the folder, and a listing whose items stand elsewhere.
    auto direct = [&] {
        std::vector<QMItemMetadata> v(2500);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i].name = "f" + std::to_string(i);
            v[i].path = dir.appending(v[i].name);
        }
        return v;
    };
    auto elsewhere = [&] {
        auto v = direct();
        v[1700].path = QMPath({"x", v[1700].name});
        return v;
    };
    using Listing = std::function<std::vector<QMItemMetadata>()>;
    // An adapter may leave the paths of the folder's own items empty.
    auto unset = [](Listing base) {
        return Listing([base] {
            auto v = base();
            for (std::size_t i = 0; i < v.size(); i += 3) v[i].path = QMPath();
            return v;
        });
    };
    const std::vector<std::pair<Listing, Listing>> cases = {
        {direct, direct}, {elsewhere, elsewhere}, {unset(direct), direct}, {unset(elsewhere), elsewhere}};
    for (const auto& [list, expectedListing] : cases) {
        ListingSnapshots snapshots;
        auto expected = expectedListing();
        std::vector<QMItemMetadata> got;
        std::optional<QMCursor> cursor;
        do {
            auto page = snapshots.page(dir, cursor, list);
            got.insert(got.end(), page.items.begin(), page.items.end());
            cursor = page.nextCursor;
        } while (cursor);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path, expected[i].path) << i;
            EXPECT_EQ(got[i].name, expected[i].name) << i;
        }
    }
}

#include "QuillmereProtocols/NameOrder.hpp"

TEST(NameOrderTest, SortsByComposedNameStably) {
    // Shuffled names with repeats (told apart by size) and a decomposed "é" that sorts as the
    // composed one does.
    std::vector<QMItemMetadata> items;
    for (int i = 0; i < 3000; ++i) {
        QMItemMetadata m;
        m.name = i % 500 == 7 ? std::string("e\xCC\x81") : "n" + std::to_string(i % 1200);
        m.size = i;
        items.push_back(m);
    }
    items.push_back(QMItemMetadata{.name = "B"});
    items.push_back(QMItemMetadata{.name = "a"});
    items.push_back(QMItemMetadata{.name = "\xC3\xA9"});
    std::shuffle(items.begin(), items.end(), std::mt19937(42));
    auto expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
        return composedName(x.name) < composedName(y.name);
    });
    sortByComposedName(items);
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].name, expected[i].name) << i;
        EXPECT_EQ(items[i].size, expected[i].size) << i;
    }
    EXPECT_EQ(items[0].name, "B");
    EXPECT_EQ(items[1].name, "a");
    for (std::size_t i = items.size() - 7; i < items.size(); ++i) EXPECT_EQ(composedName(items[i].name), "\xC3\xA9");
}
