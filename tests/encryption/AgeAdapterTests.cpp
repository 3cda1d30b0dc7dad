/*
 * Runs AgeAdapter over an adapter that keeps its objects in a folder below a scoped home. One test
 * covers where the recipients file is looked for and what the constructor accepts. The other
 * follows a single file through upload, ranged fetch, listing, move and delete, comparing what the
 * wrapper returns with what the inner adapter recorded.
 */
#include "QuillmereProtocols/Encryption/AgeAdapter.hpp"

#include "encryption/LocalFolderAdapter.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;
using qm::test::LocalFolderAdapter;

namespace {

TEST(AgeAdapterTest, RecipientsFileLocation) {
    test::ScopedHome home;
    auto inner = std::make_shared<LocalFolderAdapter>(home.root() / "remote");
    AgeAdapter byDefault(inner);
    EXPECT_EQ(byDefault.recipientsFileURL(), home.root() / ".local/share/Quillmere/age-recipients.txt");
    // Construction must not create the file, since its absence is what lets the next test's
    // adapter pass bytes through.
    EXPECT_FALSE(std::filesystem::exists(byDefault.recipientsFileURL()));
    AgeAdapter given(inner, home.root() / "r.txt");
    EXPECT_EQ(given.recipientsFileURL(), home.root() / "r.txt");
    EXPECT_EQ(given.wrapped(), inner);
    EXPECT_THROW(AgeAdapter(nullptr), std::invalid_argument);
}

// Without any recipients file, every operation goes through unchanged: the plain bytes are stored and
// a fetch hands out the wrapped adapter's own temporary file.
TEST(AgeAdapterTest, PassesEverythingThrough) {
    test::ScopedHome home;
    auto inner = std::make_shared<LocalFolderAdapter>(home.root() / "remote", /*versioning=*/true);
    AgeAdapter adapter(inner);
    EXPECT_THROW(adapter.stat(QMPath()), QMAdapterError);  // not connected yet
    adapter.connect();

    auto src = home.root() / "plain.txt";
    test::writeFile(src, "plain contents");
    const auto file = QMPath::fromString("/docs/plain.txt");
    adapter.mkdir(QMPath::fromString("/docs"));
    auto put = adapter.upload(file, src, std::nullopt);
    EXPECT_EQ(inner->storedBytes(file), "plain contents");
    // The inner adapter was handed the caller's own path, so no intermediate copy was made.
    EXPECT_EQ(inner->lastUpload()->contents, src);
    EXPECT_EQ(put.newVersion, inner->stat(file).version);

    auto fetched = adapter.fetch(file, ByteRange{0, 5});
    EXPECT_EQ(fetched.temporaryURL, inner->lastFetchFile());
    EXPECT_EQ(inner->lastFetchRange(), (ByteRange{0, 5}));
    EXPECT_EQ(test::readFile(fetched.temporaryURL), "plain");
    std::filesystem::remove(fetched.temporaryURL);

    auto listing = adapter.enumerate(QMPath::fromString("/docs"), std::nullopt);
    ASSERT_EQ(listing.items.size(), 1u);
    // "plain contents" is 14 bytes long, and the listing takes nothing off it.
    EXPECT_EQ(listing.items[0].size, 14);
    adapter.move(file, QMPath::fromString("/moved.txt"));
    adapter.deleteItem(QMPath::fromString("/moved.txt"), std::nullopt);
    // The item is already gone, so this second delete must throw, with the inner adapter's 404
    // arriving unaltered.
    try {
        adapter.deleteItem(QMPath::fromString("/moved.txt"), std::nullopt);
        ADD_FAILURE();
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::serverError(404, "no such item"));
    }

    EXPECT_EQ(adapter.capabilities(), LocalFolderAdapter::testCapabilities());
    EXPECT_TRUE(adapter.watch().next());
    // The inner adapter was built with versioning on, yet the wrapper reports none.
    EXPECT_FALSE(adapter.supportsVersioning());
    EXPECT_TRUE(adapter.listVersions(file).empty());
    EXPECT_THROW(adapter.downloadVersion(file, "v1"), QMAdapterError);
}

}  // namespace
