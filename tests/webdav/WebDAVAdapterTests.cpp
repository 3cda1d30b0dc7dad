// The WebDAV adapter against a real Apache mod_dav server (fixture "webdav"). What every adapter
// promises (paging, stat, fetch, conditional upload, move, delete, odd names, missing items,
// deadlines) is checked for this one by tests/contract; here what only WebDAV and this server have.

#include "Platform/GrowingFile.hpp"
#include "Platform/HttpClient.hpp"
#include "Platform/Log.hpp"
#include "QuillmereProtocols/WebDAV/WebDAVAdapter.hpp"
#include "QuillmereProtocols/WebDAV/WebDAVMultistatusParser.hpp"
#include "WebDAVTestHelpers.hpp"
#include "support/GrowingFiles.hpp"
#include "support/SmallFileSystem.hpp"
#include "support/TcpProxy.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

// Runs the WebDAV adapter against a live Apache and checks results from both sides: through the
// adapter and directly in the served folder on disk. SetUp gives each test a folder named after
// it, and the adapter's base URL points there, so paths in a test are relative to that folder.
// putOnServer places files on the server's side, downloads land in the private temporary folder of
// home_, and requestsSeen counts requests from Apache's access log. The streaming tests use a
// GrowingFile that one thread fills while another reads it, to show that bytes travel before the
// file is finished.
long peakRSSKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Files the tests write into the served folder belong to the server's user, so Apache can replace
// and remove them.
void giveToServer(const fs::path& p) {
    // Changing a file's owner needs root; without it the file keeps the owner it has.
    if (geteuid() != 0) return;
    // Best effort: the user may not exist on this system, and a failed chown is ignored. The `!`
    // is there because some compilers warn about an unused result even after a plain cast to void.
    if (passwd* pw = getpwnam("www-data")) (void)!chown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

// Apache reports a weak entity tag for a file changed within the last second; an older time
// stamp gives the strong tag at once.
void ageOnServer(const fs::path& p) {
    // An hour is far outside that second, so the tag is strong however slow the test runs.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Writes `count` bytes of a repeating, position-dependent pattern.
void writePattern(const fs::path& p, std::int64_t count) {
    std::ofstream out(p, std::ios::binary);
    // One block of 1 MiB is reused for any length. The memory test depends on this: peak memory
    // never goes down, so building its 96 MiB in memory here would raise the starting value and
    // hide what the transfer adds.
    std::vector<char> block(1 << 20);
    for (std::int64_t done = 0; done < count;) {
        // Computed from the position in the file, not in the block: the first block starts with 0,
        // 2, 4, 7, while the second starts with 85. Neighbouring blocks in the wrong order are
        // therefore noticed.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((done + static_cast<std::int64_t>(i)) * 7 / 3);
        // The last block may be shorter than the buffer.
        auto n =
            static_cast<std::streamsize>(std::min<std::int64_t>(count - done, static_cast<std::int64_t>(block.size())));
        out.write(block.data(), n);
        done += n;
    }
}

// Compares block by block, so that two large files are not held in memory. The sizes come first,
// which means both streams reach their end in the same read.
bool sameContents(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // Compares no further than gcount(): after a short last read the rest of the buffer still
        // holds bytes of the block before.
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return true;
}

// The bytes of all files in a folder.
std::uintmax_t bytesIn(const fs::path& dir) {
    // Looks at the folder itself, not below it. Hidden files count as well, which is how the
    // upload tests see a temporary grow beside the item.
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) total += e.is_regular_file() ? e.file_size() : 0;
    return total;
}

// ---------------------------------------------------------------------------------------------
// Against Apache

class WebDAVApacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = test::serverEnv("webdav");
        // A folder of its own for every test, so tests neither see nor disturb each other.
        folder_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        data_ = fs::path(env_["data_dir"]) / folder_;
        // Clears what an aborted run may have left under the same name.
        fs::remove_all(data_);
        fs::create_directory(data_);
        // Without this a folder made by root could not be written by the server, and uploads into
        // it would be refused.
        giveToServer(data_);
    }
    void TearDown() override { fs::remove_all(data_); }

    // The password is a parameter so that a test can pass a wrong one; user and address come from
    // the fixture's environment.
    WebDAVAdapter::Config config(const std::string& password) const {
        return {env_.at("base_url") + "/" + folder_, env_.at("user"), password};
    }
    std::unique_ptr<WebDAVAdapter> connected() {
        auto a = std::make_unique<WebDAVAdapter>(config(env_.at("password")));
        a->connect();
        return a;
    }
    fs::path onServer(const std::string& rel) const { return data_ / rel; }
    // Ageing comes after the write, which would otherwise set the time back to now.
    void putOnServer(const std::string& rel, const std::string& contents) {
        auto p = onServer(rel);
        test::writeFile(p, contents);
        giveToServer(p);
        ageOnServer(p);
    }
    // Requests for this test's folder that Apache has logged, markers left out. Apache logs a request just after
    // answering it, so a marker request is sent first and its line awaited. Another worker may still be logging an
    // earlier request then: the count is taken once it has held for 50 ms after the marker.
    std::size_t requestsSeen() {
        const std::string marker = "/.marker-" + std::to_string(++markers_);
        http::Request r;
        r.method = "HEAD";
        r.url = env_.at("base_url") + marker;
        // Sent by a client of its own, so counting also works while the adapter under test is not
        // connected. The reply's status does not matter, since what is awaited is the log line.
        markerClient_.perform(r);
        std::size_t settled = 0;
        int steady = 0;
        // At 5 ms a round this waits about two seconds before it gives up.
        for (int i = 0; i < 400; ++i) {
            // Opened and read from the start in each round, because Apache appends to the log
            // meanwhile.
            std::ifstream in(fs::path(env_.at("data_dir")).parent_path() / "logs/access.log");
            std::size_t lines = 0;
            bool markerSeen = false;
            for (std::string line; std::getline(in, line);) {
                // Other programs use the same server at the same time: only this test's folder counts.
                if (line.find("/" + folder_) != std::string::npos && line.find("/.marker-") == std::string::npos)
                    ++lines;
                // The space after the marker keeps "/.marker-1" from being found in "/.marker-10".
                if (line.find(marker + " ") != std::string::npos) markerSeen = true;
            }
            if (markerSeen) {
                // With three lines, the first look after the marker stores 3, and ten more looks
                // that also find 3 return it: ten rounds of 5 ms make the 50 ms. A different count
                // starts the wait again.
                if (lines == settled && ++steady == 10) return lines;
                if (lines != settled) steady = 0;
                settled = lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "Apache never logged " << marker;
        return 0;
    }
    fs::path localFile(const std::string& name, const std::string& contents) {
        auto p = home_.root() / name;
        test::writeFile(p, contents);
        return p;
    }

    test::ScopedHome home_;  // a private TMPDIR: downloads land there
    std::map<std::string, std::string> env_;
    std::string folder_;
    fs::path data_;
    http::Client markerClient_;
    int markers_ = 0;
};

TEST_F(WebDAVApacheTest, ConnectsAndRefusesAWrongPassword) {
    WebDAVAdapter wrong(config("not-the-password"));
    EXPECT_EQ(adapterError([&] { wrong.connect(); }), QMAdapterError::serverError(401, "OPTIONS failed"));
    EXPECT_FALSE(wrong.isConnected());

    WebDAVAdapter a(config(env_.at("password")));
    a.connect();
    EXPECT_TRUE(a.isConnected());
    a.disconnect();
    EXPECT_FALSE(a.isConnected());
    // Taken after the earlier connects, so their requests are already in it and the difference
    // below is this one connect.
    auto before = requestsSeen();
    a.connect();  // sends OPTIONS again
    EXPECT_TRUE(a.isConnected());
    EXPECT_EQ(requestsSeen(), before + 1);
}

TEST_F(WebDAVApacheTest, EveryOperationFailsUnconnectedWithoutTraffic) {
    // Gives the operations a real target: had one of them gone through, it would have had
    // something to read, move or delete.
    putOnServer("f.txt", "x");
    auto local = localFile("up.txt", "data");
    WebDAVAdapter a(config(env_.at("password")));
    const std::function<void()> ops[] = {
        [&] { a.enumerate(QMPath(), std::nullopt); },
        [&] { a.fetch(P("f.txt"), std::nullopt); },
        [&] { a.upload(P("g.txt"), local, std::nullopt); },
        [&] { a.deleteItem(P("f.txt"), std::nullopt); },
        [&] { a.move(P("f.txt"), P("h.txt")); },
        [&] { a.mkdir(P("d")); },
        [&] { a.stat(P("f.txt")); },
    };
    // An adapter that was never connected and one that has been disconnected must behave alike.
    // The OPTIONS of the connect falls before the count is taken.
    for (bool afterDisconnect : {false, true}) {
        if (afterDisconnect) {
            a.connect();
            a.disconnect();
        }
        auto before = requestsSeen();
        for (const auto& op : ops) EXPECT_EQ(adapterError(op), QMAdapterError::notConnected());
        EXPECT_EQ(requestsSeen(), before);
    }
    EXPECT_TRUE(filesIn(home_.tmp()).empty());
    // f.txt alone is left: nothing was uploaded, moved, deleted or created.
    EXPECT_EQ(filesIn(data_).size(), 1u);
}

TEST_F(WebDAVApacheTest, NamesThatNeedEncodingReachTheServerAsThemselves) {
    // Round trips through the adapter are the contract suite's; here the server's own file names show
    // that each name is encoded once, segment by segment.
    auto a = connected();
    const std::string namesToTry[] = {"with space.txt", "100% sure.txt", "hash#tag?.txt", "é-ünïcode.txt",
                                      "semi;colon=+&.txt"};
    for (const auto& name : namesToTry) {
        auto put = a->upload(P(name), localFile("src", "contents of " + name), std::nullopt);
        // The version an upload returns carries no modification date.
        EXPECT_EQ(put.newVersion.modifiedAt, std::nullopt) << name;
        // Read from disk under the plain name: a name encoded twice would have landed as
        // "with%20space.txt" and be missing here.
        EXPECT_EQ(test::readFile(onServer(name)), "contents of " + name);
    }
    EXPECT_EQ(filesIn(data_).size(), std::size(namesToTry));
}

// Apache holds DAV:getlastmodified as a protected property: the time is refused and nothing changes.
TEST_F(WebDAVApacheTest, AModificationTimeTheServerRefusesGivesNothingAndChangesNothing) {
    auto a = connected();
    a->upload(P("t.txt"), localFile("src", "abc"), std::nullopt);
    const auto before = a->stat(P("t.txt"));
    // A refused property gives an empty result, while a missing item, as at the end of this test,
    // throws.
    EXPECT_FALSE(a->setModificationTime(P("t.txt"), Date(std::chrono::seconds(1580702706))));
    const auto after = a->stat(P("t.txt"));
    EXPECT_EQ(after.modifiedAt, before.modifiedAt);
    EXPECT_EQ(test::readFile(onServer("t.txt")), "abc");
    EXPECT_THROW(a->setModificationTime(P("missing.txt"), Date(std::chrono::seconds(1580702706))), QMAdapterError);
}

TEST_F(WebDAVApacheTest, ListsChildrenSortedWithMetadataAndWithoutTheFolderItself) {
    putOnServer("b", "bb");
    putOnServer("B", "BBBB");
    putOnServer("a", "a");
    fs::create_directory(onServer("sub"));
    giveToServer(onServer("sub"));
    // One level too deep for the root listing, which must show "sub" but not this file.
    putOnServer("sub/inner.txt", "inner");
    auto a = connected();

    auto root = a->enumerate(QMPath(), std::nullopt);
    // Byte order puts the capital B before a. Its four bytes tell it from b, which has two.
    EXPECT_EQ(names(root), (std::vector<std::string>{"B", "a", "b", "sub"}));
    EXPECT_FALSE(root.hasMore);
    EXPECT_FALSE(root.nextCursor);
    EXPECT_EQ(root.items[0].size, 4);
    EXPECT_FALSE(root.items[0].isDirectory);
    EXPECT_TRUE(root.items[3].isDirectory);
    for (const auto& item : root.items) {
        // A listing and a stat must give equal versions, or a caller that keeps the one would see
        // a change when it asks for the other.
        auto st = a->stat(item.path);
        EXPECT_EQ(item.version, st.version) << item.name;
        EXPECT_TRUE(item.version.etag && item.modifiedAt && item.createdAt) << item.name;
        EXPECT_EQ(st.name, item.name);
    }

    auto sub = a->enumerate(P("sub"), std::nullopt);
    ASSERT_EQ(names(sub), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(sub.items[0].path, P("/sub/inner.txt"));
    EXPECT_EQ(sub.items[0].size, 5);

    fs::create_directory(onServer("empty"));
    giveToServer(onServer("empty"));
    auto empty = a->enumerate(P("empty"), std::nullopt);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_FALSE(empty.hasMore);

    auto rootStat = a->stat(QMPath());
    EXPECT_TRUE(rootStat.path.isRoot());
    EXPECT_EQ(rootStat.name, "");
    EXPECT_TRUE(rootStat.isDirectory);
}

TEST_F(WebDAVApacheTest, LaterPagesAreCutFromTheFirstPagesListing) {
    for (int i = 0; i < 2500; ++i) {
        char name[16];
        // Padding with zeros makes the order of the names the order of the numbers: unpadded, f10
        // would sort before f2.
        std::snprintf(name, sizeof name, "f%04d", i);
        std::ofstream(onServer(name)).put('x');
    }
    auto a = connected();
    auto before = requestsSeen();
    std::vector<std::string> all;
    std::vector<std::size_t> pageSizes;
    std::optional<QMCursor> cursor;
    // An empty cursor asks for the first page; a page without a next cursor is the last.
    do {
        auto page = a->enumerate(QMPath(), cursor);
        pageSizes.push_back(page.items.size());
        for (auto& n : names(page)) all.push_back(n);
        cursor = page.nextCursor;
    } while (cursor);
    // 2500 files in pages of at most 1000.
    EXPECT_EQ(pageSizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(requestsSeen(), before + 1);  // one PROPFIND for all three pages
    // The order must hold across page borders too, not just within a page.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(WebDAVApacheTest, AFailedFetchLeavesNoTemporaryFile) {
    auto a = connected();
    // A range takes its own path through the request headers, so the failure is tried with and
    // without one.
    for (const auto& range : {std::optional<ByteRange>(), std::optional(ByteRange{0, 10})}) {
        EXPECT_EQ(adapterError([&] { a->fetch(P("missing.txt"), range); }),
                  QMAdapterError::serverError(404, "GET failed"));
    }
    EXPECT_TRUE(filesIn(home_.tmp()).empty());
}

TEST_F(WebDAVApacheTest, FetchesARangeIntoAPrivateTemporaryFile) {
    putOnServer("digits.txt", "0123456789");
    auto a = connected();
    // The end of a range is excluded: {2, 5} gives the digits at 2, 3 and 4. An end beyond the
    // file is no error and gives what there is.
    const std::pair<std::optional<ByteRange>, std::string> cases[] = {
        {std::nullopt, "0123456789"}, {ByteRange{2, 5}, "234"}, {ByteRange{0, 100}, "0123456789"}};
    for (const auto& [range, expected] : cases) {
        auto got = a->fetch(P("digits.txt"), range);
        EXPECT_EQ(test::readFile(got.temporaryURL), expected);
        EXPECT_EQ(got.temporaryURL.parent_path(), home_.tmp());
        // The name has the form of an upper-case UUID, so downloads of the same item do not
        // collide.
        EXPECT_TRUE(std::regex_match(got.temporaryURL.filename().string(),
                                     std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
        // Readable and writable by the owner alone, since the download may hold private data.
        EXPECT_EQ(fs::status(got.temporaryURL).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(got.version.etag);
        // A fetch reports the tag but no date; a caller that needs the date has to use stat or a
        // listing.
        EXPECT_FALSE(got.version.modifiedAt);
        // The caller owns the file and has to remove it.
        fs::remove(got.temporaryURL);
    }
}

TEST_F(WebDAVApacheTest, AConflictNamesThePathAndAVersionWithoutEtagIsNoCondition) {
    putOnServer("doc.txt", "v1");
    auto a = connected();
    const QMVersion stale{"\"not-the-current-tag\"", std::nullopt};
    auto e = adapterError([&] { a->upload(P("doc.txt"), localFile("doc2.txt", "from a stale copy"), stale); });
    EXPECT_EQ(e.kind(), QMAdapterError::Case::conflict);
    EXPECT_EQ(e.path(), P("doc.txt"));
    // The conflict carries the version now on the server, so a caller can judge it without asking
    // again.
    EXPECT_EQ(e.currentRemoteVersion().etag, a->stat(P("doc.txt")).version.etag);
    EXPECT_EQ(test::readFile(onServer("doc.txt")), "v1");

    // With no tag in the expected version there is nothing to compare, and the upload replaces the
    // item unconditionally.
    a->upload(P("doc.txt"), localFile("doc3.txt", "v3"), QMVersion{std::nullopt, a->stat(P("doc.txt")).modifiedAt});
    EXPECT_EQ(test::readFile(onServer("doc.txt")), "v3");
}

TEST_F(WebDAVApacheTest, AnUnchangedItemWithAWeakTagIsNoConflict) {
    putOnServer("fresh.txt", "v1");  // changed just now: Apache reports a weak tag for a second
    auto a = connected();
    auto v1 = a->stat(P("fresh.txt")).version;
    a->upload(P("fresh.txt"), localFile("fresh.txt", "v2"), v1);
    EXPECT_EQ(test::readFile(onServer("fresh.txt")), "v2");
    // Changed since: still a conflict.
    putOnServer("fresh.txt", "someone else's");
    // v1 was current for the first upload. The item has been replaced since, so the same version
    // must now be refused.
    auto e = adapterError([&] { a->upload(P("fresh.txt"), localFile("late.txt", "late"), v1); });
    EXPECT_EQ(e.kind(), QMAdapterError::Case::conflict);
    EXPECT_EQ(test::readFile(onServer("fresh.txt")), "someone else's");
}

TEST_F(WebDAVApacheTest, DeleteSendsNoConditionAndRemovesFolders) {
    putOnServer("doc.txt", "v1");
    fs::create_directory(onServer("dir"));
    giveToServer(onServer("dir"));
    putOnServer("dir/inner.txt", "x");
    auto a = connected();
    QMVersion stale{"\"not-the-current-tag\"", std::nullopt};
    a->deleteItem(P("doc.txt"), stale);  // callers compare versions themselves before deleting
    // A folder goes with its contents; inner.txt is not deleted separately first.
    a->deleteItem(P("dir"), std::nullopt);
    EXPECT_TRUE(filesIn(data_).empty());
}

TEST_F(WebDAVApacheTest, MakingAnExistingFolderOrOneWithoutParentGivesItsStatus) {
    auto a = connected();
    a->mkdir(P("new dir"));
    EXPECT_TRUE(fs::is_directory(onServer("new dir")));
    // 405 is how the server says that the name is already taken; the adapter passes it on and does
    // not treat it as success.
    EXPECT_EQ(adapterError([&] { a->mkdir(P("new dir")); }), QMAdapterError::serverError(405, "MKCOL failed"));
    // The server says 409 when the folder a new folder goes into is missing: a missing item.
    EXPECT_EQ(adapterError([&] { a->mkdir(P("no/parent")); }), QMAdapterError::serverError(404, "MKCOL failed"));
}

TEST_F(WebDAVApacheTest, AnUploadReplacesTheItemInOneStep) {
    // A second link to the old file shows whether the upload wrote into it.
    putOnServer("doc.txt", "old contents");
    // Both names lead to the same file on disk. Writing into it would change both, while moving a
    // new file over doc.txt leaves old-link with the old contents.
    fs::create_hard_link(onServer("doc.txt"), onServer("old-link"));
    auto a = connected();
    const QMVersion expected = a->stat(P("doc.txt")).version;
    auto put = a->upload(P("doc.txt"), localFile("new.txt", "new contents"), expected);
    EXPECT_EQ(test::readFile(onServer("doc.txt")), "new contents");
    EXPECT_EQ(test::readFile(onServer("old-link")), "old contents") << "the old file was not written into";
    auto got = a->fetch(P("doc.txt"), std::nullopt);
    // The temporary had a life of its own before the move, so the version must describe the item
    // as it stands under its final name: a fetch afterwards has to give the same one.
    EXPECT_EQ(put.newVersion, got.version) << "the version is the renamed item's";
    fs::remove(got.temporaryURL);
    // doc.txt and old-link.
    EXPECT_EQ(filesIn(data_).size(), 2u) << "no temporary is left beside the item";
}

TEST_F(WebDAVApacheTest, RefusalsKeepEveryTargetAndComeBackAsTheirStatus) {
    // A folder the server may not write into (it belongs to root, not to the server's user).
    fs::create_directory(onServer("ro"));
    test::writeFile(onServer("ro/src.txt"), "source");
    test::writeFile(onServer("ro/readonly.txt"), "theirs");
    putOnServer("target.txt", "target");
    fs::create_directory(onServer("full"));
    giveToServer(onServer("full"));
    putOnServer("full/inside", "inside");
    auto a = connected();
    const auto local = localFile("src.txt", "x");
    // Each call must fail as a server error with one of its listed codes. Further down, the
    // contents are read from disk to show that the refusals changed nothing.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::vector<int> codes;  // what the server may answer
    };
    // Apache answers a file system's permission refusal of a new file with 500 (only ENOSPC and
    // ENOENT get statuses of their own); other servers say 403.
    const Case cases[] = {
        {"create in a refused folder", [&] { a->upload(P("ro/new.txt"), local, std::nullopt); }, {403, 500}},
        {"overwrite a file in a refused folder",
         [&] { a->upload(P("ro/readonly.txt"), local, std::nullopt); },
         {403, 500}},
        {"a 256-byte name", [&] { a->upload(P(std::string(256, 'n')), local, std::nullopt); }, {414}},
        {"a folder in a refused folder", [&] { a->mkdir(P("ro/dir")); }, {403}},
        {"move out of a refused folder onto a file", [&] { a->move(P("ro/src.txt"), P("target.txt")); }, {403, 500}},
        {"move onto a folder that is not empty", [&] { a->move(P("target.txt"), P("full")); }, {409}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = adapterError(c.call);
        EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError) << e.what();
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), e.code()), c.codes.end()) << e.what();
    }
    EXPECT_EQ(test::readFile(onServer("target.txt")), "target") << "a refused move keeps its target";
    EXPECT_EQ(test::readFile(onServer("ro/src.txt")), "source");
    EXPECT_EQ(test::readFile(onServer("ro/readonly.txt")), "theirs");
    EXPECT_EQ(test::readFile(onServer("full/inside")), "inside");
    // ro, target.txt and full.
    EXPECT_EQ(filesIn(data_).size(), 3u) << "nothing is left beside the items";
    EXPECT_EQ(filesIn(onServer("ro")).size(), 2u);
}

TEST_F(WebDAVApacheTest, AFileTheServerHasNoRoomForIsRefusedWith507AndLeavesNothing) {
    // 256 KiB of room against the 1 MiB file sent below, which is four times what fits.
    test::SmallFileSystem full(onServer("full"), 256 << 10);
    if (!full.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
    // Written after the mount, so that it lies on the small file system and not in the folder
    // beneath it.
    putOnServer("full/doc.txt", "old contents");
    auto a = connected();
    const auto big = localFile("big.bin", std::string(1u << 20, 'b'));
    // An existing item and a new name: the first must keep its contents, the second must not
    // appear.
    for (const char* name : {"full/doc.txt", "full/new.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(adapterError([&] { a->upload(P(name), big, std::nullopt); }),
                  QMAdapterError::serverError(507, "PUT failed"));
    }
    EXPECT_EQ(test::readFile(onServer("full/doc.txt")), "old contents");
    // Only doc.txt: the part that did fit is gone, and the space it took with it.
    EXPECT_EQ(filesIn(onServer("full")).size(), 1u);
}

TEST_F(WebDAVApacheTest, LargeFilesStreamBothWaysWithoutBeingHeldInMemory) {
    const std::int64_t size = 96LL << 20;
    auto local = home_.root() / "large.bin";
    writePattern(local, size);
    auto a = connected();

    // Taken once the local file is written and the connection stands, so only the two transfers
    // count towards the growth.
    const long before = peakRSSKiB();
    a->upload(P("large.bin"), local, std::nullopt);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(onServer("large.bin"))), size);
    auto got = a->fetch(P("large.bin"), std::nullopt);
    // Read before the comparisons below, whose buffers are not part of what is measured.
    const long grown = peakRSSKiB() - before;

    EXPECT_TRUE(sameContents(got.temporaryURL, local));
    EXPECT_TRUE(sameContents(onServer("large.bin"), local));
    // 32 MiB is a third of the file: holding the 96 MiB once, in either direction, would go well
    // past it.
    EXPECT_LT(grown, 32L << 10) << "peak memory grew by " << grown << " KiB";

    // The end is excluded, so this asks for exactly the last three bytes.
    auto tail = a->fetch(P("large.bin"), ByteRange{size - 3, size});
    EXPECT_EQ(fs::file_size(tail.temporaryURL), 3u);
    fs::remove(got.temporaryURL);
    fs::remove(tail.temporaryURL);
}

TEST_F(WebDAVApacheTest, UploadOfAnUnreadableLocalFileSendsNothing) {
    auto a = connected();
    fs::create_directory(home_.root() / "a-folder");
    // The second source does exist, so a check for existence alone would let it through; it is the
    // reading that must be tried before anything is sent.
    const fs::path sources[] = {home_.root() / "does-not-exist", home_.root() / "a-folder"};
    for (const auto& source : sources) {
        auto before = requestsSeen();
        auto e = adapterError([&] { a->upload(P("x.txt"), source, std::nullopt); });
        EXPECT_EQ(e.kind(), QMAdapterError::Case::localIOError);
        // Compares the start of the text, as the reason after it depends on the system.
        EXPECT_EQ(e.text().rfind("Could not read upload source: ", 0), 0u) << e.text();
        // Not even the PROPFIND that opens an upload goes out.
        EXPECT_EQ(requestsSeen(), before);
    }
    EXPECT_FALSE(fs::exists(onServer("x.txt")));
}

TEST_F(WebDAVApacheTest, CredentialsNeverReachTheLog) {
    std::mutex m;
    std::vector<std::string> records;
    // The sink refers to variables of this test and has to be removed before they go out of scope.
    // The lock allows for records from other threads.
    platform::setLogSinkForTesting([&](const platform::LogRecord& r) {
        std::lock_guard lock(m);
        records.push_back(r.message);
    });
    const auto oldLevel = platform::minimumLogLevel();
    // The lowest level that matters here, so that records on single requests are produced and can
    // be searched.
    platform::setMinimumLogLevel(platform::LogLevel::Debug);

    putOnServer("f.txt", "x");
    auto withUserInfo = config(env_.at("password"));
    // Puts user and password into the URL right after "://", the place where a logged address
    // would give them away.
    withUserInfo.baseURL.insert(withUserInfo.baseURL.find("://") + 3,
                                env_.at("user") + ":" + env_.at("password") + "@");
    WebDAVAdapter a(withUserInfo);
    a.connect();
    a.stat(P("f.txt"));
    a.enumerate(QMPath(), std::nullopt);
    fs::remove(a.fetch(P("f.txt"), std::nullopt).temporaryURL);
    EXPECT_EQ(a.url(QMPath()).find('@'), std::string::npos);

    // Level and sink belong to the whole program. They are restored before the first ASSERT, which
    // may leave the test early.
    platform::setMinimumLogLevel(oldLevel);
    platform::setLogSinkForTesting(nullptr);
    ASSERT_FALSE(records.empty());
    bool sawRequest = false;
    for (const auto& r : records) {
        EXPECT_EQ(r.find(env_.at("password")), std::string::npos) << r;
        // The first six characters are "Basic ", so this searches for the encoded credentials,
        // which anyone can turn back into the password.
        EXPECT_EQ(r.find(a.basicAuthHeader().substr(6)), std::string::npos) << r;
        if (r.find("PROPFIND") != std::string::npos) sawRequest = true;
    }
    // Without a request among the records, finding no password in them would prove nothing.
    EXPECT_TRUE(sawRequest);
}

// A file still being written travels while it grows (chunked) to a hidden sibling, and only the
// finished file is moved over the item, with the version checks of a whole-file upload.
TEST_F(WebDAVApacheTest, AFileStillBeingWrittenIsSentAsItGrowsAndLandsOnlyWhenFinished) {
    const std::string contents = test::patternText(3u << 20);
    struct Case {
        const char* name;
        std::optional<std::string> before;  // on the server before the upload
        bool expectVersion;
    } cases[] = {{"new.bin", std::nullopt, false}, {"existing.bin", "old contents", true}};
    auto a = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) putOnServer(c.name, *c.before);
        const auto expected = c.expectVersion ? std::optional(a->stat(P(c.name)).version) : std::nullopt;
        // Counts an existing item too, so that what is added later comes from the upload alone.
        const std::uintmax_t bytesBefore = bytesIn(data_);
        platform::GrowingFile file(home_.root() / (std::string("growing-") + c.name));
        std::optional<QMPutResult> put;
        // uploadStream does not return until the file is finished, so it runs on a second thread
        // while this one writes.
        std::thread uploader([&] { put = a->uploadStream(P(c.name), file, expected); });

        const std::size_t half = contents.size() / 2;
        test::appendPieces(file, contents, 0, half, 64u << 10);
        // The first half reaches the server while the writer has not finished...
        EXPECT_TRUE(test::eventually([&] { return bytesIn(data_) >= bytesBefore + half; }));
        // ...and nothing changed under the name yet.
        if (c.before) {
            EXPECT_EQ(test::readFile(onServer(c.name)), *c.before);
        } else {
            EXPECT_FALSE(fs::exists(onServer(c.name)));
        }
        // The second half is written only after the checks above, so the upload cannot have ended
        // before them.
        test::appendPieces(file, contents, half, contents.size(), 64u << 10);
        file.finish();
        uploader.join();

        // Read after join(), when the uploader is done with it. An ASSERT before the join could
        // leave the test with a running thread, which ends the program.
        ASSERT_TRUE(put);
        // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of text.
        EXPECT_TRUE(test::readFile(onServer(c.name)) == contents);
        EXPECT_EQ(put->newVersion.etag, a->stat(P(c.name)).version.etag);
    }
    EXPECT_EQ(filesIn(data_).size(), 2u) << "nothing is left beside the items";

    // A stale version is refused before anything is sent; the item stays.
    platform::GrowingFile stale(home_.root() / "stale");
    // Nothing is ever written to this file and it is not finished. An upload that waited for its
    // contents would hang here, so the conflict has to be found first.
    const auto e = adapterError([&] {
        a->uploadStream(P("existing.bin"), stale, QMVersion{"\"not-it\"", std::nullopt});
    });
    EXPECT_EQ(e.kind(), QMAdapterError::Case::conflict);
    EXPECT_TRUE(test::readFile(onServer("existing.bin")) == contents);
}

TEST_F(WebDAVApacheTest, AnAbandonedFileLeavesTheItemAsItWasAndNothingBeside) {
    putOnServer("doc.txt", "old contents");
    auto a = connected();
    const std::string contents = test::patternText(2u << 20);
    const std::uintmax_t bytesBefore = bytesIn(data_);
    platform::GrowingFile file(home_.root() / "growing");
    // Here the writer gets the second thread: the upload has to run on this one for its exception
    // to be caught.
    std::thread writer([&] {
        file.append(contents.data(), contents.size() / 2);
        // Abandoned once the server has bytes of it.
        test::eventually([&] { return bytesIn(data_) > bytesBefore; });
        file.abandon(std::make_exception_ptr(test::WriterGaveUp("the program seeked back")));
    });
    // The exception handed to abandon() is the one that comes out of the upload, so the caller
    // learns the writer's own reason.
    EXPECT_THROW(a->uploadStream(P("doc.txt"), file, std::nullopt), test::WriterGaveUp);
    writer.join();
    EXPECT_EQ(test::readFile(onServer("doc.txt")), "old contents");
    // The server notices the broken transfer and clears it away in its own time, so this waits
    // instead of looking once.
    EXPECT_TRUE(test::eventually([&] { return filesIn(data_).size() == 1; })) << "the server keeps no part of it";
}

TEST_F(WebDAVApacheTest, AConnectionLostHalfWayFailsTheUploadAndLeavesTheItemAsItWas) {
    putOnServer("doc.txt", "old contents");
    // The adapter talks to Apache through this relay, which lets the test cut the connection while
    // the server itself keeps running.
    test::TcpProxy relay(env_.at("host"), std::stoi(env_.at("port")));
    auto c = config(env_.at("password"));
    c.baseURL = "http://127.0.0.1:" + std::to_string(relay.port()) + "/dav/" + folder_;
    // Bounds the wait in case the loss shows itself as silence and not as a closed connection.
    c.timeoutSeconds = 5;
    WebDAVAdapter a(c);
    a.connect();
    const std::string contents = test::patternText(2u << 20);
    const std::uintmax_t bytesBefore = bytesIn(data_);
    platform::GrowingFile file(home_.root() / "growing");
    std::thread writer([&] {
        test::appendPieces(file, contents, 0, contents.size() / 2, 64u << 10);
        // The connection goes away once the server has bytes of it; the program writes on.
        test::eventually([&] { return bytesIn(data_) > bytesBefore; });
        relay.setDown(true);
        // Writing goes on to a regular end although the connection is gone: the failure must come
        // from the transfer, not from the writer.
        test::appendPieces(file, contents, contents.size() / 2, contents.size(), 64u << 10);
        file.finish();
    });
    const auto e = adapterError([&] { a.uploadStream(P("doc.txt"), file, std::nullopt); });
    writer.join();
    // Which of the two it is depends on how the loss is noticed: as a broken connection or as a
    // reply that does not come.
    EXPECT_TRUE(e.kind() == QMAdapterError::Case::notConnected || e.kind() == QMAdapterError::Case::timeout)
        << e.what();
    EXPECT_EQ(test::readFile(onServer("doc.txt")), "old contents");
    EXPECT_TRUE(test::eventually([&] { return filesIn(data_).size() == 1; })) << "the server keeps no part of it";
}

TEST_F(WebDAVApacheTest, AStreamedFetchHandsOnTheBytesAsTheyArrive) {
    const std::string contents = test::patternText(8u << 20);
    putOnServer("big.bin", contents);
    auto a = connected();
    platform::GrowingFile into(home_.root() / "download");
    // A reader follows the download while it arrives.
    test::FollowingReader reader(into);
    // Returns when the download is complete, and the file is then finished too: the reader reaches
    // its end and the final length is known.
    const QMVersion version = a->fetchStream(P("big.bin"), into);
    EXPECT_TRUE(reader.join() == contents);
    EXPECT_EQ(into.finalLength(), static_cast<std::int64_t>(contents.size()));
    EXPECT_EQ(version.etag, a->stat(P("big.bin")).version.etag);

    // An empty file gives an empty file; a missing one abandons `into` with the error.
    putOnServer("empty", "");
    platform::GrowingFile empty(home_.root() / "empty-download");
    a->fetchStream(P("empty"), empty);
    EXPECT_EQ(empty.finalLength(), 0);
    EXPECT_TRUE(fs::exists(empty.path()));
    platform::GrowingFile missing(home_.root() / "missing-download");
    EXPECT_EQ(adapterError([&] { a->fetchStream(P("missing"), missing); }),
              QMAdapterError::serverError(404, "GET failed"));
    // Abandoning passes the failure on to whoever follows the file; otherwise a reader would wait
    // for bytes that never come.
    EXPECT_TRUE(missing.abandoned());
    EXPECT_THROW(missing.waitForEnd(), QMAdapterError);
}

// Apache calls a file's tag weak for a second after each change: every reply gives the version in
// one form, the strong one, which is also what a conditional request compares.
TEST_F(WebDAVApacheTest, TheVersionReadsTheSameInListingsStatFetchesAndUploads) {
    auto a = connected();
    // Uploaded just before, so the replies that follow fall within the time in which Apache may
    // still call the tag weak.
    const auto put = a->upload(P("fresh.txt"), localFile("fresh.txt", "just written"), std::nullopt).newVersion;
    const auto listed = a->enumerate(QMPath(), std::nullopt).items.at(0).version;
    const auto stated = a->stat(P("fresh.txt")).version;
    auto fetched = a->fetch(P("fresh.txt"), std::nullopt);
    fs::remove(fetched.temporaryURL);
    for (const auto& v : {put, listed, stated, fetched.version}) {
        ASSERT_TRUE(v.etag);
        EXPECT_EQ(v.etag->rfind("W/", 0), std::string::npos) << *v.etag;
        // Equal tags everywhere mean that a version from any of these replies can be compared with
        // one from another.
        EXPECT_EQ(v.etag, put.etag);
    }
    // The listing's version is the one an upload expects.
    a->upload(P("fresh.txt"), localFile("next.txt", "next"), listed);
    EXPECT_EQ(test::readFile(onServer("fresh.txt")), "next");
}

}  // namespace
