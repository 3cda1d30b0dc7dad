// The values the extension hands to the system: sync anchors, version tags, items, and the
// translation of errors into File Provider codes.

#include "Platform/ErrorText.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/QMSyncAnchor.hpp"
#include "QuillmereFileProvider/FileProviderExtension.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qm;
using namespace std::chrono;

namespace {

Date fromUnixSeconds(double s) {
    return Date(duration_cast<system_clock::duration>(duration<double>(s)));
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The result is empty when the error carries no File Provider code. An empty optional never equals
// a code, so an error left untranslated fails the comparisons below instead of slipping through.
std::optional<fp::ErrorCode> codeOf(const std::exception_ptr& e) { return fp::fileProviderErrorCode(e); }

}  // namespace

TEST(SyncAnchorTest, RoundTripKeepsEveryField) {
    const Date issued = dateFromReferenceSeconds(123456.75);
    // The cursor is arbitrary bytes, not text: 0, 250 and 255 would not survive being written as a
    // plain JSON string, so they show that the encoding keeps binary data whole.
    QMSyncAnchor a("lazy", {0, 1, 2, 250, 255}, 41, issued);
    auto back = QMSyncAnchor::decode(a.encoded());
    EXPECT_EQ(back.backendType, "lazy");
    EXPECT_EQ(back.backendCursor, (Bytes{0, 1, 2, 250, 255}));
    EXPECT_EQ(back.generation, 41u);
    // The date passes through clock ticks and a floating-point number on its way, hence a
    // tolerance of a microsecond instead of equality.
    EXPECT_NEAR(secondsSinceReferenceDate(back.issuedAt), 123456.75, 1e-6);
}

TEST(SyncAnchorTest, JsonFormAtTheReferenceDate) {
    QMSyncAnchor a("adapter", {}, 0, dateFromReferenceSeconds(0));
    auto j = nlohmann::json::parse(a.encoded());
    // The exact count pins the stored form: a field added to the encoding fails here even if every
    // value below is still right.
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["backendType"], "adapter");
    EXPECT_EQ(j["backendCursor"], "");
    EXPECT_EQ(j["generation"], 0);
    EXPECT_EQ(j["issuedAt"], 0.0);
    EXPECT_EQ(nlohmann::json::parse(
                  QMSyncAnchor("x", bytesOf("ab"), 1, dateFromReferenceSeconds(0)).encoded())["backendCursor"],
              "YWI=");
}

TEST(SyncAnchorTest, LargestGenerationAndDatesBefore2001) {
    // The largest generation fits neither a signed 64-bit integer nor a double, which would round
    // it up to 2^64, so it must stay an unsigned integer both ways. The date lies one day and half
    // a second before the reference date and has to come out negative.
    QMSyncAnchor a("x", {}, UINT64_MAX, dateFromReferenceSeconds(-86400.5));
    auto j = nlohmann::json::parse(a.encoded());
    EXPECT_EQ(j["generation"].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_LT(j["issuedAt"].get<double>(), 0);
    EXPECT_EQ(QMSyncAnchor::decode(a.encoded()).generation, UINT64_MAX);
}

TEST(SyncAnchorTest, DecodingTable) {
    struct Case {
        const char* json;
        bool ok;
    };
    // The accepted rows show that unknown keys are ignored and that a whole number will do for the
    // date. The refused ones cover a missing field, wrong types, text that is not base64, a
    // generation that is negative, fractional or 2^64 (one past the largest), and input that is no
    // JSON object at all. The second row is used again by its index after the loop, so keep its
    // place.
    const Case cases[] = {
        {R"({"backendType":"a","backendCursor":"","generation":1,"issuedAt":2.5})", true},
        {R"({"backendType":"a","backendCursor":"AAE=","generation":1,"issuedAt":2,"extra":true})", true},
        {R"({"backendType":"a","backendCursor":"","generation":1})", false},
        {R"({"backendType":"a","backendCursor":"","generation":1,"issuedAt":"2001-01-01T00:00:00Z"})", false},
        {R"({"backendType":"a","backendCursor":"!!","generation":1,"issuedAt":2})", false},
        {R"({"backendType":"a","backendCursor":"","generation":-1,"issuedAt":2})", false},
        {R"({"backendType":"a","backendCursor":"","generation":1.5,"issuedAt":2})", false},
        {R"({"backendType":"a","backendCursor":"","generation":18446744073709551616,"issuedAt":2})", false},
        {R"({"backendType":3,"backendCursor":"","generation":1,"issuedAt":2})", false},
        {R"([1,2])", false},
        {"anchor-v0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.ok) {
            EXPECT_NO_THROW(QMSyncAnchor::decode(bytesOf(c.json)));
        } else {
            // The type matters: a JSON library exception escaping from "anchor-v0" or the empty
            // input would fail the test, since callers are promised DecodingError for every kind
            // of bad anchor.
            EXPECT_THROW(QMSyncAnchor::decode(bytesOf(c.json)), DecodingError);
        }
    }
    // "AAE=" stands for the two bytes 0 and 1, so the cursor is really decoded and not just
    // checked.
    EXPECT_EQ(QMSyncAnchor::decode(bytesOf(cases[1].json)).backendCursor, (Bytes{0, 1}));
}

TEST(VersionTagTest, Table) {
    struct Case {
        std::optional<std::string> etag;
        std::optional<double> versionDate;
        std::int64_t size;
        std::string tag;
    };
    // An etag wins whenever it is present, even an empty one, and is taken over letter for letter.
    // Without it the tag is whole seconds, a dash and the size; without a date it is "0", whatever
    // the size. Seconds are cut toward zero: 12.9 gives 12, and -1.5 gives -1, not -2. So 12.9 and
    // 12.2 share their seconds, and only the size tells such versions apart.
    const Case cases[] = {
        {"\"abc\"", 12.9, 42, "\"abc\""},
        {"W/\"abc\"", std::nullopt, 42, "W/\"abc\""},
        {"", 12.9, 42, ""},
        {std::nullopt, std::nullopt, 42, "0"},
        {std::nullopt, std::nullopt, 0, "0"},
        {std::nullopt, 12.9, 42, "12-42"},
        {std::nullopt, -1.5, 42, "-1-42"},
        {std::nullopt, 12.2, 43, "12-43"},
    };
    for (const auto& c : cases) {
        QMItemMetadata m;
        m.name = "f";
        m.size = c.size;
        m.version.etag = c.etag;
        // A row without a date leaves the version's date unset, which is a different case from a
        // date of zero.
        if (c.versionDate) m.version.modifiedAt = fromUnixSeconds(*c.versionDate);
        m.modifiedAt = fromUnixSeconds(999999);  // the metadata's own date never enters the tag
        EXPECT_EQ(fileProviderVersionTag(m), c.tag) << c.tag;
    }
}

TEST(FileProviderItemTest, VersionTagsMatchAsWeakValidators) {
    struct Case {
        const char* base;
        const char* current;
        bool match;
    };
    // One leading W/ is ignored on either side, and only one: W/W/"a" still has a mark left and
    // differs from "a". A bare W/ therefore equals the empty tag. "0", the tag of an item with
    // neither etag nor date, matches anything on either side.
    const Case cases[] = {
        {"\"a\"", "\"a\"", true},       {"W/\"a\"", "\"a\"", true},  // the mark dropped a second later
        {"\"a\"", "W/\"a\"", true},     {"W/\"a\"", "W/\"b\"", false},
        {"\"a\"", "\"b\"", false},      {"0", "\"b\"", true},
        {"12-42", "0", true},             {"12-42", "12-43", false},
        {"W/W/\"a\"", "\"a\"", false},  {"", "W/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(versionTagsMatch(c.base, c.current), c.match) << c.base << " " << c.current;
}

TEST(FileProviderItemTest, FilesAndFolders) {
    QMItemMetadata file;
    file.path = QMPath({"a", "archive.tar.gz"});
    file.name = "archive.tar.gz";
    file.size = 0;
    // Present but empty, which is not the same as unset: an unset etag and no date would give the
    // version "0".
    file.version.etag = "";
    QMFileProviderItem item(file, "ID", "PARENT", fp::ContentPolicy::downloadLazily);
    EXPECT_EQ(item.itemIdentifier(), "ID");
    EXPECT_EQ(item.parentItemIdentifier(), "PARENT");
    EXPECT_EQ(item.filename(), "archive.tar.gz");
    // Only the part after the last dot decides the type: "gz", not "tar.gz".
    EXPECT_EQ(item.contentType(), platform::UTType::forFilenameExtension("gz"));
    // A size of zero is still reported; an absent size would not compare equal to 0. Folders,
    // further down, report none.
    EXPECT_EQ(item.documentSize(), 0);
    EXPECT_TRUE(item.itemVersion().contentVersion.empty());  // empty etag: empty version, not "0"
    EXPECT_FALSE(item.contentModificationDate());
    EXPECT_FALSE(item.creationDate());
    EXPECT_EQ(item.capabilities(), 43u);
    EXPECT_EQ(item.contentPolicy(), fp::ContentPolicy::downloadLazily);
    EXPECT_FALSE(item.downloadingError());
    EXPECT_FALSE(item.uploadingError());

    // A name without a dot has no extension to look up and falls back to the generic data type.
    file.name = "Makefile";
    EXPECT_EQ(QMFileProviderItem(file, "i", "p", fp::ContentPolicy::downloadLazily).contentType(),
              platform::UTType::data());

    QMItemMetadata folder;
    folder.name = "Docs";
    folder.isDirectory = true;
    // Servers may give folders a size. It must not appear as a document size, yet it still enters
    // the version tag, as "100-4096" below shows.
    folder.size = 4096;
    folder.modifiedAt = fromUnixSeconds(100);
    folder.createdAt = fromUnixSeconds(50);
    folder.version.modifiedAt = fromUnixSeconds(100);
    QMFileProviderItem dir(folder, "i", "p", fp::ContentPolicy::downloadLazily);
    EXPECT_EQ(dir.contentType(), platform::UTType::folder());
    EXPECT_FALSE(dir.documentSize());
    EXPECT_EQ(dir.contentModificationDate(), fromUnixSeconds(100));
    EXPECT_EQ(dir.creationDate(), fromUnixSeconds(50));
    EXPECT_EQ(dir.itemVersion().contentVersion, bytesOf("100-4096"));
    // Both halves of the version carry the same tag, so a change to either contents or metadata
    // moves them together.
    EXPECT_EQ(dir.itemVersion().metadataVersion, dir.itemVersion().contentVersion);
}

TEST(FileProviderItemTest, RootItem) {
    auto root = QMFileProviderItem::rootItem();
    EXPECT_EQ(root->itemIdentifier(), fp::kRootContainerItemIdentifier);
    // The root is its own parent, so code that walks up the parents has to stop at this
    // identifier.
    EXPECT_EQ(root->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(root->filename(), "Quillmere");
    EXPECT_EQ(root->contentType(), platform::UTType::folder());
    EXPECT_FALSE(root->documentSize());
    // The root has neither etag nor date, and its "0" matches every other tag in versionTagsMatch.
    EXPECT_EQ(root->itemVersion().contentVersion, bytesOf("0"));
    EXPECT_EQ(root->capabilities(), 43u);
    EXPECT_NE(root, QMFileProviderItem::rootItem());  // a new item every call
}

TEST(MapErrorTest, Table) {
    using C = fp::ErrorCode;
    struct Case {
        std::exception_ptr error;
        C code;
    };
    // Takes the error by value, so each row holds an exception of its exact type, including the
    // plain int in the last row, which does not derive from std::exception.
    auto ex = [](auto e) { return std::make_exception_ptr(e); };
    // A lost connection maps to notAuthenticated, like a 401 or 403, while timeouts and network
    // errors map to serverUnreachable. That is also the fallback for whatever has no code of its
    // own, even foreign exceptions. An SMB permission error takes the fallback too, unlike a 403.
    const Case cases[] = {
        {ex(QMAdapterError::serverError(401, "x")), C::notAuthenticated},
        {ex(QMAdapterError::serverError(403, "x")), C::notAuthenticated},
        {ex(QMAdapterError::serverError(404, "x")), C::noSuchItem},
        {ex(QMAdapterError::serverError(500, "x")), C::serverUnreachable},
        {ex(QMAdapterError::serverError(-1, "host key")), C::serverUnreachable},
        {ex(QMAdapterError::serverError(0, "x")), C::serverUnreachable},
        {ex(QMAdapterError::conflict(QMPath({"a"}), {})), C::syncAnchorExpired},
        {ex(QMAdapterError::notConnected()), C::notAuthenticated},
        {ex(QMAdapterError::notImplemented("x")), C::serverUnreachable},
        {ex(QMAdapterError::timeout(3)), C::serverUnreachable},
        {ex(QMAdapterError::localIOError("x")), C::serverUnreachable},
        {ex(QMAdapterError::unsupportedProtocol("x")), C::serverUnreachable},
        {ex(QMAdapterError::invalidConfiguration("x")), C::serverUnreachable},
        {ex(MountStoreError::notOpen()), C::serverUnreachable},
        {ex(SMBAdapterError::authenticationFailed("x")), C::notAuthenticated},
        {ex(SMBAdapterError::notConnected()), C::notAuthenticated},
        {ex(SMBAdapterError::pathNotFound(QMPath({"a"}))), C::noSuchItem},
        {ex(SMBAdapterError::uploadConflict(QMPath({"a"}), {})), C::syncAnchorExpired},
        {ex(SMBAdapterError::shareNotFound("x")), C::serverUnreachable},
        {ex(SMBAdapterError::permissionDenied(QMPath({"a"}))), C::serverUnreachable},
        {ex(SMBAdapterError::networkError("x")), C::serverUnreachable},
        {ex(SMBAdapterError::notImplemented("x")), C::serverUnreachable},
        {ex(std::runtime_error("database is locked")), C::serverUnreachable},
        {ex(42), C::serverUnreachable},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(codeOf(mapError(cases[i].error)), cases[i].code) << "case " << i;
    }
    // Errors that already carry a code must pass through untouched. Comparing exception pointers
    // tests for the same object, so a fresh error with an equal code would fail.
    for (auto code : {C::notAuthenticated, C::filenameCollision, C::directoryNotEmpty, C::deletionRejected}) {
        auto e = ex(fp::FileProviderError(code));
        EXPECT_EQ(mapError(e), e);  // the very same error
    }
}

// What the text of a mapped error says: a server out of reach is named so, not a refused login,
// although the system is told "not authenticated" for both.
TEST(MapErrorTest, TheTextNamesTheRealCause) {
    // Describes the error after mapping, since that is the text that travels with the code.
    auto text = [](std::exception_ptr e) { return platform::errorDescription(mapError(e)); };
    for (auto e : {std::make_exception_ptr(QMAdapterError::notConnected()),
                   std::make_exception_ptr(SMBAdapterError::notConnected())}) {
        EXPECT_EQ(codeOf(mapError(e)), fp::ErrorCode::notAuthenticated);
        EXPECT_NE(text(e).find("the server cannot be reached"), std::string::npos) << text(e);
        EXPECT_EQ(text(e).find("not authenticated"), std::string::npos) << text(e);
    }
    // The counterpart: a login the server really refused has to keep saying so.
    const auto refused = std::make_exception_ptr(QMAdapterError::serverError(401, "SSH authentication failed"));
    EXPECT_NE(text(refused).find("not authenticated"), std::string::npos) << text(refused);
}
