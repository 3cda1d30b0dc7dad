// The SMB adapter against a real smbd on loopback; the server's folder is checked directly.

#include "QuillmereProtocols/AtomicReplace.hpp"
#include "QuillmereProtocols/SMB/SMBAdapter.hpp"
#include "QuillmereProtocols/SMB/SMBClientSession.hpp"
#include "smb/SMBTestSupport.hpp"
#include "support/HeldServer.hpp"
#include "support/SmallFileSystem.hpp"
#include "support/TcpProxy.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <system_error>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

template <class F>
SMBAdapterError smbError(F&& f) {
    try {
        f();
    } catch (const SMBAdapterError& e) {
        return e;
    }
    ADD_FAILURE() << "no SMBAdapterError was thrown";
    return SMBAdapterError::notImplemented("nothing thrown");
}

std::size_t fileCount(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Waits for a state another thread brings about (not for a time); false when a minute passes first.
bool reaches(const std::function<bool()>& state) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!state()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// How much of an upload under way its hidden sibling in `dir` holds on the server's disk (0 without one).
std::uintmax_t siblingSize(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::error_code ec;
        if (isTemporarySiblingName(entry.path().filename().string())) return entry.file_size(ec);
    }
    return 0;
}

class SMBAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        SMBAdapter::drainConnectionPool();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folderName = std::string("adapter-") + info->name();
        folder = server().shareDir / folderName;
        makeServerFolder(folder);
        base = QMPath({folderName});
        adapter.connect();
    }
    void TearDown() override {
        adapter.disconnect();
        fs::remove_all(folder);
    }
    static const SMBServer& server() { return SMBServer::get(); }

    SMBAdapter adapter{server().config()};
    std::string folderName;
    fs::path folder;
    QMPath base;
    TempDir tmp;
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

TEST_F(SMBAdapterTest, OperationsBeforeConnectFailWithoutTouchingThePool) {
    SMBAdapter idle(server().config());
    const QMPath p = base.appending("x");
    std::vector<std::function<void()>> ops = {
        [&] { idle.enumerate(base, std::nullopt); },
        [&] { idle.fetch(p, std::nullopt); },
        [&] { idle.upload(p, tmp.path() / "none", std::nullopt); },
        [&] { idle.deleteItem(p, std::nullopt); },
        [&] { idle.move(p, base.appending("y")); },
        [&] { idle.mkdir(p); },
        [&] { idle.stat(p); },
        [&] { idle.enumerateShares(); },
    };
    for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(smbError(ops[i]), SMBAdapterError::notConnected()) << i;
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 0u);
    EXPECT_EQ(idle.capabilities(), (QMCapabilities{true, true, false, false, false, 260, false, true}));
    EXPECT_FALSE(idle.watch().next());
    EXPECT_THROW(idle.downloadVersion(p, "1"), QMAdapterError);
}

TEST_F(SMBAdapterTest, ListsNamesInTheOrderOfTheirComposedForms) {
    // Names compare by the scalar values of their composed forms: upper case first, and a
    // decomposed "é" sorts with the composed one.
    for (const char* n : {"b", "B", "a", "e\xCC\x81z", "\xC3\xA9y"}) writeServerFile(folder / "mixed" / n, "x");
    fs::create_directories(folder / "mixed" / "Dir");

    auto mixed = adapter.enumerate(base.appending("mixed"), std::nullopt);
    std::vector<std::string> mixedNames;
    for (auto& item : mixed.items) mixedNames.push_back(item.name);
    EXPECT_EQ(mixedNames, (std::vector<std::string>{"B", "Dir", "a", "b", "\xC3\xA9y", "e\xCC\x81z"}));
    EXPECT_FALSE(mixed.hasMore);
}

TEST_F(SMBAdapterTest, StatTellsTheVersionFromTheServersTimeAndSizeAndTheNames) {
    writeServerFile(folder / "ten.txt", "0123456789");
    struct timespec times[2] = {{0, UTIME_OMIT}, {75, 900000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder / "ten.txt").c_str(), times, 0), 0);

    auto file = adapter.stat(base.appending("ten.txt"));
    EXPECT_EQ(file.version.etag, "75-10");
    EXPECT_EQ(file.version.modifiedAt, file.modifiedAt);
    // A folder is named by its last component, the share's root by nothing.
    EXPECT_EQ(adapter.stat(base).name, folderName);
    EXPECT_EQ(adapter.stat(QMPath()).name, "");
}

TEST_F(SMBAdapterTest, SetsTheModificationTimeAndReadsItBack) {
    writeServerFile(folder / "t.txt", "abc");
    const Date when = Date(std::chrono::seconds(1580702706));
    auto after = adapter.setModificationTime(base.appending("t.txt"), when);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->modifiedAt, when);
    EXPECT_EQ(after->version.etag, "1580702706-3");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1580702706);
}

TEST_F(SMBAdapterTest, FetchesRangesPastTheEndIntoPrivateTemporaryFiles) {
    std::string contents;
    for (int i = 0; i < 1000; ++i) contents += static_cast<char>('a' + i % 26);
    writeServerFile(folder / "data.bin", contents);
    const auto expected = adapter.stat(base.appending("data.bin")).version;

    struct Case {
        std::optional<ByteRange> range;
        std::string bytes;
    };
    const Case cases[] = {
        {ByteRange{990, 2000}, contents.substr(990)},
        {ByteRange{5000, 6000}, ""},
        {ByteRange{7, 7}, ""},
    };
    for (const auto& c : cases) {
        auto result = adapter.fetch(base.appending("data.bin"), c.range);
        EXPECT_EQ(result.temporaryURL.parent_path(), tmp.path());
        EXPECT_EQ(result.temporaryURL.filename().string().size(), 36u);  // a UUID, no extension
        EXPECT_EQ(fs::status(result.temporaryURL).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(readFile(result.temporaryURL), c.bytes);
        EXPECT_EQ(result.version, expected);
        fs::remove(result.temporaryURL);
    }
}

TEST_F(SMBAdapterTest, AReadGivesTheVersionOfTheFileItReadEvenWhenAnotherTookItsPlace) {
    const std::size_t size = SMBClientSession::chunkSize + 4096;  // more than one piece
    writeServerFile(folder / "doc.bin", std::string(size, 'o'));
    const QMPath p = base.appending("doc.bin");
    const QMVersion before = adapter.stat(p).version;
    const auto& s = server();
    auto session = SMBClientSession::create({*SMBClientSession::serverURL(s.host, s.port), "", s.user, s.password, 30});
    ASSERT_TRUE(session);
    session->openShare(s.share);

    std::size_t received = 0;
    const SMBAttributes read = session->read(p.description(), std::nullopt, [&](const char*, std::size_t n) {
        if (received == 0) {
            // Another client saves a new file in its place while the first piece is in.
            writeServerFile(folder / "new.bin", "new");
            fs::rename(folder / "new.bin", folder / "doc.bin");
        }
        received += n;
    });
    EXPECT_EQ(received, size) << "the bytes of the file that was opened";
    EXPECT_EQ(smbVersion(read), before);
    EXPECT_NE(adapter.stat(p).version, before);
    session->close();
}

TEST_F(SMBAdapterTest, FailedFetchesLeaveNoTemporaryFile) {
    EXPECT_EQ(smbError([&] { adapter.fetch(base.appending("missing"), std::nullopt); }).kind(),
              SMBAdapterError::Case::pathNotFound);
    EXPECT_EQ(smbError([&] { adapter.fetch(base, ByteRange{0, 10}); }).kind(), SMBAdapterError::Case::networkError);
    EXPECT_EQ(fileCount(tmp.path()), 0u);

    // A local failure is reported as it is and leaves the session alone.
    writeServerFile(folder / "a.txt", "a");
    adapter.stat(base.appending("a.txt"));
    ScopedEnv gone("TMPDIR", (tmp.path() / "gone").string());
    EXPECT_THROW(adapter.fetch(base.appending("a.txt"), std::nullopt), std::system_error);
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);
}

TEST_F(SMBAdapterTest, AnUploadComparesOnlyAVersionTagAndNamesTheCurrentVersionInAConflict) {
    const auto source = tmp.path() / "source.txt";
    writeFile(source, "first");
    const QMPath p = base.appending("up.txt");
    const auto first = adapter.upload(p, source, std::nullopt).newVersion;
    writeServerFile(folder / "up.txt", "changed on the server");
    const auto current = adapter.stat(p).version;

    // A stale tag is refused with the current version; nothing is written.
    writeFile(source, "third");
    EXPECT_EQ(smbError([&] { adapter.upload(p, source, first); }), SMBAdapterError::uploadConflict(p, current));
    EXPECT_EQ(readFile(folder / "up.txt"), "changed on the server");

    // A missing remote file conflicts with an empty version when a tag is expected...
    auto missing = smbError([&] { adapter.upload(base.appending("new.txt"), source, QMVersion{"1-1", std::nullopt}); });
    EXPECT_EQ(missing, SMBAdapterError::uploadConflict(base.appending("new.txt"), QMVersion{}));
    EXPECT_FALSE(fs::exists(folder / "new.txt"));
    // ...and a version without a tag is not compared.
    adapter.upload(base.appending("new.txt"), source, QMVersion{std::nullopt, Date()});
    EXPECT_EQ(readFile(folder / "new.txt"), "third");

    // The local file stays where it was; a missing one is a local error.
    EXPECT_TRUE(fs::exists(source));
    EXPECT_THROW(adapter.upload(p, tmp.path() / "absent", std::nullopt), std::system_error);
    EXPECT_EQ(readFile(folder / "up.txt"), "changed on the server");
}

TEST_F(SMBAdapterTest, DeletesAFolderWithItsContentsAndComparesNoVersion) {
    writeServerFile(folder / "b.txt", "b");
    adapter.deleteItem(base.appending("b.txt"), QMVersion{"stale", std::nullopt});
    EXPECT_FALSE(fs::exists(folder / "b.txt"));

    writeServerFile(folder / "full" / "x.txt", "x");
    writeServerFile(folder / "full" / "sub" / "y.txt", "y");
    adapter.deleteItem(base.appending("full"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "full"));
}

TEST_F(SMBAdapterTest, AnUploadReplacesTheFileInOneStep) {
    // A second link to the old file shows whether an upload wrote into it.
    writeServerFile(folder / "doc.txt", "old contents");
    const QMPath p = base.appending("doc.txt");
    const auto source = tmp.path() / "source.txt";
    writeFile(source, "new contents");
    for (bool conditional : {false, true}) {
        SCOPED_TRACE(conditional ? "conditional" : "unconditional");
        fs::remove(folder / "old-link");
        fs::create_hard_link(folder / "doc.txt", folder / "old-link");
        const QMVersion before = adapter.stat(p).version;
        auto put = adapter.upload(p, source, conditional ? std::optional(before) : std::nullopt);
        EXPECT_EQ(readFile(folder / "doc.txt"), "new contents");
        EXPECT_EQ(readFile(folder / "old-link"), "old contents") << "the old file was not written into";
        EXPECT_EQ(put.newVersion, adapter.stat(p).version);
        EXPECT_EQ(fileCount(folder), 2u) << "no temporary is left beside the file";
        writeServerFile(folder / "doc.txt", "old contents");
    }
}

TEST_F(SMBAdapterTest, AStreamedUploadSendsWhileTheFileIsWrittenAndComparesTheVersionAgainBeforeTheRename) {
    const std::size_t half = 2u << 20;
    std::string contents(2 * half + 777, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 / 3);
    const QMPath p = base.appending("doc.bin");
    for (const bool changedMeanwhile : {false, true}) {
        SCOPED_TRACE(changedMeanwhile ? "another writer replaced the file meanwhile" : "the file stayed");
        writeServerFile(folder / "doc.bin", "old contents");
        const QMVersion before = adapter.stat(p).version;
        platform::GrowingFile file(tmp.path() / "growing.bin");
        auto upload = std::async(std::launch::async, [&] { return adapter.uploadStream(p, file, before); });
        file.append(contents.data(), half);

        EXPECT_TRUE(reaches([&] { return siblingSize(folder) >= half / 2; })) << "the bytes go while the file grows";
        EXPECT_EQ(readFile(folder / "doc.bin"), "old contents");
        if (changedMeanwhile) writeServerFile(folder / "doc.bin", "another writer's contents");
        file.append(contents.data() + half, contents.size() - half);
        file.finish();

        if (changedMeanwhile) {
            const SMBAdapterError refused = smbError([&] { upload.get(); });
            EXPECT_EQ(refused, SMBAdapterError::uploadConflict(p, adapter.stat(p).version));
            EXPECT_EQ(readFile(folder / "doc.bin"), "another writer's contents");
        } else {
            const QMPutResult put = upload.get();
            EXPECT_EQ(put.newVersion, adapter.stat(p).version);
            EXPECT_TRUE(readFile(folder / "doc.bin") == contents);
        }
        EXPECT_EQ(fileCount(folder), 1u) << "no sibling is left";
    }
    EXPECT_TRUE(adapter.streamsUploads());
    EXPECT_TRUE(adapter.streamsFetches());
}

TEST_F(SMBAdapterTest, RefusalsKeepEveryTargetAndComeBackAsTheContractsErrors) {
    // A folder the share's user may not write into.
    fs::create_directory(folder / "ro");
    writeFile(folder / "ro" / "src.txt", "source");
    writeFile(folder / "ro" / "readonly.txt", "theirs");
    writeServerFile(folder / "target.txt", "target");
    writeServerFile(folder / "full" / "inside", "inside");
    const auto source = tmp.path() / "source.txt";
    writeFile(source, "x");
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
    };
    const Case cases[] = {
        {"create in a refused folder",
         [&] { adapter.upload(base.appending("ro").appending("new.txt"), source, std::nullopt); }, 403},
        {"overwrite a file in a refused folder",
         [&] { adapter.upload(base.appending("ro").appending("readonly.txt"), source, std::nullopt); }, 403},
        {"a 256-byte name", [&] { adapter.upload(base.appending(std::string(256, 'n')), source, std::nullopt); }, 414},
        {"a folder in a refused folder", [&] { adapter.mkdir(base.appending("ro").appending("dir")); }, 403},
        {"move out of a refused folder onto a file",
         [&] { adapter.move(base.appending("ro").appending("src.txt"), base.appending("target.txt")); }, 403},
        {"move onto a folder that is not empty",
         [&] { adapter.move(base.appending("target.txt"), base.appending("full")); }, 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError) << e.what();
            EXPECT_EQ(e.code(), c.code) << e.what();
        }
    }
    EXPECT_EQ(readFile(folder / "target.txt"), "target") << "a refused move keeps its target";
    EXPECT_EQ(readFile(folder / "ro" / "src.txt"), "source");
    EXPECT_EQ(readFile(folder / "ro" / "readonly.txt"), "theirs");
    EXPECT_EQ(readFile(folder / "full" / "inside"), "inside");
    EXPECT_EQ(fileCount(folder), 3u) << "nothing is left beside the items";
    EXPECT_EQ(fileCount(folder / "ro"), 2u);
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u) << "a refusal does not close the session";

    // A move over an existing file replaces it.
    writeServerFile(folder / "other.txt", "other");
    adapter.move(base.appending("other.txt"), base.appending("target.txt"));
    EXPECT_EQ(readFile(folder / "target.txt"), "other");
    EXPECT_EQ(fileCount(folder), 3u);
}

TEST_F(SMBAdapterTest, AServerThatStopsAnsweringFailsEveryCallWithinItsDeadlineThenRecovers) {
    test::TcpProxy relay(server().host, static_cast<int>(server().port));
    auto config = server().config();
    config.port = relay.port();
    config.timeout = 2;
    SMBAdapter a(config);
    a.connect();
    writeServerFile(folder / "f.txt", "contents");
    const QMPath f = base.appending("f.txt");
    EXPECT_EQ(a.stat(f).size, 8);
    const auto source = tmp.path() / "big.bin";
    writeFile(source, std::string(4u << 20, 'x'));

    test::expectDeadlinesAndRecovery(relay, {[&] { a.stat(f); }}, 2, [&] { EXPECT_EQ(a.stat(f).size, 8); });
    a.upload(base.appending("up.bin"), source, std::nullopt);
    EXPECT_EQ(fs::file_size(folder / "up.bin"), 4u << 20);
    a.disconnect();
}

TEST_F(SMBAdapterTest, AFileTheServerHasNoRoomForIsRefusedWith507AndLeavesNothing) {
    test::SmallFileSystem full(folder / "full", 256 << 10);
    if (!full.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
    writeServerFile(folder / "full" / "doc.txt", "old contents");
    const auto big = tmp.path() / "big.bin";
    writeFile(big, std::string(1u << 20, 'b'));
    // The same bytes as a finished file and as a file still being written.
    platform::GrowingFile growing(tmp.path() / "growing.bin");
    const std::string bytes = readFile(big);
    growing.append(bytes.data(), bytes.size());
    growing.finish();
    const std::vector<std::pair<const char*, std::function<void(const QMPath&)>>> ways = {
        {"upload", [&](const QMPath& p) { adapter.upload(p, big, std::nullopt); }},
        {"uploadStream", [&](const QMPath& p) { adapter.uploadStream(p, growing, std::nullopt); }},
    };
    for (const auto& [way, send] : ways) {
        for (const char* name : {"doc.txt", "new.bin"}) {
            SCOPED_TRACE(std::string(way) + " " + name);
            try {
                send(base.appending("full").appending(name));
                ADD_FAILURE() << "no error";
            } catch (const QMAdapterError& e) {
                EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError) << e.what();
                EXPECT_EQ(e.code(), 507) << e.what();
            }
        }
    }
    EXPECT_EQ(readFile(folder / "full" / "doc.txt"), "old contents");
    EXPECT_EQ(fileCount(folder / "full"), 1u);
}

// How a call was refused: the error's case and message.
std::string refusal(const std::function<void()>& op) {
    try {
        op();
    } catch (const SMBAdapterError& e) {
        return std::string(e.kind() == SMBAdapterError::Case::permissionDenied ? "permission denied: "
                                                                               : "SMB error: ") +
               e.what();
    } catch (const QMAdapterError& e) {
        return "server error " + std::to_string(e.code()) + ": " + e.text();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "success";
}

TEST_F(SMBAdapterTest, RefusesBadNamesBeforeReachingTheServerAndKeepsTheSession) {
    writeServerFile(folder / "keep.txt", "k");
    const auto source = tmp.path() / "source.txt";
    writeFile(source, "x");
    struct Case {
        std::string name;
        std::string refused;  // how every call is refused
        std::string says;     // what the message says
    };
    const std::string malformed = "permission denied";
    const std::string unnameable = "server error 400";
    const Case cases[] = {
        // Malformed: the name would address another item, or none.
        {"", malformed, "a name must not be empty"},
        {".", malformed, "a name must not be \".\" or \"..\""},
        {"..", malformed, "a name must not be \".\" or \"..\""},
        {"a/b", malformed, "a name must not contain \"/\""},
        {std::string("a\0b", 3), malformed, "a name must not contain NUL"},
        // Names an SMB server cannot take: refused as the server refuses a name.
        {"a\\b", unnameable, "an SMB name must not contain \"\\\""},
        {"what?", unnameable, "an SMB name must not contain \"?\""},
        {"star*", unnameable, "an SMB name must not contain \"*\""},
        {"c:d", unnameable, "an SMB name must not contain \":\""},
        {"<a>", unnameable, "an SMB name must not contain \"<\""},
        {"a|b", unnameable, "an SMB name must not contain \"|\""},
        {"say \"hi\"", unnameable, "an SMB name must not contain \"\"\""},
    };
    for (const bool sessionOpen : {false, true}) {
        if (sessionOpen) adapter.stat(base);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const QMPath p = base.appending(c.name);
            for (const auto& op : std::vector<std::function<void()>>{
                     [&] { adapter.stat(p); },
                     [&] { adapter.mkdir(p); },
                     [&] { adapter.upload(p, source, std::nullopt); },
                     [&] { adapter.deleteItem(p, std::nullopt); },
                     [&] { adapter.move(base.appending("keep.txt"), p); },
                     [&] { adapter.enumerate(p, std::nullopt); },
                 }) {
                const std::string answer = refusal(op);
                EXPECT_EQ(answer.rfind(c.refused + ": ", 0), 0u) << answer;
                EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
            }
        }
        // Nothing was sent, and a session that was open stays open.
        EXPECT_EQ(SMBAdapter::pooledSessionCount(), sessionOpen ? 1u : 0u);
    }
    EXPECT_EQ(smbError([&] { adapter.deleteItem(QMPath(), std::nullopt); }).kind(),
              SMBAdapterError::Case::permissionDenied);
    EXPECT_EQ(fileCount(folder), 1u);
    EXPECT_TRUE(fs::exists(folder / "keep.txt"));
}

TEST_F(SMBAdapterTest, AfterAFailureTheNextOperationUsesAFreshSession) {
    writeServerFile(folder / "a.txt", "a");
    adapter.stat(base.appending("a.txt"));
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);

    // A missing item says so and leaves the session alone.
    EXPECT_EQ(smbError([&] { adapter.stat(base.appending("missing")); }).kind(), SMBAdapterError::Case::pathNotFound);
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);

    auto e = smbError([&] { adapter.fetch(base, ByteRange{0, 10}); });  // a folder cannot be read
    EXPECT_EQ(e.kind(), SMBAdapterError::Case::networkError);
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 0u);  // the failed session was closed

    EXPECT_EQ(adapter.stat(base.appending("a.txt")).size, 1);
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);
}

TEST_F(SMBAdapterTest, AWrongPasswordAndAMissingShareSaySoAndAreNoNetworkFault) {
    writeServerFile(folder / "a.txt", "a");
    adapter.stat(base.appending("a.txt"));

    struct Case {
        std::function<void(SMBAdapterConfig&)> change;
        SMBAdapterError::Case kind;
        std::string mentions;
    };
    const Case cases[] = {
        {[](SMBAdapterConfig& c) { c.password = "wrong-pass"; }, SMBAdapterError::Case::authenticationFailed,
         "SMB authentication failed: Cannot open the share"},
        {[](SMBAdapterConfig& c) { c.share = "nosuch"; }, SMBAdapterError::Case::shareNotFound,
         "SMB share not found: Cannot open the share \"nosuch\""},
        {[](SMBAdapterConfig& c) { c.host = "bad host"; }, SMBAdapterError::Case::networkError,
         "Invalid SMB host: bad host"},
    };
    for (const auto& c : cases) {
        auto config = server().config();
        c.change(config);
        SMBAdapter other(config);
        other.connect();
        auto e = smbError([&] { other.stat(base.appending("a.txt")); });
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        // The failing adapter neither used nor closed the good adapter's session.
        EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);
        EXPECT_EQ(adapter.stat(base.appending("a.txt")).size, 1);
        other.disconnect();
    }
}

TEST_F(SMBAdapterTest, AdaptersWithTheSameCredentialShareOneSession) {
    writeServerFile(folder / "a.txt", "a");
    auto slower = server().config();
    slower.timeout = 60;
    SMBAdapter other(slower);
    other.connect();
    adapter.stat(base.appending("a.txt"));
    other.stat(base.appending("a.txt"));
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);
    // Disconnecting one closes the shared session; the other builds a new one when next used.
    other.disconnect();
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 0u);
    EXPECT_EQ(adapter.stat(base.appending("a.txt")).size, 1);
    EXPECT_EQ(smbError([&] { other.stat(base.appending("a.txt")); }), SMBAdapterError::notConnected());
}

TEST_F(SMBAdapterTest, SharesAreAnEmptyListWhenTheServerCannotListThem) {
    // The test server runs without its RPC helpers, so the share listing fails.
    EXPECT_TRUE(adapter.enumerateShares().empty());
    EXPECT_EQ(adapter.stat(QMPath()).name, "");
}

TEST_F(SMBAdapterTest, AdaptersSharingASessionWorkFromManyThreads) {
    std::string contents(300000, 'x');
    writeServerFile(folder / "shared.bin", contents);
    SMBAdapter other(server().config());
    other.connect();
    adapter.stat(base);  // the session exists before the threads start
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            SMBAdapter& a = t % 2 ? other : adapter;
            for (int i = 0; i < 10; ++i) {
                try {
                    if (a.stat(base.appending("shared.bin")).size != 300000) ++failures;
                    auto r = a.fetch(base.appending("shared.bin"), ByteRange{i * 1000, i * 1000 + 100});
                    if (readFile(r.temporaryURL) != contents.substr(0, 100)) ++failures;
                    fs::remove(r.temporaryURL);
                    if (a.enumerate(base, std::nullopt).items.size() != 1) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(SMBAdapter::pooledSessionCount(), 1u);
    other.disconnect();
}

TEST(SMBAttributesTest, VersionTagsAndItemDescriptions) {
    using namespace std::chrono;
    struct Case {
        std::optional<Date> modified;
        std::optional<std::int64_t> size;
        std::optional<std::string> etag;
    };
    const Case cases[] = {
        {Date(milliseconds(75900)), 10, "75-10"},
        {Date(milliseconds(-2500)), 10, "-2-10"},
        {Date(seconds(0)), std::nullopt, "0-0"},
        {std::nullopt, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SMBAttributes a;
        a.modifiedAt = c.modified;
        a.size = c.size;
        auto v = smbVersion(a);
        EXPECT_EQ(v.etag, c.etag);
        EXPECT_EQ(v.modifiedAt, c.etag ? c.modified : std::nullopt);
    }

    SMBAttributes link;
    link.isSymbolicLink = true;
    link.isDirectory = true;
    auto m = smbItemMetadata(link, QMPath({"a", "l"}), "l");
    EXPECT_EQ(m.symlinkTarget, "(symlink)");
    EXPECT_TRUE(m.isDirectory);
    EXPECT_EQ(m.size, 0);
    EXPECT_FALSE(m.version.etag);
    EXPECT_FALSE(smbItemMetadata(SMBAttributes{}, QMPath({"f"}), "f").symlinkTarget);
}

}  // namespace
