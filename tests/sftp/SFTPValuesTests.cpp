// How SFTP attributes become item metadata and versions, and the wire form of requests and
// replies, without a server.

#include "QuillmereProtocols/SFTP/SFTPWire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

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

namespace {

// The status an SFTPError thrown by `read` carries, or nothing when `read` succeeds.
template <class Read>
std::optional<SFTPError::Status> statusOf(Read read) {
    try {
        read();
    } catch (const SFTPError& e) {
        return e.status();
    }
    return std::nullopt;
}

}  // namespace

TEST(SFTPValuesTest, RepliesAreFramedByTheirLengthAndRefusedWhenTheyCannotBeSFTP) {
    const Bytes stream{0, 0, 0, 9, FXP_DATA, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(replyFrameLength(stream.data(), 3), 0u) << "the length is not all there";
    EXPECT_EQ(replyFrameLength(stream.data(), 12), 0u) << "the reply is not all there";
    ASSERT_EQ(replyFrameLength(stream.data(), stream.size()), 13u);
    const Reply r = replyFromFrame(stream.data(), 13);
    EXPECT_EQ(r.type(), FXP_DATA);
    EXPECT_EQ(r.id(), 4u);
    EXPECT_EQ(r.remaining(), 4u);
    for (const Bytes& bad : {Bytes{0, 0, 0, 4, 1, 2, 3, 4}, Bytes{0, 0x40, 0, 1, FXP_DATA}}) {
        EXPECT_EQ(statusOf([&] { replyFrameLength(bad.data(), bad.size()); }), SFTPError::Status::badMessage);
    }
}

TEST(SFTPValuesTest, EachKindOfReplyIsReadOrRefused) {
    // NAME with one entry; the long name is skipped.
    const Bytes name{0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 'l', 'n', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7};
    auto entries = namesReply(Reply(FXP_NAME, 1, name));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].filename, "a");
    EXPECT_EQ((*entries)[0].attrs.size, 7u);
    const Reply endOfFile(FXP_STATUS, 1, Bytes{0, 0, 0, 1});
    EXPECT_FALSE(namesReply(endOfFile)) << "end of the folder";
    Reply endOfData = endOfFile;
    EXPECT_TRUE(dataReply(endOfData, 10).empty()) << "end of the file";

    Reply data(FXP_DATA, 1, Bytes{0, 0, 0, 3, 'a', 'b', 'c'});
    EXPECT_EQ(dataReply(data, 3), "abc");
    EXPECT_EQ(handleReply(Reply(FXP_HANDLE, 1, Bytes{0, 0, 0, 2, 9, 8})), (Bytes{9, 8}));

    const Greeting g = greetingFromPacket(Bytes{FXP_VERSION, 0, 0, 0, 3, 0, 0, 0, 1, 'x', 0, 0, 0, 1, '1'});
    EXPECT_EQ(g.version, 3u);
    EXPECT_EQ(g.extensions, (std::map<std::string, std::string>{{"x", "1"}}));

    Bytes statvfs(88, 0);
    statvfs[15] = 2;                                       // fragment size 2
    std::fill(statvfs.begin() + 32, statvfs.begin() + 40, 0xFF);  // available: more than any product holds
    EXPECT_EQ(availableBytesReply(Reply(FXP_EXTENDED_REPLY, 1, statvfs)), std::numeric_limits<std::uint64_t>::max());

    struct Case {
        const char* what;
        std::function<void()> read;
        SFTPError::Status status;
    };
    const Case refused[] = {
        {"more data than asked",
         [] {
             Reply r(FXP_DATA, 1, Bytes{0, 0, 0, 3, 'a', 'b', 'c'});
             dataReply(r, 2);
         },
         SFTPError::Status::badMessage},
        {"a name count past the reply",
         [] {
             namesReply(Reply(FXP_NAME, 1, Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
         },
         SFTPError::Status::badMessage},
        {"a refusal instead of a handle",
         [] {
             handleReply(Reply(FXP_STATUS, 1, Bytes{0, 0, 0, 3}));
         },
         SFTPError::Status::permissionDenied},
        {"attributes instead of data",
         [] {
             Reply r(FXP_ATTRS, 1, Bytes{0, 0, 0, 0});
             dataReply(r, 1);
         },
         SFTPError::Status::badMessage},
        {"version 2",
         [] {
             greetingFromPacket(Bytes{FXP_VERSION, 0, 0, 0, 2});
         },
         SFTPError::Status::opUnsupported},
        {"no greeting",
         [] {
             greetingFromPacket(Bytes{FXP_STATUS, 0, 0, 0, 3});
         },
         SFTPError::Status::badMessage},
        {"short limits", [] { limitsReply(Reply(FXP_EXTENDED_REPLY, 1, Bytes(16, 0))); },
         SFTPError::Status::badMessage},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(statusOf(c.read), c.status);
    }
}
