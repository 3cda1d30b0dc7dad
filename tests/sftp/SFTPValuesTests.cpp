// How SFTP attributes become item metadata and versions, and the wire form of requests and
// replies, without a server.

#include "QuillmereProtocols/SFTP/SFTPSession.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::sftp;

TEST(SFTPValuesTest, VersionFromAttributes) {
    struct Case {
        std::optional<std::uint64_t> size;
        std::optional<std::uint32_t> mtime;
        std::optional<std::string> etag;
    };
    const Case cases[] = {
        {1234, 86400, "86400-1234"},
        {std::nullopt, 86400, "86400-0"},
        {1234, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Attributes a;
        a.size = c.size;
        a.mtime = c.mtime;
        QMVersion v = versionFromAttributes(a);
        EXPECT_EQ(v.etag, c.etag);
        EXPECT_EQ(v.modifiedAt.has_value(), c.mtime.has_value());
        if (c.mtime) {
            EXPECT_EQ(*v.modifiedAt, Date(std::chrono::seconds(*c.mtime)));
        }
    }
}

TEST(SFTPValuesTest, MetadataFromAttributes) {
    struct Case {
        std::optional<std::uint32_t> permissions;
        bool isDirectory;
    };
    for (const Case& c : {Case{0x41ED, true}, Case{0x81A4, false}, Case{0xA1FF, false}, Case{std::nullopt, false}}) {
        Attributes a;
        a.permissions = c.permissions;
        auto m = metadataFromAttributes(QMPath({"a", "b"}), "b", a);
        EXPECT_EQ(m.isDirectory, c.isDirectory);
        EXPECT_EQ(m.size, 0) << "no size gives 0";
        EXPECT_FALSE(m.modifiedAt);
        EXPECT_FALSE(m.createdAt);
        EXPECT_FALSE(m.symlinkTarget);
        EXPECT_EQ(m.path, QMPath({"a", "b"}));
        EXPECT_EQ(m.name, "b");
    }
    Attributes huge;
    huge.size = ~std::uint64_t{0};
    EXPECT_EQ(metadataFromAttributes(QMPath(), "", huge).size, std::numeric_limits<std::int64_t>::max());
}

TEST(SFTPValuesTest, PathTextSendsComponentsAsTheyAre) {
    EXPECT_EQ(pathText(QMPath()), "/");
    EXPECT_EQ(pathText(QMPath({"photos", "2024"})), "/photos/2024");
    EXPECT_EQ(pathText(QMPath({"a b", "c%20"})), "/a b/c%20");
}

TEST(SFTPValuesTest, RequestsAndRepliesOnTheWire) {
    Packet p(FXP_OPEN);
    p.string("/f").u32(FXF_WRITE | FXF_CREAT | FXF_TRUNC).emptyAttributes();
    EXPECT_EQ(p.take(7), (Bytes{0, 0, 0, 19, FXP_OPEN, 0, 0, 0, 7, 0, 0, 0, 2, '/', 'f', 0, 0, 0, 0x1A, 0, 0, 0, 0}));

    // ATTRS with size, permissions and times; then a truncated one.
    Reply attrs(FXP_ATTRS, 1,
                Bytes{0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0x04, 0xD2, 0, 0, 0x81, 0xA4, 0, 0, 0, 1, 0, 1, 0x51, 0x80});
    Attributes a = attrs.attributes();
    EXPECT_EQ(a.size, 1234u);
    EXPECT_EQ(a.permissions, 0x81A4u);
    EXPECT_EQ(a.atime, 1u);
    EXPECT_EQ(a.mtime, 86400u);
    EXPECT_FALSE(a.uid);
    Reply truncated(FXP_ATTRS, 1, Bytes{0, 0, 0, 1, 0, 0});
    EXPECT_THROW(truncated.attributes(), SFTPError);

    Reply ok(FXP_STATUS, 2, Bytes{0, 0, 0, 0});
    EXPECT_NO_THROW(ok.expectOK());
    struct Refusal {
        Bytes payload;
        SFTPError::Status status;
        std::string message;
    };
    const Refusal refusals[] = {
        {{0, 0, 0, 3, 0, 0, 0, 4, 'n', 'o', 'p', 'e', 0, 0, 0, 0}, SFTPError::Status::permissionDenied, "nope"},
        {{0, 0, 0, 2}, SFTPError::Status::noSuchFile, "No such file"},  // no message: the status's own text
    };
    for (const auto& r : refusals) {
        try {
            Reply(FXP_STATUS, 3, r.payload).expectOK();
            ADD_FAILURE() << r.message;
        } catch (const SFTPError& e) {
            EXPECT_EQ(e.status(), r.status);
            EXPECT_EQ(e.message(), r.message);
        }
    }
    Reply unexpected(FXP_DATA, 5, Bytes{0, 0, 0, 0});
    EXPECT_THROW(unexpected.expectOK(), SFTPError);
}
