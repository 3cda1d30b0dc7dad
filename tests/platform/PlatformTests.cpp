#include "Platform/AsyncStream.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/GrowingFile.hpp"
#include "Platform/HttpDate.hpp"
#include "Platform/ISO8601.hpp"
#include "Platform/Log.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/Paths.hpp"
#include "Platform/SQLite.hpp"
#include "Platform/TempFile.hpp"
#include "Platform/UUID.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace qm;
using namespace std::chrono;

TEST(UUIDTest, PrintsCanonicalUpperCaseAndParsesEitherCase) {
    auto u = UUID::random();
    auto s = u.uuidString();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[14], '4');  // version 4
    for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-');
    std::string lower = s;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(UUID::parse(lower), u);
    for (const char* bad : {"", "not-a-uuid", "123E4567-E89B-12D3-A456-42661417400",
                            "123E4567xE89B-12D3-A456-426614174000", "123E4567-E89B-12D3-A456-42661417400G"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
    EXPECT_NE(UUID::random(), UUID::random());
    auto drawn = UUID::random(3);
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_NE(drawn[0], drawn[1]);
    EXPECT_NE(drawn[1], drawn[2]);
    for (const auto& d : drawn) EXPECT_EQ(d.uuidString()[14], '4');
}

TEST(HttpDateTest, ReadsTheHeaderFormAndRefusesWhatCannotBeHeld) {
    const std::pair<const char*, const char*> good[] = {
        {"Wed, 12 Oct 2022 17:50:00 GMT", "2022-10-12T17:50:00Z"},
        {"wed, 2 OCT 2022 17:50:00 UTC", "2022-10-02T17:50:00Z"},
        {"Wed, 12 Oct 2022 17:50:00 GMT+01:00", "2022-10-12T16:50:00Z"},
        {"Wed, 12 Oct 2022 17:50:00 +0100", "2022-10-12T16:50:00Z"},
        {"Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
    };
    for (const auto& [text, iso] : good) {
        auto d = httpdate::parse(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(iso8601::format(*d), iso) << text;
    }
    for (const char* bad : {"Wed, 12 Oct 6122 17:50:00 GMT", "Wed, 12 Oct 1600 17:50:00 GMT",
                            "Wed, 12 Oct 2022 -1:50:00 GMT", "Wed, 32 Oct 2022 17:50:00 GMT",
                            "Wed, 31 Feb 2022 17:50:00 GMT", "Wed, 12 Oct 2022 17:50:00", "yesterday", ""}) {
        EXPECT_FALSE(httpdate::parse(bad)) << bad;
    }
}

TEST(HttpDateTest, WritesTheHeaderFormInWholeSeconds) {
    using namespace std::chrono;
    const std::pair<Date, const char*> cases[] = {
        {Date(seconds(0)), "Thu, 01 Jan 1970 00:00:00 GMT"},
        {Date(seconds(1580702706)) + milliseconds(999), "Mon, 03 Feb 2020 04:05:06 GMT"},
        {Date(seconds(-1)), "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto& [date, text] : cases) {
        EXPECT_EQ(httpdate::format(date), text);
        EXPECT_EQ(httpdate::parse(httpdate::format(date)), floor<seconds>(date));
    }
}

TEST(ISO8601Test, FormatsBothFormsAndReadsThemBack) {
    Date d = sys_days{year{2025} / 3 / 1} + 9h + 15min + 42s + 678ms;
    EXPECT_EQ(iso8601::format(d), "2025-03-01T09:15:42Z");
    EXPECT_EQ(iso8601::formatWithMilliseconds(d), "2025-03-01T09:15:42.678Z");
    EXPECT_EQ(iso8601::formatWithMilliseconds(d).size(), 24u);
    EXPECT_EQ(iso8601::parse("2025-03-01T09:15:42.678Z"), d);
    EXPECT_EQ(iso8601::parse("2025-03-01T09:15:42Z"), d - 678ms);
    EXPECT_EQ(iso8601::parse("2025-03-01T11:15:42+02:00"), d - 678ms);
    EXPECT_EQ(iso8601::format(Date{} - 1s), "1969-12-31T23:59:59Z");
    for (const char* bad : {"", "2025-03-01", "2025-03-01T09:15:42", "2025-13-01T09:15:42Z", "2025-03-01T09:15:42Zx",
                            "2025-03-01T09:15:42.Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
        EXPECT_FALSE(iso8601::parse(bad)) << bad;
    }
}

TEST(ISO8601Test, ReferenceDateSeconds) {
    Date ref = sys_days{year{2001} / 1 / 1};
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(ref), 0.0);
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(ref + 1500ms), 1.5);
    EXPECT_EQ(dateFromReferenceSeconds(1.5), ref + 1500ms);
}

TEST(PathsTest, GroupContainerFollowsXdgDataHome) {
    test::ScopedHome home;
    EXPECT_EQ(platform::groupContainer(), home.groupContainer());
    EXPECT_EQ(platform::temporaryDirectory(), home.tmp());
    test::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(platform::groupContainer(), home.root() / ".local/share/quillmere/group.com.quillmere.shared");
}

TEST(TempFileTest, FreshUUIDNameModeOwnerOnlyAndGuardRemovesOnFailure) {
    test::ScopedHome home;
    auto p = platform::makeTemporaryFile();
    EXPECT_EQ(p.parent_path(), home.tmp());
    EXPECT_TRUE(UUID::parse(p.filename().string()));
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        platform::TemporaryFileGuard guard(p);
    }
    EXPECT_FALSE(std::filesystem::exists(p));
    auto kept = platform::makeTemporaryFile(".part");
    {
        platform::TemporaryFileGuard guard(kept);
        guard.release();
    }
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(kept.extension(), ".part");
}

TEST(SQLiteTest, TransactionRollsBackOnExceptionAndErrorsCarryCodes) {
    auto db = sql::Database::openInMemory();
    db->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)");
    EXPECT_THROW(db->transaction([&] {
        db->prepare("INSERT INTO t VALUES ('a', 1)").run();
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_FALSE(db->prepare("SELECT * FROM t").step());
    db->prepare("INSERT INTO t VALUES ('a', 1)").run();
    try {
        db->prepare("INSERT INTO t VALUES ('a', 2)").run();
        FAIL() << "duplicate key accepted";
    } catch (const sql::SQLiteError& e) {
        EXPECT_EQ(e.code(), 19);  // SQLITE_CONSTRAINT
    }
    EXPECT_EQ(db->tableColumns("t"), (std::vector<std::string>{"k", "v"}));
    EXPECT_TRUE(db->tableColumns("missing").empty());
}

TEST(SQLiteTest, BusyTimeoutWaitsForAnotherConnectionsLockThenReportsBusy) {
    test::TempDir dir;
    auto file = dir.path() / "x.db";
    auto a = sql::Database::open(file);
    a->exec("CREATE TABLE t (v INTEGER)");
    auto b = sql::Database::open(file, 200);
    a->exec("BEGIN IMMEDIATE");
    auto start = steady_clock::now();
    try {
        b->exec("BEGIN IMMEDIATE");
        FAIL() << "lock not seen";
    } catch (const sql::SQLiteError& e) {
        EXPECT_TRUE(e.isBusy());
    }
    EXPECT_GE(steady_clock::now() - start, 150ms);
    // A lock released within the time-out is waited for.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        a->exec("COMMIT");
    });
    auto c = sql::Database::open(file);
    c->transaction([&] { c->prepare("INSERT INTO t VALUES (1)").run(); });
    releaser.join();
}

TEST(SQLiteTest, AKeptStatementSeesLaterWritesAndHoldsNoReadOpen) {
    test::TempDir dir;
    auto file = dir.path() / "x.db";
    auto a = sql::Database::open(file);
    a->exec("PRAGMA journal_mode=WAL");
    a->exec("CREATE TABLE t (k TEXT, v INTEGER)");
    a->exec("INSERT INTO t VALUES ('x', 1), ('x', 2)");
    auto b = sql::Database::open(file);
    // One row of two is read: the statement is left before its end.
    auto newest = [&] {
        return b->withStatement("SELECT v FROM t WHERE k = ? ORDER BY v DESC", [](sql::Statement& st) {
            st.bindAll(std::string("x"));
            return st.step() ? st.columnInt64(0) : -1;
        });
    };
    EXPECT_EQ(newest(), 2);
    a->exec("INSERT INTO t VALUES ('x', 3)");
    EXPECT_EQ(newest(), 3);
    // Nothing of b's holds a read: a checkpoint that must wait for every reader completes.
    auto checkpoint = a->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.step());
    EXPECT_EQ(checkpoint.columnInt64(0), 0) << "a reader held the log";
}

TEST(DefaultsTest, TypesAreKeptApartAndReadsAreFresh) {
    test::ScopedHome home;
    auto a = platform::Defaults::suite("group.com.quillmere.shared");
    auto b = platform::Defaults::suite("group.com.quillmere.shared");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::filesystem::path(home.groupContainer() / "Library/Preferences").string().size() > 0);
    a->setString("connectionTimeout_X", "45");
    EXPECT_EQ(b->string("connectionTimeout_X"), "45");
    EXPECT_FALSE(b->integer("connectionTimeout_X"));
    a->setInteger("n", 7);
    a->setDouble("d", 2.5);
    a->setBool("f", true);
    a->setData("blob", {0, 1, 255});
    EXPECT_EQ(b->integer("n"), 7);
    EXPECT_FALSE(b->doubleValue("n"));
    EXPECT_EQ(b->doubleValue("d"), 2.5);
    EXPECT_EQ(b->boolValue("f"), true);
    EXPECT_EQ(b->data("blob"), (platform::Defaults::Bytes{0, 1, 255}));
    b->remove("n");
    EXPECT_FALSE(a->integer("n"));
    EXPECT_FALSE(platform::Defaults::suite(""));
    EXPECT_TRUE(
        std::filesystem::exists(home.groupContainer() / "Library/Preferences/group.com.quillmere.shared.sqlite"));
}

TEST(DefaultsTest, ObserversHearChangesOfTheirSuiteOnly) {
    test::ScopedHome home;
    std::vector<std::string> heard;
    int token = platform::Defaults::addObserver("suite.a", [&](const std::string& k) { heard.push_back(k); });
    platform::Defaults::suite("suite.a")->setInteger("x", 1);
    platform::Defaults::suite("suite.b")->setInteger("y", 1);
    platform::Defaults::suite("suite.a")->remove("x");
    platform::Defaults::removeObserver(token);
    platform::Defaults::suite("suite.a")->setInteger("z", 1);
    EXPECT_EQ(heard, (std::vector<std::string>{"x", "x"}));
}

TEST(DefaultsTest, TwoProcessesWritingAtOnceLoseNothing) {
    test::ScopedHome home;
    auto file = home.root() / "shared.sqlite";
    platform::Defaults::atPath(file, "s")->setInteger("warmup", 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto d = platform::Defaults::atPath(file, "s");
        for (int i = 0; i < 200; ++i) d->setInteger("child" + std::to_string(i), i);
        _exit(0);
    }
    auto d = platform::Defaults::atPath(file, "s");
    for (int i = 0; i < 200; ++i) d->setInteger("parent" + std::to_string(i), i);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(d->keys().size(), 401u);
}

TEST(NotificationCenterTest, DeliversByNameUntilRemoved) {
    auto& c = platform::NotificationCenter::defaultCenter();
    int hits = 0;
    auto t = c.addObserver("com.quillmere.test.ping", [&](const std::string&) { ++hits; });
    c.post("com.quillmere.test.ping");
    c.post("com.quillmere.test.other");
    c.removeObserver(t);
    c.post("com.quillmere.test.ping");
    EXPECT_EQ(hits, 1);
}

TEST(AsyncStreamTest, DeliversBufferedValuesThenTheError) {
    AsyncStream<int> s;
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i) s.yield(i);
        s.finish(std::make_exception_ptr(std::runtime_error("ended")));
    });
    std::vector<int> got;
    try {
        while (auto v = s.next()) got.push_back(*v);
        FAIL() << "error not delivered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ended");
    }
    producer.join();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(AsyncStream<int>::finishedStream().next());
}

TEST(AsyncStreamTest, CancelRunsTerminationAndRefusesValues) {
    AsyncStream<int> s;
    bool terminated = false;
    s.setOnTermination([&] { terminated = true; });
    s.cancel();
    EXPECT_TRUE(terminated);
    EXPECT_FALSE(s.yield(1));
}

TEST(LogTest, DisabledLevelsCostNoFormatting) {
    std::vector<platform::LogRecord> records;
    platform::setLogSinkForTesting([&](const platform::LogRecord& r) { records.push_back(r); });
    auto old = platform::minimumLogLevel();
    platform::setMinimumLogLevel(platform::LogLevel::Default);
    platform::Logger logger("com.quillmere", "fpx");
    bool formatted = false;
    logger.logLazy(platform::LogLevel::Debug, [&] {
        formatted = true;
        return std::string("never");
    });
    logger.error("shown");
    platform::setMinimumLogLevel(old);
    platform::setLogSinkForTesting(nullptr);
    EXPECT_FALSE(formatted);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.quillmere");
    EXPECT_EQ(records[0].category, "fpx");
    EXPECT_EQ(records[0].message, "shown");
}

TEST(GrowingFileTest, AReaderGetsEveryByteAsItArrivesAndStopsAtTheEnd) {
    test::TempDir dir;
    platform::GrowingFile file(dir.path() / "f");
    std::string wrote;
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string piece(1 + i * 37 % 5000, static_cast<char>('a' + i % 26));
            file.append(piece.data(), piece.size());
            wrote += piece;
        }
        file.finish();
    });
    std::string read;
    char buffer[3000];
    for (std::size_t n; (n = file.read(static_cast<std::int64_t>(read.size()), buffer, sizeof buffer)) > 0;)
        read.append(buffer, n);
    writer.join();
    EXPECT_EQ(read, wrote);
    EXPECT_EQ(file.finalLength(), static_cast<std::int64_t>(wrote.size()));
    EXPECT_EQ(test::readFile(dir.path() / "f"), wrote);
}

TEST(GrowingFileTest, AWaitingReaderGetsTheWritersReasonWhenItGivesUp) {
    test::TempDir dir;
    platform::GrowingFile file(dir.path() / "f");
    file.append("abc", 3);
    EXPECT_EQ(file.waitFor(1), 2);
    std::thread writer([&] { file.abandon(std::make_exception_ptr(std::runtime_error("rewritten"))); });
    char buffer[8];
    EXPECT_THROW(
        {
            try {
                file.read(3, buffer, sizeof buffer);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "rewritten");
                throw;
            }
        },
        std::runtime_error);
    writer.join();
    EXPECT_TRUE(file.abandoned());
    EXPECT_THROW(file.waitForEnd(), std::runtime_error);
    // A file written by someone else: only the reported length counts, and the end may be set.
    platform::GrowingFile other(dir.path() / "g");
    test::writeFile(dir.path() / "g", "hello world");
    other.grew(5);
    EXPECT_EQ(other.read(0, buffer, sizeof buffer), 5u);
    other.finish(11);
    EXPECT_EQ(other.waitForEnd(), 11);
    EXPECT_EQ(other.read(11, buffer, sizeof buffer), 0u);
}

TEST(GrowingFileTest, APatientReaderGetsNothingWhenNoByteCameAndWhatIsThereOtherwise) {
    test::TempDir dir;
    platform::GrowingFile file(dir.path() / "f");
    EXPECT_EQ(file.waitFor(0, std::chrono::milliseconds(0)), std::nullopt);
    file.append("abc", 3);
    EXPECT_EQ(file.waitFor(0, std::chrono::milliseconds(0)), 3);
    EXPECT_EQ(file.waitFor(3, std::chrono::milliseconds(0)), std::nullopt);
    file.finish();
    EXPECT_EQ(file.waitFor(3, std::chrono::milliseconds(0)), 0);
    platform::GrowingFile gone(dir.path() / "g");
    gone.abandon();
    EXPECT_THROW(gone.waitFor(0, std::chrono::milliseconds(0)), platform::GrowingFileAbandoned);
}
