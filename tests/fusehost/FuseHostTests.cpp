#include "Platform/FileProvider/FuseHost.hpp"
#include "Platform/FileProvider/FuseUnmount.hpp"
#include "QuillmereCore/ConflictResolver.hpp"
#include "fusehost/LocalFolderExtension.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace qm;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// A real FUSE mount of a local "server" folder through the host.
class FuseHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
        fs::create_directories(remote());
        ext = std::make_shared<test::LocalFolderExtension>(remote());
        startHost();
    }
    void TearDown() override {
        if (host) host->stop();
    }
    void startHost() {
        fp::FuseHostOptions o;
        o.mountPoint = mnt();
        o.dataDirectory = dir.path() / "data";
        o.listingTTL = listingTTL;
        o.retryInitial = retryInitial;
        o.retryMax = retryMax;
        if (manualClock) o.retryClock = [ns = clockNs] { return steady_clock::time_point(nanoseconds(ns->load())); };
        o.conflictCopies.name = conflictName;
        o.conflictCopies.kept = [told = told](const fp::Domain&, const std::string& n) { told->add("conflict: " + n); };
        o.notify = [told = told](const std::string& title, const std::string& body) { told->add(title + ": " + body); };
        o.requestTimeout = requestTimeout;
        o.contentCacheLimitBytes = cacheLimit;
        if (diskReserve) o.diskReserveBytes = *diskReserve;
        if (streamAfterBytes) o.streamAfterBytes = *streamAfterBytes;
        if (nodeLimit) o.nodeLimit = *nodeLimit;
        host = std::make_unique<fp::FuseHost>(fp::Domain{"com.quillmere.app.fileprovider.domain.T", "T"}, ext, o);
        host->start();
        // The mount lists its root as it comes up: a test begins once that listing is over, so that it
        // cannot catch a file the test is still writing on the server.
        if (!ext->offline && !ext->hung) {
            waitFor([&] { return host->rootListed(); });
            rootListedByItself = host->rootListed();
        }
    }
    void restartHost() {
        host->stop();
        host.reset();
        startHost();
    }
    fs::path remote() const { return dir.path() / "remote"; }
    fs::path mnt() const { return dir.path() / mountName; }
    static void waitFor(const std::function<bool()>& cond) {
        for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(milliseconds(25));
    }
    static std::vector<std::string> names(const fs::path& d) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // open(2), write(2) and close(2) of a whole file: the first errno value met, or 0.
    static int writeWhole(const fs::path& p, const std::string& data) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        int err = 0;
        for (std::size_t done = 0; done < data.size() && !err;) {
            auto n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0) err = errno;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 && !err) err = errno;
        return err;
    }
    static std::vector<std::string> filesBelow(const fs::path& d) {
        std::vector<std::string> out;
        std::error_code ec;
        // The host may drop a file while we look: one gone meanwhile is not listed, and nothing throws.
        for (auto& e : fs::recursive_directory_iterator(d, ec)) {
            std::error_code gone;
            if (e.is_regular_file(gone)) out.push_back(e.path().lexically_relative(d).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Restarts the host with other options.
    void restartHostWith(const std::function<void()>& change) {
        host->stop();
        host.reset();
        change();
        startHost();
    }
    static std::int64_t bytesBelow(const fs::path& d) {
        std::int64_t total = 0;
        std::error_code ec;  // a file dropped meanwhile counts nothing
        for (auto& f : filesBelow(d)) {
            auto size = fs::file_size(d / f, ec);
            if (!ec) total += static_cast<std::int64_t>(size);
        }
        return total;
    }

    // What the user was told: conflict copies kept ("conflict: " and the file's name) and notifications
    // ("title: body").
    struct Told {
        std::mutex mu;
        std::vector<std::string> said;
        void add(std::string s) {
            std::lock_guard lock(mu);
            said.push_back(std::move(s));
        }
        std::vector<std::string> all() {
            std::lock_guard lock(mu);
            return said;
        }
    };
    std::shared_ptr<Told> told = std::make_shared<Told>();
    // The retry schedule: its delays, and a clock the test moves by hand (when `manualClock`).
    milliseconds retryInitial{50};
    milliseconds retryMax{200};
    bool manualClock = false;
    std::shared_ptr<std::atomic<std::int64_t>> clockNs = std::make_shared<std::atomic<std::int64_t>>(0);
    void advance(steady_clock::duration d) { *clockNs += duration_cast<nanoseconds>(d).count(); }
    std::function<std::optional<std::string>(const std::string&, const std::function<bool(const std::string&)>&)>
        conflictName = [](const std::string& n, const std::function<bool(const std::string&)>& taken) {
            for (int i = 1; i <= 99; ++i) {
                auto candidate = n + " (Conflict copy" + (i == 1 ? std::string() : " " + std::to_string(i)) + ")";
                if (!taken(candidate)) return std::optional<std::string>(candidate);
            }
            return std::optional<std::string>();
        };
    bool rootListedByItself = false;
    milliseconds requestTimeout{10000};
    milliseconds listingTTL{200};
    std::optional<std::int64_t> streamAfterBytes;
    std::optional<std::size_t> nodeLimit;
    std::optional<std::int64_t> cacheLimit;
    std::optional<std::int64_t> diskReserve;
    test::TempDir dir;
    std::string mountName = "mnt";
    std::shared_ptr<test::LocalFolderExtension> ext;
    std::unique_ptr<fp::FuseHost> host;
};

}  // namespace

TEST_F(FuseHostTest, ListsThroughPagesAndReadsFromTheCache) {
    fs::create_directories(remote() / "sub");
    for (const char* n : {"a.txt", "b.txt", "c.txt", "sub/inner.txt"})
        test::writeFile(remote() / n, std::string("data of ") + n);
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "sub"}));
    EXPECT_EQ(names(mnt() / "sub"), std::vector<std::string>{"inner.txt"});
    EXPECT_EQ(test::readFile(mnt() / "b.txt"), "data of b.txt");
    EXPECT_EQ(fs::file_size(mnt() / "sub/inner.txt"), std::string("data of sub/inner.txt").size());
    EXPECT_TRUE(fs::is_directory(mnt() / "sub"));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(test::readFile(mnt() / "b.txt"), "data of b.txt");
    EXPECT_EQ(ext->fetches.load(), 1);  // same version: served from the content cache
    EXPECT_FALSE(fs::exists(mnt() / "missing"));
}

TEST_F(FuseHostTest, OrdinaryFileOperationsReachTheServer) {
    test::writeFile(mnt() / "new.txt", "hello");
    EXPECT_EQ(test::readFile(remote() / "new.txt"), "hello");
    fs::create_directory(mnt() / "dir");
    EXPECT_TRUE(fs::is_directory(remote() / "dir"));
    {
        std::ofstream out(mnt() / "new.txt", std::ios::app);
        out << " world";
    }
    EXPECT_EQ(test::readFile(remote() / "new.txt"), "hello world");
    fs::rename(mnt() / "new.txt", mnt() / "dir" / "moved.txt");
    EXPECT_FALSE(fs::exists(remote() / "new.txt"));
    EXPECT_EQ(test::readFile(remote() / "dir/moved.txt"), "hello world");
    fs::rename(mnt() / "dir" / "moved.txt", mnt() / "dir" / "renamed.txt");
    EXPECT_EQ(names(remote() / "dir"), std::vector<std::string>{"renamed.txt"});
    std::error_code ec;
    fs::remove(mnt() / "dir", ec);
    EXPECT_EQ(ec.value(), ENOTEMPTY);
    fs::remove(mnt() / "dir" / "renamed.txt");
    EXPECT_FALSE(fs::exists(remote() / "dir/renamed.txt"));
    fs::remove(mnt() / "dir");
    EXPECT_FALSE(fs::exists(remote() / "dir"));
    fs::resize_file(mnt() / "t.txt", 0, ec);  // no such file
    EXPECT_TRUE(ec);
    test::writeFile(mnt() / "t.txt", "123456");
    fs::resize_file(mnt() / "t.txt", 3);
    EXPECT_EQ(test::readFile(remote() / "t.txt"), "123");
    EXPECT_NE(symlink("t.txt", (mnt() / "link").c_str()), 0);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(FuseHostTest, RenameOntoAnExistingFileReplacesIt) {
    test::writeFile(remote() / "a", "A");
    test::writeFile(remote() / "b", "B");
    fs::rename(mnt() / "a", mnt() / "b");
    EXPECT_EQ(names(remote()), std::vector<std::string>{"b"});
    EXPECT_EQ(test::readFile(remote() / "b"), "A");
}

TEST_F(FuseHostTest, RemoteChangesShowAfterRevalidation) {
    test::writeFile(remote() / "f.txt", "one");
    EXPECT_EQ(test::readFile(mnt() / "f.txt"), "one");
    std::this_thread::sleep_for(milliseconds(20));
    test::writeFile(remote() / "f.txt", "two, longer");
    test::writeFile(remote() / "g.txt", "new");
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(test::readFile(mnt() / "f.txt"), "two, longer");
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"f.txt", "g.txt"}));
    fs::remove(remote() / "g.txt");
    host->signalEnumerator();
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(names(mnt()), std::vector<std::string>{"f.txt"});
}

TEST_F(FuseHostTest, WritesWhileOfflineAreKeptAndSentLaterAlsoAfterARestart) {
    test::writeFile(remote() / "existing.txt", "old");
    EXPECT_EQ(test::readFile(mnt() / "existing.txt"), "old");
    ext->offline = true;
    test::writeFile(mnt() / "offline.txt", "written offline");
    test::writeFile(mnt() / "existing.txt", "edited offline");
    EXPECT_FALSE(fs::exists(remote() / "offline.txt"));
    EXPECT_EQ(host->pendingWriteCount(), 2u);
    // The local contents are what the user sees meanwhile.
    EXPECT_EQ(test::readFile(mnt() / "offline.txt"), "written offline");
    EXPECT_EQ(test::readFile(mnt() / "existing.txt"), "edited offline");
    restartHost();  // still offline: the journal survives the restart
    EXPECT_EQ(host->pendingWriteCount(), 2u);
    ext->offline = false;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "offline.txt"), "written offline");
    EXPECT_EQ(test::readFile(remote() / "existing.txt"), "edited offline");
}

// A file made in a folder while the server was away is found by its name after a restart, before the
// send lands and while it is on its way: the folder, looked up anew, takes it back.
TEST_F(FuseHostTest, AFileNotSentYetIsInItsFolderAfterARestart) {
    fs::create_directories(remote() / "sub");
    EXPECT_TRUE(names(mnt() / "sub").empty());
    ext->offline = true;
    test::writeFile(mnt() / "sub/offline.txt", "written offline");
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    restartHostWith([&] {
        ext->offline = false;
        ext->beforeWrite = [&] {
            if (!first.exchange(false)) return;
            entered.set_value();
            released.wait();
        };
    });
    entered.get_future().wait();  // the send is inside the server now
    EXPECT_EQ(test::readFile(mnt() / "sub/offline.txt"), "written offline");
    release.set_value();
    waitFor([&] { return host->pendingWriteCount() == 0; });
    ext->beforeWrite = nullptr;
    EXPECT_EQ(test::readFile(remote() / "sub/offline.txt"), "written offline");
    EXPECT_EQ(test::readFile(mnt() / "sub/offline.txt"), "written offline");
    EXPECT_EQ(names(mnt() / "sub"), std::vector<std::string>{"offline.txt"});
}

TEST_F(FuseHostTest, AStaleLocalEditBecomesAConflictCopy) {
    test::writeFile(remote() / "doc.txt", "base");
    EXPECT_EQ(test::readFile(mnt() / "doc.txt"), "base");
    ext->offline = true;
    test::writeFile(mnt() / "doc.txt", "local edit");
    std::this_thread::sleep_for(milliseconds(20));
    test::writeFile(remote() / "doc.txt", "remote edit");
    ext->offline = false;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "doc.txt"), "remote edit");
    EXPECT_EQ(test::readFile(remote() / "doc.txt (Conflict copy)"), "local edit");
}

TEST_F(FuseHostTest, WritesAfterADuplicateWasClosedStillReachTheServer) {
    // What a shell does for "printf x > file": open, dup onto stdout, close the first descriptor
    // (a flush before anything was written), write, close.
    int fd = ::open((mnt() / "redirected.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int out = ::dup(fd);
    ::close(fd);
    ASSERT_EQ(::write(out, "base", 4), 4);
    ::close(out);
    EXPECT_EQ(test::readFile(remote() / "redirected.txt"), "base");
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(host->pendingWriteCount(), 0u);
    EXPECT_EQ(test::readFile(mnt() / "redirected.txt"), "base");
    EXPECT_EQ(ext->fetches.load(), 0);  // the written contents became the cached ones
}

TEST_F(FuseHostTest, OnlyUnsentWritesKeepARecordForARestart) {
    auto records = [&] {
        int n = 0;
        for (auto& e : fs::directory_iterator(dir.path() / "data/pending")) n += e.path().extension() == ".json";
        return n;
    };
    int fd = ::open((mnt() / "sent.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "sent", 4), 4);
    int other = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ::close(fd);
    EXPECT_EQ(test::readFile(remote() / "sent.txt"), "sent");
    EXPECT_EQ(records(), 0) << "sent while still open: nothing to send again after a restart";
    ASSERT_EQ(::write(other, " and more", 9), 9);
    EXPECT_EQ(records(), 1) << "written again: to be sent";
    ::close(other);
    EXPECT_EQ(test::readFile(remote() / "sent.txt"), "sent and more");
    waitFor([&] { return fs::is_empty(dir.path() / "data/pending"); });  // (the release comes after close)
    EXPECT_TRUE(fs::is_empty(dir.path() / "data/pending"));

    // Leftovers of an earlier run: a working copy without a record, a record cut short.
    test::writeFile(dir.path() / "data/pending/LEFT.data", "old");
    test::writeFile(dir.path() / "data/pending/HALF.json.tmp", "{");
    restartHost();
    EXPECT_EQ(host->pendingWriteCount(), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path() / "data/pending"));
    EXPECT_EQ(test::readFile(mnt() / "sent.txt"), "sent and more");
    EXPECT_EQ(ext->creates.load(), 1);
    EXPECT_EQ(ext->modifies.load(), 1);
}

TEST_F(FuseHostTest, ADeletionOrRenameWaitsForTheSendInFlight) {
    // A file written offline is being sent when the user deletes or renames it: the send must not
    // land afterwards and bring the file back under its old name.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"gone.txt", [&] { fs::remove(mnt() / "gone.txt"); }},
        {"moved.txt", [&] { fs::rename(mnt() / "moved.txt", mnt() / "renamed.txt"); }},
    };
    EXPECT_TRUE(names(mnt()).empty());  // listed while the server is there
    for (const auto& [name, act] : cases) {
        SCOPED_TRACE(name);
        ext->offline = true;
        test::writeFile(mnt() / name, "written offline");
        ASSERT_EQ(host->pendingWriteCount(), 1u);
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        std::atomic<bool> first{true};
        ext->beforeWrite = [&] {
            if (!first.exchange(false)) return;
            entered.set_value();
            released.wait();
        };
        ext->offline = false;
        entered.get_future().wait();  // the retry is inside the server now
        std::thread user(act);
        std::this_thread::sleep_for(milliseconds(100));
        release.set_value();
        user.join();
        waitFor([&] { return host->pendingWriteCount() == 0; });
        ext->beforeWrite = nullptr;
        EXPECT_FALSE(fs::exists(remote() / name));
    }
    EXPECT_EQ(names(remote()), std::vector<std::string>{"renamed.txt"});
    EXPECT_EQ(test::readFile(remote() / "renamed.txt"), "written offline");
    EXPECT_EQ(names(mnt()), std::vector<std::string>{"renamed.txt"});
}

TEST_F(FuseHostTest, AMountPointNameIsNeverReadAsACommand) {
    host->stop();
    host.reset();
    mountName = "x'; touch pwned; ' and spaces";
    auto previous = fs::current_path();
    fs::current_path(dir.path());
    startHost();
    test::writeFile(remote() / "a.txt", "a");
    EXPECT_EQ(names(mnt()), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(fp::isMounted(mnt()));
    host->stop();
    host.reset();
    fs::current_path(previous);
    EXPECT_FALSE(fp::isMounted(mnt()));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST_F(FuseHostTest, ARenameOverAnExistingItemNeverRemovesItFirst) {
    test::writeFile(remote() / "save.tmp", "new");
    test::writeFile(remote() / "doc.txt", "old");
    fs::create_directories(remote() / "empty");
    fs::create_directories(remote() / "full");
    test::writeFile(remote() / "full/inner.txt", "x");
    fs::create_directories(remote() / "src");
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"doc.txt", "empty", "full", "save.tmp", "src"}));

    // The server refuses the move: the target stays as it was, on the server and in the folder.
    ext->refuse = [](const std::string& op, const fs::path&) { return op == "move" ? EACCES : 0; };
    EXPECT_EQ(::rename((mnt() / "save.tmp").c_str(), (mnt() / "doc.txt").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::rename((mnt() / "src").c_str(), (mnt() / "empty").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(test::readFile(remote() / "doc.txt"), "old");
    EXPECT_EQ(test::readFile(mnt() / "doc.txt"), "old");
    EXPECT_TRUE(fs::is_directory(remote() / "empty"));  // removed for the move, then made again
    EXPECT_TRUE(fs::is_directory(mnt() / "empty"));
    ext->refuse = nullptr;

    EXPECT_EQ(::rename((mnt() / "src").c_str(), (mnt() / "full").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(test::readFile(remote() / "full/inner.txt"), "x");
    int deletes = ext->deletes.load();
    fs::rename(mnt() / "save.tmp", mnt() / "doc.txt");
    EXPECT_EQ(ext->deletes.load(), deletes) << "a file target is replaced by the move itself";
    fs::rename(mnt() / "src", mnt() / "empty");
    EXPECT_EQ(names(remote()), (std::vector<std::string>{"doc.txt", "empty", "full"}));
    EXPECT_EQ(test::readFile(remote() / "doc.txt"), "new");
    EXPECT_EQ(test::readFile(mnt() / "doc.txt"), "new");

    // An editor's save: a new file written and renamed over the original becomes its new version.
    ASSERT_EQ(writeWhole(mnt() / ".doc.txt.swp", "saved by an editor"), 0);
    fs::rename(mnt() / ".doc.txt.swp", mnt() / "doc.txt");
    waitFor(
        [&] { return host->pendingWriteCount() == 0 && test::readFile(remote() / "doc.txt") == "saved by an editor"; });
    EXPECT_EQ(test::readFile(remote() / "doc.txt"), "saved by an editor");
    EXPECT_EQ(names(remote()), (std::vector<std::string>{"doc.txt", "empty", "full"}));
}

TEST_F(FuseHostTest, ARefusedWriteFailsItsCloseIsNotRetriedAndIsKeptAside) {
    struct Case {
        int refusal;
        bool existing;
    };
    const std::vector<Case> cases = {
        {EACCES, false}, {EDQUOT, false}, {EDQUOT, true}, {ENAMETOOLONG, false}, {EACCES, true}};
    test::writeFile(remote() / "existing.txt", "on the server");
    EXPECT_EQ(test::readFile(mnt() / "existing.txt"), "on the server");
    int i = 0;
    for (const auto& c : cases) {
        std::string name = c.existing ? "existing.txt" : "new" + std::to_string(i) + ".txt";
        std::string data = "refused data " + std::to_string(i++);
        SCOPED_TRACE(name + " " + std::strerror(c.refusal));
        int refusal = c.refusal;
        ext->refuse = [refusal](const std::string& op, const fs::path&) {
            return op == "create" || op == "modify" ? refusal : 0;
        };
        int calls = ext->creates + ext->modifies;
        EXPECT_EQ(writeWhole(mnt() / name, data), c.refusal);
        EXPECT_EQ(host->pendingWriteCount(), 0u) << "not retried";
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(ext->creates + ext->modifies, calls + 1);
        ext->refuse = nullptr;
        // The folder shows the server's truth; the contents wait in the local data's "refused".
        if (c.existing) {
            waitFor([&] { return test::readFile(mnt() / name) == "on the server"; });
            EXPECT_EQ(test::readFile(mnt() / name), "on the server");
        } else {
            EXPECT_FALSE(fs::exists(mnt() / name));
            EXPECT_FALSE(fs::exists(remote() / name));
        }
        bool kept = false;
        for (auto& f : filesBelow(dir.path() / "data/refused"))
            kept = kept || test::readFile(dir.path() / "data/refused" / f) == data;
        EXPECT_TRUE(kept);
    }
    // Kept beside each other, never over each other.
    EXPECT_EQ(filesBelow(dir.path() / "data/refused"),
              (std::vector<std::string>{"existing (2).txt", "existing.txt", "new0.txt", "new1.txt", "new3.txt"}));
    EXPECT_EQ(test::readFile(remote() / "existing.txt"), "on the server");
}

// A refused sign-in (the server's password changed) or a lock held by someone else refuses no write:
// the write stays, is tried again and lands once the server takes it; the user is told once.
TEST_F(FuseHostTest, ARefusedSignInOrALockKeepsTheWriteAndTellsTheUserOnce) {
    struct Case {
        int cause;
        std::string toldText;
    };
    const std::vector<Case> cases = {
        {EKEYREJECTED,
         "Changes kept: T: the server refused the sign-in; your changes are kept and will be sent once it accepts it"},
        {EROFS, "Changes kept: T: locked.txt is locked on the server; your changes are kept and will be sent once "
                "the lock is released"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.cause));
        const std::string first = c.cause == EROFS ? "locked.txt" : "signin.txt";
        const std::string second = "more " + first;
        int cause = c.cause;
        ext->refuse = [cause](const std::string& op, const fs::path&) {
            return op == "create" || op == "modify" ? cause : 0;
        };
        const int calls = ext->creates + ext->modifies;
        const auto toldBefore = told->all().size();
        EXPECT_EQ(writeWhole(mnt() / first, "kept " + first), 0);
        EXPECT_EQ(writeWhole(mnt() / second, "kept " + second), 0);
        EXPECT_EQ(host->pendingWriteCount(), 2u);
        waitFor([&] { return ext->creates + ext->modifies >= calls + 6; });
        EXPECT_GE(ext->creates + ext->modifies, calls + 6) << "tried again";
        EXPECT_EQ(host->pendingWriteCount(), 2u);
        EXPECT_EQ(told->all().size(), toldBefore + 1) << "told once";
        EXPECT_EQ(told->all().back(), c.toldText);
        EXPECT_FALSE(fs::exists(dir.path() / "data/refused"));
        EXPECT_EQ(test::readFile(mnt() / first), "kept " + first);
        ext->refuse = nullptr;
        waitFor([&] { return host->pendingWriteCount() == 0; });
        EXPECT_EQ(test::readFile(remote() / first), "kept " + first);
        EXPECT_EQ(test::readFile(remote() / second), "kept " + second);
    }
}

// A refused write whose contents cannot be set aside is not dropped: it stays to be sent.
TEST_F(FuseHostTest, ARefusedWriteThatCannotBeSetAsideStaysPending) {
    fs::create_directories(dir.path() / "data");
    test::writeFile(dir.path() / "data/refused", "a file where the folder would go");
    ext->refuse = [](const std::string& op, const fs::path&) { return op == "create" ? EACCES : 0; };
    EXPECT_EQ(writeWhole(mnt() / "refused.txt", "still here"), EACCES);
    EXPECT_EQ(host->pendingWriteCount(), 1u);
    EXPECT_EQ(test::readFile(mnt() / "refused.txt"), "still here");
    restartHost();
    EXPECT_EQ(host->pendingWriteCount(), 1u) << "its record and contents outlive a restart";
    ext->refuse = nullptr;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "refused.txt"), "still here");
}

// Cached contents whose size is not the item's (cut short by a crash, changed behind the host's back)
// are dropped and fetched again, never read.
TEST_F(FuseHostTest, CachedContentsOfAnotherSizeAreNeverServed) {
    test::writeFile(remote() / "doc.txt", "the whole document");
    EXPECT_EQ(test::readFile(mnt() / "doc.txt"), "the whole document");
    EXPECT_EQ(ext->fetches.load(), 1);
    host->stop();
    host.reset();
    int cached = 0;
    for (auto& e : fs::directory_iterator(dir.path() / "data/cache")) {
        if (e.path().extension() != ".data") continue;
        test::writeFile(e.path(), "the whole");
        ++cached;
    }
    ASSERT_EQ(cached, 1);
    startHost();
    EXPECT_EQ(test::readFile(mnt() / "doc.txt"), "the whole document");
    EXPECT_EQ(ext->fetches.load(), 2);
}

TEST_F(FuseHostTest, ANameLongerThanTheLimitIsRefused) {
    std::string longName(256, 'n');
    test::writeFile(remote() / "short.txt", "x");
    EXPECT_EQ(writeWhole(mnt() / longName, "x"), ENAMETOOLONG);
    EXPECT_EQ(::mkdir((mnt() / longName).c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::rename((mnt() / "short.txt").c_str(), (mnt() / longName).c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(writeWhole(mnt() / std::string(255, 'n'), "x"), 0);
    EXPECT_EQ(names(remote()), (std::vector<std::string>{std::string(255, 'n'), "short.txt"}));
    waitFor([&] { return host->pendingWriteCount() == 0; });  // (the release comes after close)
    EXPECT_EQ(host->pendingWriteCount(), 0u);
}

TEST_F(FuseHostTest, AFlushBeforeAnythingWasWrittenSendsNothing) {
    // "echo hello > new.txt": the shell's first close of the created file comes before its write.
    int fd = ::open((mnt() / "hello.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    int out = ::dup(fd);
    ::close(fd);
    EXPECT_EQ(ext->creates.load(), 0);
    ASSERT_EQ(::write(out, "hello\n", 6), 6);
    ::close(out);
    EXPECT_EQ(ext->creates.load(), 1);
    EXPECT_EQ(ext->modifies.load(), 0);
    EXPECT_EQ(test::readFile(remote() / "hello.txt"), "hello\n");
    // An empty file (touch) still lands once its last descriptor is closed.
    ASSERT_EQ(writeWhole(mnt() / "empty.txt", ""), 0);
    waitFor([&] { return fs::exists(remote() / "empty.txt"); });
    EXPECT_TRUE(fs::exists(remote() / "empty.txt"));
    EXPECT_EQ(fs::file_size(remote() / "empty.txt"), 0u);
}

TEST_F(FuseHostTest, OfflineTheLastListingAnswersAndNewFilesAreKept) {
    fs::create_directories(remote() / "sub");
    test::writeFile(remote() / "seen.txt", "seen");
    test::writeFile(remote() / "never-read.txt", "never read");
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"never-read.txt", "seen.txt", "sub"}));
    EXPECT_EQ(test::readFile(mnt() / "seen.txt"), "seen");
    ext->offline = true;
    host->signalEnumerator();  // every listing is stale now, and cannot be read again
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"never-read.txt", "seen.txt", "sub"}));
    EXPECT_EQ(test::readFile(mnt() / "seen.txt"), "seen");  // from the content cache
    struct stat st{};
    EXPECT_EQ(::stat((mnt() / "absent.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::open((mnt() / "never-read.txt").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EHOSTDOWN);
    EXPECT_EQ(::stat((mnt() / "sub/x").c_str(), &st), -1) << "a name in a folder never listed is not known";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::opendir((mnt() / "sub").c_str()), nullptr) << "a folder never listed needs the server";
    EXPECT_EQ(errno, EHOSTDOWN);
    ASSERT_EQ(writeWhole(mnt() / "new.bin", "made offline"), 0);
    ASSERT_EQ(::mkdir((mnt() / "newdir").c_str(), 0755), -1) << "a folder is made on the server or not at all";
    EXPECT_EQ(errno, EHOSTDOWN);
    EXPECT_EQ(test::readFile(mnt() / "new.bin"), "made offline");
    EXPECT_EQ(host->pendingWriteCount(), 1u);
    ext->offline = false;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "new.bin"), "made offline");
}

TEST_F(FuseHostTest, TheLastCloseIsWhatLandsAfterTheServerCameBack) {
    // 1 MiB sent by the close of a duplicate, the server away, 4 MiB more, the last close.
    std::string first(1 << 20, 'a'), more(4 << 20, 'b');
    int fd = ::open((mnt() / "grow.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ::close(::dup(fd));
    EXPECT_EQ(fs::file_size(remote() / "grow.bin"), first.size());
    ext->offline = true;
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(host->pendingWriteCount(), 1u);
    std::this_thread::sleep_for(milliseconds(300));
    ext->offline = false;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "grow.bin"), first + more);
    EXPECT_EQ(names(remote()), std::vector<std::string>{"grow.bin"}) << "no conflict copy";
}

TEST_F(FuseHostTest, AServerThatStopsAnsweringFreesTheCallerWithinTheDeadline) {
    host->stop();
    host.reset();
    requestTimeout = milliseconds(400);
    startHost();
    test::writeFile(remote() / "a.txt", "a");
    EXPECT_EQ(names(mnt()), std::vector<std::string>{"a.txt"});
    ext->hung = true;
    EXPECT_EQ(::mkdir((mnt() / "d").c_str(), 0755), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(::unlink((mnt() / "a.txt").c_str()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(writeWhole(mnt() / "kept.txt", "kept"), 0);  // kept, not lost
    EXPECT_EQ(host->pendingWriteCount(), 1u);
    ext->hung = false;
    host->retryPendingNow();
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "kept.txt"), "kept");
    EXPECT_EQ(test::readFile(remote() / "a.txt"), "a") << "a failed deletion is not done later";
}

// The local data on a small file system of its own that fills up.
TEST_F(FuseHostTest, AFullDiskIsReportedAsSuchAndNeverEndsTheHost) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    host->stop();
    host.reset();
    fs::create_directories(dir.path() / "data");
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m tmpfs '" + (dir.path() / "data").string() + "'").c_str()), 0);
    struct Unmount {
        fs::path p;
        ~Unmount() { (void)!std::system(("umount -l '" + p.string() + "'").c_str()); }
    } unmount{dir.path() / "data"};
    diskReserve = 0;  // the file system itself runs full here
    startHost();
    std::string big(3 << 20, 'x');
    test::writeFile(remote() / "remote-big.bin", big);
    EXPECT_EQ(writeWhole(mnt() / "big.bin", big), ENOSPC);
    EXPECT_EQ(::open((mnt() / "remote-big.bin").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOSPC);
    // A fetch that cannot fit is refused before it downloads anything, so the room left stays for
    // writes. The disk stays nearly full: the host still serves, and starts again.
    EXPECT_EQ(ext->fetches.load(), 0);
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"big.bin", "remote-big.bin"}));
    restartHost();
    EXPECT_TRUE(fs::exists(mnt() / "remote-big.bin"));
    for (auto& f : filesBelow(dir.path() / "data")) {
        EXPECT_EQ(f.find(".incoming"), std::string::npos) << f;
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
    // What the program left of its cut-short copy goes, and there is room again.
    fs::remove(mnt() / "big.bin");
    EXPECT_EQ(writeWhole(mnt() / "small.txt", "small"), 0);
    EXPECT_EQ(test::readFile(remote() / "small.txt"), "small");
    host->stop();
    host.reset();
}

TEST_F(FuseHostTest, AnEarlierSendThatLandedUnheardIsNoConflict) {
    // The server took the write, but its answer was lost: the retry meets our own contents there.
    ext->answersToLose = 1;
    ASSERT_EQ(writeWhole(mnt() / "new.txt", "first"), 0);
    waitFor([&] { return host->pendingWriteCount() == 0; });
    ext->answersToLose = 1;
    ASSERT_EQ(writeWhole(mnt() / "new.txt", "second"), 0);
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(host->pendingWriteCount(), 0u);
    EXPECT_EQ(names(remote()), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(test::readFile(remote() / "new.txt"), "second");
    EXPECT_EQ(test::readFile(mnt() / "new.txt"), "second");
}

TEST_F(FuseHostTest, ADeletionAfterASendThatLandedUnheardGoesAhead) {
    test::writeFile(remote() / "f.txt", "old");
    EXPECT_EQ(test::readFile(mnt() / "f.txt"), "old");
    ext->answersToLose = 1;
    test::writeFile(mnt() / "f.txt", "new, longer contents");  // on the server; its answer lost
    EXPECT_EQ(test::readFile(remote() / "f.txt"), "new, longer contents");
    EXPECT_EQ(::unlink((mnt() / "f.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(remote() / "f.txt"));
    EXPECT_EQ(host->pendingWriteCount(), 0u);
}

TEST_F(FuseHostTest, TheContentCacheStaysWithinItsLimitLeastRecentlyUsedFirst) {
    constexpr std::int64_t MiB = 1 << 20;
    restartHostWith([&] { cacheLimit = 3 * MiB + 4096; });
    auto cache = dir.path() / "data/cache";
    std::map<std::string, std::string> files;
    for (const char* n : {"a.bin", "b.bin", "c.bin", "d.bin"}) files[n] = std::string(MiB, n[0]);
    files["big.bin"] = std::string(5 * MiB, 'B');  // larger than the whole cache
    for (auto& [name, data] : files) test::writeFile(remote() / name, data);
    auto readBack = [&](const std::string& name) {
        EXPECT_EQ(test::readFile(mnt() / name), files[name]) << name;
        // The kernel releases the file after close() has returned; the trim follows the release.
        waitFor([&] { return bytesBelow(cache) <= *cacheLimit; });
        EXPECT_LE(bytesBelow(cache), *cacheLimit) << "after reading " << name;
    };
    for (const char* n : {"a.bin", "b.bin", "c.bin"}) readBack(n);
    EXPECT_EQ(ext->fetches.load(), 3);
    readBack("a.bin");  // from the cache, and now the most recently used
    EXPECT_EQ(ext->fetches.load(), 3);
    readBack("d.bin");  // b.bin, the least recently used, makes room
    EXPECT_EQ(ext->fetches.load(), 4);
    readBack("a.bin");
    readBack("c.bin");
    EXPECT_EQ(ext->fetches.load(), 4);
    readBack("b.bin");
    EXPECT_EQ(ext->fetches.load(), 5);

    // A file open now is never taken from under its reader, even one larger than the limit; once it is
    // closed the cache comes back within its limit.
    int fd = ::open((mnt() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(test::readFile(mnt() / "d.bin"), files["d.bin"]);
    EXPECT_EQ(test::readFile(mnt() / "a.bin"), files["a.bin"]);
    std::string got(files["big.bin"].size(), '\0');
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, files["big.bin"]);
    ::close(fd);
    waitFor([&] { return bytesBelow(cache) <= *cacheLimit; });
    EXPECT_LE(bytesBelow(cache), *cacheLimit);
    EXPECT_LE(host->cachedBytes(), *cacheLimit);
    readBack("big.bin");

    // A write not sent yet lives apart from the cache and is never dropped to make room.
    // The server fails its creation for now (it is tried again) while reads go on.
    ext->refuse = [](const std::string& op, const fs::path&) { return op == "create" ? EIO : 0; };
    std::string unsent(2 * MiB, 'u');
    ASSERT_EQ(writeWhole(mnt() / "unsent.bin", unsent), 0);
    for (const char* n : {"a.bin", "b.bin", "c.bin", "d.bin"}) readBack(n);
    EXPECT_EQ(host->pendingWriteCount(), 1u);
    EXPECT_EQ(test::readFile(mnt() / "unsent.bin"), unsent);
    ext->refuse = nullptr;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "unsent.bin"), unsent);
    EXPECT_LE(bytesBelow(cache), *cacheLimit);

    // The cache's contents and their limit hold across a restart.
    restartHostWith([&] { cacheLimit = MiB + 4096; });
    EXPECT_LE(bytesBelow(cache), *cacheLimit);
    readBack("c.bin");
}

TEST_F(FuseHostTest, AFetchThatWouldCutIntoTheDiskReserveIsRefusedAndWritesGoOn) {
    test::writeFile(remote() / "a.txt", "a");
    restartHostWith([&] { diskReserve = std::int64_t(1) << 60; });
    EXPECT_EQ(::open((mnt() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(writeWhole(mnt() / "b.txt", "b"), 0);
    EXPECT_EQ(test::readFile(remote() / "b.txt"), "b");
}

TEST_F(FuseHostTest, FsyncSendsTheOpenFileAndReportsWhatTheServerDidNotTake) {
    int fd = ::open((mnt() / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto append = [&](const std::string& text) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    append("one\n");
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(test::readFile(remote() / "log.txt"), "one\n") << "on the server while still open";
    append("two\n");
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(test::readFile(remote() / "log.txt"), "one\n") << "an open file is sent at fsync or close only";
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(test::readFile(remote() / "log.txt"), "one\ntwo\n");
    // The server away: fsync says so; the write is kept and the close sends it once it is back.
    ext->offline = true;
    append("three\n");
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(test::readFile(remote() / "log.txt"), "one\ntwo\n");
    ext->offline = false;
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(test::readFile(remote() / "log.txt"), "one\ntwo\nthree\n");
    waitFor([&] { return host->pendingWriteCount() == 0; });  // the release follows the close
    EXPECT_EQ(host->pendingWriteCount(), 0u);
    EXPECT_EQ(names(remote()), std::vector<std::string>{"log.txt"});
}

// A time a program sets goes to the server: by itself for a file already there (its cached contents
// stay valid), with the send for a file written and not sent yet; a write after it makes the time
// that of the write again, as on a local disk.
TEST_F(FuseHostTest, TimesProgramsSetReachTheServer) {
    auto mtimeOf = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mtim;
    };
    const struct timespec set{1580702706, 250000000};
    auto same = [&](const struct timespec& t) { return t.tv_sec == set.tv_sec && t.tv_nsec == set.tv_nsec; };
    const struct timespec times[2] = {{0, UTIME_OMIT}, set};

    test::writeFile(remote() / "there.txt", "there");
    EXPECT_EQ(test::readFile(mnt() / "there.txt"), "there");
    ASSERT_EQ(::utimensat(AT_FDCWD, (mnt() / "there.txt").c_str(), times, 0), 0);
    EXPECT_TRUE(same(mtimeOf(remote() / "there.txt")));
    EXPECT_TRUE(same(mtimeOf(mnt() / "there.txt")));
    EXPECT_EQ(test::readFile(mnt() / "there.txt"), "there");
    EXPECT_EQ(ext->fetches.load(), 1) << "the time alone made the cached contents stale";

    int fd = ::open((mnt() / "new.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ASSERT_EQ(::futimens(fd, times), 0);
    EXPECT_TRUE(same(mtimeOf(mnt() / "new.txt")));
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(test::readFile(remote() / "new.txt"), "new");
    EXPECT_TRUE(same(mtimeOf(remote() / "new.txt")));

    fd = ::open((mnt() / "later.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::futimens(fd, times), 0);
    ASSERT_EQ(::write(fd, "later", 5), 5);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(test::readFile(remote() / "later.txt"), "later");
    EXPECT_GT(mtimeOf(remote() / "later.txt").tv_sec, set.tv_sec);
}

TEST_F(FuseHostTest, RefusalsReachProgramsAsTheirErrnoAndAFolderMoveTheServerCannotMakeIsCopied) {
    fs::create_directories(remote() / "d1/sub");
    test::writeFile(remote() / "d1/a.txt", "a");
    test::writeFile(remote() / "d1/sub/b.txt", "b");
    test::writeFile(remote() / "f.txt", "f");
    struct Case {
        const char* op;   // the server's operation refused
        int refusal;      // the cause it names
        std::function<int()> call;
        int expected;     // errno the program sees
    };
    auto rc = [](int r) { return r == 0 ? 0 : errno; };
    const std::vector<Case> cases = {
        {"move", EACCES, [&] { return rc(::rename((mnt() / "f.txt").c_str(), (mnt() / "g.txt").c_str())); }, EACCES},
        {"delete", EACCES, [&] { return rc(::unlink((mnt() / "f.txt").c_str())); }, EACCES},
        {"create", EROFS, [&] { return rc(::mkdir((mnt() / "new").c_str(), 0755)); }, EROFS},
        {"create", ENOSPC, [&] { return rc(::mkdir((mnt() / "new").c_str(), 0755)); }, ENOSPC},
        {"move", ENOTSUP, [&] { return rc(::rename((mnt() / "d1").c_str(), (mnt() / "d2").c_str())); }, EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::strerror(c.refusal));
        std::string op = c.op;
        int refusal = c.refusal;
        ext->refuse = [op, refusal](const std::string& o, const fs::path&) { return o == op ? refusal : 0; };
        EXPECT_EQ(c.call(), c.expected);
        ext->refuse = nullptr;
    }
    EXPECT_EQ(names(remote()), (std::vector<std::string>{"d1", "f.txt"}));
    // mv copies and deletes by itself when the server cannot move a folder.
    ext->refuse = [](const std::string& o, const fs::path& p) {
        return o == "move" && fs::is_directory(p) ? ENOTSUP : 0;
    };
    ASSERT_EQ(std::system(("mv '" + (mnt() / "d1").string() + "' '" + (mnt() / "d2").string() + "'").c_str()), 0);
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(names(remote()), (std::vector<std::string>{"d2", "f.txt"}));
    EXPECT_EQ(filesBelow(remote() / "d2"), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_EQ(test::readFile(remote() / "d2/sub/b.txt"), "b");
}

namespace {
// Bytes that differ from one place to the next, so a piece read from the wrong offset shows.
std::string patterned(std::size_t size, char seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 131 + i / 4096) % 251);
    return out;
}
std::string preadAt(int fd, std::size_t count, off_t at, int* err = nullptr) {
    std::string got(count, '\0');
    auto n = ::pread(fd, got.data(), count, at);
    if (err) *err = n < 0 ? errno : 0;
    got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return got;
}
}  // namespace

// The fetch hands over its first megabyte and then holds until the test releases it: every read
// answered before the release was answered from a download still under way.
TEST_F(FuseHostTest, AFirstReadIsAnsweredWhileTheRestIsStillOnItsWayAndReadersShareOneFetch) {
    constexpr std::size_t MiB = 1 << 20;
    const auto data = patterned(3 * MiB + 1234);
    test::writeFile(remote() / "big.bin", data);
    ext->holdAt = MiB;
    int first = ::open((mnt() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(preadAt(first, 4096, 0) == data.substr(0, 4096));
    int second = ::open((mnt() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(preadAt(second, 65536, 512 * 1024) == data.substr(512 * 1024, 65536));
    // A read past what arrived waits for it.
    auto later = std::async(std::launch::async, [&] { return preadAt(second, 65536, 2 * MiB); });
    waitFor([&] { return ext->heldNow() == 1; });
    EXPECT_EQ(ext->heldNow(), 1);
    EXPECT_EQ(ext->fetches.load(), 1);
    EXPECT_EQ(host->cachedBytes(), 0) << "nothing counts as cached before the whole file is there";
    ext->releaseHeld();
    EXPECT_TRUE(later.get() == data.substr(2 * MiB, 65536));
    EXPECT_TRUE(preadAt(first, data.size(), 0) == data);
    ::close(first);
    ::close(second);
    // The whole file is the cached contents of its version: read again, nothing is fetched.
    waitFor([&] { return host->cachedBytes() == static_cast<std::int64_t>(data.size()); });
    EXPECT_EQ(host->cachedBytes(), static_cast<std::int64_t>(data.size()));
    std::this_thread::sleep_for(milliseconds(300));  // past the listing's lifetime: the version is checked
    EXPECT_TRUE(test::readFile(mnt() / "big.bin") == data);
    EXPECT_EQ(ext->fetches.load(), 1);
}

TEST_F(FuseHostTest, AFetchThatEndsHalfWayFailsItsReadsAndTheNextOpenFetchesAgain) {
    constexpr std::size_t MiB = 1 << 20;
    const auto data = patterned(2 * MiB);
    test::writeFile(remote() / "f.bin", data);
    restartHostWith([&] { requestTimeout = milliseconds(500); });
    struct Case {
        const char* what;
        int failure;  // what the fetch fails with at its hold; 0: it stops sending
        int expected;
    };
    const std::vector<Case> cases = {{"connection dropped", ECONNRESET, ECONNRESET}, {"server stalls", 0, ETIMEDOUT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a file this mount has not seen yet.
        restartHostWith([&] { fs::remove_all(dir.path() / "data/cache"); });
        ext->holdAt = MiB;
        ext->failAtHold = c.failure;
        const int fetchesBefore = ext->fetches.load();
        int fd = ::open((mnt() / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(preadAt(fd, 4096, 0) == data.substr(0, 4096));
        auto past = std::async(std::launch::async, [&] {
            int err = 0;
            preadAt(fd, 4096, static_cast<off_t>(MiB + 4096), &err);
            return err;
        });
        if (c.failure) {
            waitFor([&] { return ext->heldNow() == 1; });
            ext->releaseHeld();
        }
        EXPECT_EQ(past.get(), c.expected);
        ::close(fd);
        EXPECT_EQ(host->cachedBytes(), 0);
        EXPECT_EQ(filesBelow(dir.path() / "data/cache"), std::vector<std::string>{}) << "no partial file is left";
        // The next open fetches the file again, whole this time.
        ext->holdAt = -1;
        ext->failAtHold = 0;
        ext->releaseHeld();  // the stalled fetch ends late; its bytes are nobody's
        EXPECT_TRUE(test::readFile(mnt() / "f.bin") == data);
        EXPECT_EQ(ext->fetches.load(), fetchesBefore + 2);
    }
}

// A write opened while the file still arrives starts from the whole file, never from part of it.
TEST_F(FuseHostTest, AWriteToAFileStillArrivingStartsFromTheWholeFile) {
    constexpr std::size_t MiB = 1 << 20;
    const auto data = patterned(2 * MiB);
    test::writeFile(remote() / "f.bin", data);
    ext->holdAt = MiB;
    int reader = ::open((mnt() / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(preadAt(reader, 4096, 0) == data.substr(0, 4096));
    auto write = std::async(std::launch::async, [&] {
        int fd = ::open((mnt() / "f.bin").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int err = ::pwrite(fd, "NEW", 3, 0) == 3 ? 0 : errno;
        if (::close(fd) != 0 && !err) err = errno;
        return err;
    });
    waitFor([&] { return ext->heldNow() == 1; });
    ext->releaseHeld();
    EXPECT_EQ(write.get(), 0);
    ::close(reader);
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_TRUE(test::readFile(remote() / "f.bin") == "NEW" + data.substr(3));
    EXPECT_EQ(ext->fetches.load(), 1);
}

// An extension that can only hand over whole files is followed the same way.
TEST_F(FuseHostTest, AWholeFileFetchEndsAsTheSameCachedContents) {
    ext->streamsFetches = false;
    const auto data = patterned(1 << 20);
    test::writeFile(remote() / "f.bin", data);
    EXPECT_TRUE(test::readFile(mnt() / "f.bin") == data);
    waitFor([&] { return host->cachedBytes() == static_cast<std::int64_t>(data.size()); });
    EXPECT_EQ(host->cachedBytes(), static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(test::readFile(mnt() / "f.bin") == data);
    EXPECT_EQ(ext->fetches.load(), 1);
}

namespace {


// A program writing a file through one descriptor, piece by piece, as cp or dd does.
class Writer {
public:
    Writer(const fs::path& p, int flags) : fd_(::open(p.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644)) {}
    ~Writer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool opened() const { return fd_ >= 0; }
    bool write(const std::string& bytes, off_t at) { return test::writeInPieces(fd_, bytes, at, 256 << 10); }
    int close() {
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

}  // namespace

TEST_F(FuseHostTest, AFileWrittenInOrderIsUploadedWhileItIsWritten) {
    test::writeFile(remote() / "existing.bin", "old contents");
    const auto contents = patterned(3 << 20, 'a');
    struct Case {
        const char* name;
        int flags;
    };
    for (const Case& c : {Case{"new.bin", O_CREAT | O_EXCL}, Case{"existing.bin", O_TRUNC}}) {
        SCOPED_TRACE(c.name);
        ext->streamedBeforeEnd = 0;
        Writer w(mnt() / c.name, c.flags);
        ASSERT_TRUE(w.opened());
        ASSERT_TRUE(w.write(contents.substr(0, 2 << 20), 0));
        // The upload has begun while the file is still open and growing.
        waitFor([&] { return ext->streamedBeforeEnd.load() > 0; });
        EXPECT_GT(ext->streamedBeforeEnd.load(), 0);
        ASSERT_TRUE(w.write(contents.substr(2 << 20), 2 << 20));
        EXPECT_EQ(w.close(), 0);
        EXPECT_TRUE(test::readFile(remote() / c.name) == contents);
        EXPECT_EQ(host->pendingWriteCount(), 0u);
        EXPECT_TRUE(test::readFile(mnt() / c.name) == contents);
    }
    EXPECT_EQ(ext->streams.load(), 2);
    EXPECT_EQ(names(remote()), (std::vector<std::string>{"existing.bin", "new.bin"}));
    EXPECT_TRUE(fs::is_empty(remote().parent_path() / "streams")) << "an upload left a piece behind";
}

TEST_F(FuseHostTest, AWriteOutOfOrderOrAFailedUploadSendsTheWholeFileAtItsClose) {
    const auto first = patterned(2 << 20, 'a');
    const auto final = patterned(2 << 20, 'q');
    struct Case {
        const char* name;
        std::function<void(Writer&)> meanwhile;  // while the upload follows the writes
        std::int64_t failAfter;                  // the upload fails past these bytes (negative: never)
        bool offline;                            // and the server is gone until after the close
    };
    const std::vector<Case> cases = {
        {"rewritten", [&](Writer& w) { ASSERT_TRUE(w.write(final, 0)); }, -1, false},
        {"cut",
         [&](Writer& w) {
             ASSERT_EQ(::truncate((mnt() / "cut").c_str(), 0), 0);
             ASSERT_TRUE(w.write(final, 0));
         },
         -1, false},
        {"failed", [&](Writer& w) { ASSERT_TRUE(w.write(final, 0)); }, 1 << 20, false},
        {"offline", [&](Writer& w) { ASSERT_TRUE(w.write(final, 0)); }, 1 << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ext->failStreamsAfter = c.failAfter;
        const int streamsBefore = ext->streams.load();
        Writer w(mnt() / c.name, O_CREAT | O_TRUNC);
        ASSERT_TRUE(w.opened());
        ASSERT_TRUE(w.write(first, 0));
        waitFor([&] { return ext->streams.load() > streamsBefore; });
        EXPECT_EQ(ext->streams.load(), streamsBefore + 1);
        ext->offline = c.offline;
        c.meanwhile(w);
        EXPECT_EQ(w.close(), 0);
        if (c.offline) {
            EXPECT_FALSE(fs::exists(remote() / c.name)) << "a piece of the file became the server's";
            EXPECT_EQ(host->pendingWriteCount(), 1u);
            ext->offline = false;
            host->retryPendingNow();
            waitFor([&] { return host->pendingWriteCount() == 0; });
        }
        EXPECT_TRUE(test::readFile(remote() / c.name) == final);
        EXPECT_EQ(host->pendingWriteCount(), 0u);
    }
    ext->failStreamsAfter = -1;
    EXPECT_EQ(names(remote()), (std::vector<std::string>{"cut", "failed", "offline", "rewritten"}));
    EXPECT_TRUE(fs::is_empty(remote().parent_path() / "streams"));
}

// A write kept while the server is away is tried again after a pause that grows with the time since its
// first failure (however many flushes failed meanwhile), never more than 30 s, and at once when a call
// reaches the server again. The schedule's clock is the test's.
TEST_F(FuseHostTest, KeptWritesAreTriedByTheTimeSinceTheirFirstFailureAndAtOnceWhenTheServerAnswers) {
    restartHostWith([&] {
        manualClock = true;
        retryInitial = fp::FuseHostOptions{}.retryInitial;
        retryMax = fp::FuseHostOptions{}.retryMax;
    });
    EXPECT_EQ(names(mnt()), std::vector<std::string>{});
    auto tries = std::make_shared<std::atomic<int>>(0);
    ext->beforeWrite = [tries] { ++*tries; };
    ext->offline = true;
    // Many failed flushes in a row (each close of a duplicate sends), then the last close.
    int fd = ::open((mnt() / "flushed.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(::dup(fd));
    }
    ASSERT_EQ(::close(fd), 0);
    const int tried = tries->load();
    EXPECT_GE(tried, 10);
    ext->offline = false;
    advance(seconds(1));
    std::this_thread::sleep_for(milliseconds(600));  // a few rounds of the retry loop
    EXPECT_EQ(tries->load(), tried) << "tried before its pause was over";
    advance(seconds(2));
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "flushed.txt"), "xxxxxxxxxx");

    // Ten minutes away: a try at least every 30 s.
    ext->offline = true;
    ASSERT_EQ(writeWhole(mnt() / "long.txt", "long"), 0);
    for (int step = 0; step < 20; ++step) {
        const int before = tries->load();
        advance(seconds(30));
        waitFor([&] { return tries->load() > before; });
        ASSERT_GT(tries->load(), before) << "no try within 30 s, " << step * 30 << " s after the first failure";
    }
    // The server answers a listing: the kept write is sent at once, its pause not over.
    ext->offline = false;
    host->signalEnumerator();
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"flushed.txt", "long.txt"}));
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "long.txt"), "long");
    EXPECT_EQ(told->all(), std::vector<std::string>{}) << "a server away is no failure to tell of";
}

// A send the server keeps failing (it answers, with a failure) is kept and tried again; at its third
// failure the user is told once, with the file and the server's answer.
TEST_F(FuseHostTest, ASendTheServerKeepsFailingIsKeptAndToldOfOnce) {
    restartHostWith([&] { manualClock = true; });
    ext->refuse = [](const std::string& op, const fs::path&) { return op == "create" ? EIO : 0; };
    ASSERT_EQ(writeWhole(mnt() / "failing.txt", "kept"), 0);
    for (int failures = 2; failures <= 5; ++failures) {
        const int before = ext->creates.load();
        advance(retryMax);
        waitFor([&] { return ext->creates.load() > before; });
        if (failures < 3) {
            EXPECT_EQ(told->all(), std::vector<std::string>{});
        }
    }
    auto said = told->all();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("failing.txt"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("the test server refuses to create"), std::string::npos) << said[0];
    EXPECT_EQ(host->pendingWriteCount(), 1u);
    EXPECT_EQ(test::readFile(mnt() / "failing.txt"), "kept");
    ext->refuse = nullptr;
    advance(retryMax);
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "failing.txt"), "kept");
    EXPECT_EQ(told->all().size(), 1u);
}

// The local version kept beside a changed file takes the first free conflict-copy name of the
// resolver's series, and is told of.
TEST_F(FuseHostTest, AConflictCopyTakesTheFirstFreeNameAndIsToldOf) {
    const Date at = system_clock::from_time_t(1709647629);  // 2024-03-05 14:07:09 UTC
    restartHostWith([&] {
        conflictName = [at](const std::string& n, const std::function<bool(const std::string&)>& taken) {
            return ConflictResolver::freeConflictName(n, at, taken);
        };
    });
    const std::string first = ConflictResolver::conflictURL("doc.txt", at).string();
    test::writeFile(remote() / "doc.txt", "base");
    EXPECT_EQ(test::readFile(mnt() / "doc.txt"), "base");
    ext->offline = true;
    test::writeFile(mnt() / "doc.txt", "local edit");
    test::writeFile(remote() / "doc.txt", "remote edit, longer");
    test::writeFile(remote() / first, "an earlier copy");
    test::writeFile(remote() / ConflictResolver::candidateName(first, 2), "another");
    ext->offline = false;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "doc.txt"), "remote edit, longer");
    EXPECT_EQ(test::readFile(remote() / ConflictResolver::candidateName(first, 3)), "local edit");
    EXPECT_EQ(test::readFile(remote() / first), "an earlier copy");
    EXPECT_EQ(told->all(), std::vector<std::string>{"conflict: doc.txt"});
}

// Right after mounting the root is listed by itself; with the server away, a name in a folder whose
// listing is not known is absent, so a program can create it; sent when the server is back, it lands
// beside a file of that name made meanwhile.
TEST_F(FuseHostTest, ANewFileCanBeWrittenWhileTheServerIsAwayRightAfterMounting) {
    fs::create_directories(remote() / "sub");
    restartHost();
    EXPECT_TRUE(rootListedByItself) << "the root was not listed when the mount came up";
    ext->offline = true;
    struct stat st{};
    EXPECT_EQ(::stat((mnt() / "sub/new.bin").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(writeWhole(mnt() / "sub/new.bin", "ours"), 0);
    EXPECT_EQ(test::readFile(mnt() / "sub/new.bin"), "ours");
    test::writeFile(remote() / "sub/new.bin", "theirs");
    ext->offline = false;
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(test::readFile(remote() / "sub/new.bin"), "theirs");
    EXPECT_EQ(test::readFile(remote() / "sub/new.bin (Conflict copy)"), "ours");
    EXPECT_EQ(told->all(), std::vector<std::string>{"conflict: new.bin"});
}

// A look-up of one name asks the server for that name alone: the folder is listed only when a program
// lists it, what the server said (also "no such file") answers for a listing period, and a name
// removed on the server is gone at the next look-up after it. A server that cannot look up one name
// exactly has its folders listed instead.
TEST_F(FuseHostTest, ALookUpAsksTheServerForThatNameAndListsNothing) {
    for (bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "one name asked" : "names found in listings");
        const std::string sub = byName ? "named" : "listed";
        fs::create_directories(remote() / sub);
        test::writeFile(remote() / sub / "a.txt", "alpha");
        test::writeFile(remote() / sub / "b.txt", "bravo!");
        restartHostWith([&] {
            listingTTL = minutes(10);  // no listing period ends during the test, however slow
            ext->looksUpNames = byName;
        });
        const int pages = ext->listings.load(), asked = ext->namedLookups.load();
        struct stat st{};
        ASSERT_EQ(::stat((mnt() / sub / "a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 5);
        EXPECT_EQ(::stat((mnt() / sub / "none.txt").c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(test::readFile(mnt() / sub / "a.txt"), "alpha");
        if (byName) {
            EXPECT_EQ(ext->listings.load(), pages) << "a look-up listed the folder";
            EXPECT_EQ(ext->namedLookups.load(), asked + 2);
        } else {
            EXPECT_GT(ext->listings.load(), pages);
            EXPECT_EQ(ext->namedLookups.load(), asked);
        }
        const int named = ext->namedLookups.load();
        EXPECT_EQ(::stat((mnt() / sub / "none.txt").c_str(), &st), -1);
        EXPECT_EQ(ext->namedLookups.load(), named) << "an absent name was asked again within the listing period";
        EXPECT_EQ(names(mnt() / sub), (std::vector<std::string>{"a.txt", "b.txt"}));
        EXPECT_GT(ext->listings.load(), pages);
    }
    restartHostWith([&] {
        listingTTL = milliseconds(200);
        ext->looksUpNames = true;
    });
    struct stat st{};
    ASSERT_EQ(::stat((mnt() / "named/b.txt").c_str(), &st), 0);
    fs::remove(remote() / "named/b.txt");
    const int pages = ext->listings.load();
    waitFor([&] { return ::stat((mnt() / "named/b.txt").c_str(), &st) != 0; });
    EXPECT_EQ(::stat((mnt() / "named/b.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ext->listings.load(), pages);
}

// A listing hands the kernel every entry with its attributes: ls -l of a folder makes no look-up or
// attribute request per entry, and shows every file's size.
TEST_F(FuseHostTest, ALongListingNeedsNoRequestPerEntry) {
    fs::create_directories(remote() / "many");
    for (int i = 0; i < 300; ++i)
        test::writeFile(remote() / "many" / ("f" + std::to_string(1000 + i)), std::string(i, 'x'));
    restartHostWith([&] { listingTTL = minutes(10); });  // the kernel keeps the entries throughout
    ASSERT_TRUE(fs::is_directory(mnt() / "many"));
    const auto before = host->itemRequestCount();
    const int asked = ext->namedLookups.load() + ext->itemLookups.load();
    FILE* ls = ::popen(("ls -l '" + (mnt() / "many").string() + "'").c_str(), "r");
    ASSERT_NE(ls, nullptr);
    std::map<std::string, long> sizes;
    char line[512];
    while (std::fgets(line, sizeof line, ls)) {
        char mode[16], user[64], group[64], name[64];
        long links = 0, size = 0;
        if (std::sscanf(line, "%15s %ld %63s %63s %ld %*s %*s %*s %63s", mode, &links, user, group, &size, name) == 6) {
            sizes[name] = size;
        }
    }
    EXPECT_EQ(::pclose(ls), 0);
    ASSERT_EQ(sizes.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(sizes["f" + std::to_string(1000 + i)], i);
    EXPECT_EQ(host->itemRequestCount(), before) << "the kernel asked for entries one by one";
    EXPECT_EQ(ext->namedLookups.load() + ext->itemLookups.load(), asked);
}

// fsync of a file still arriving waits until it is whole.
TEST_F(FuseHostTest, FsyncOfAFileStillArrivingWaitsForIt) {
    const std::string data(3 << 20, 'd');
    test::writeFile(remote() / "big.bin", data);
    ext->holdAt = 1 << 20;
    int fd = ::open((mnt() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto synced = std::async(std::launch::async, [&] { return ::fsync(fd) == 0 ? 0 : errno; });
    waitFor([&] { return ext->heldNow() == 1; });
    EXPECT_EQ(synced.wait_for(milliseconds(200)), std::future_status::timeout) << "fsync did not wait";
    ext->releaseHeld();
    EXPECT_EQ(synced.get(), 0);
    waitFor([&] { return host->cachedBytes() == static_cast<std::int64_t>(data.size()); });
    EXPECT_EQ(host->cachedBytes(), static_cast<std::int64_t>(data.size()));
    ::close(fd);
}

// ---- a server that answers without end, and many programs at once ---------------------------------

TEST_F(FuseHostTest, AListingThatGoesRoundInCirclesFailsInsteadOfRunningOn) {
    // A folder never listed before: the root's start-up listing would stand in for a failed one.
    fs::create_directories(remote() / "sub");
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) test::writeFile(remote() / "sub" / n, "x");
    ASSERT_TRUE(fs::is_directory(mnt() / "sub"));
    // 1: every page offers the same next page; 2: the same names again, each time with a new page.
    for (int round : {1, 2}) {
        SCOPED_TRACE(round);
        ext->listingsGoRound = round;
        const int before = ext->listings.load();
        std::error_code ec;
        fs::directory_iterator it(mnt() / "sub", ec);
        EXPECT_EQ(ec.value(), EIO);
        EXPECT_LE(ext->listings.load() - before, 200) << "the host kept asking";
    }
    ext->listingsGoRound = 0;
    EXPECT_EQ(names(mnt() / "sub"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(FuseHostTest, ItemsTheKernelForgotLeaveTheTable) {
    restartHostWith([&] { nodeLimit = 40; });
    std::vector<std::string> all;
    for (int d = 0; d < 10; ++d) {
        fs::create_directories(remote() / ("d" + std::to_string(d)));
        for (int f = 0; f < 10; ++f) {
            auto rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
            test::writeFile(remote() / rel, rel);
            all.push_back(rel);
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(filesBelow(mnt()), all);
    // The root, ten folders and a hundred files were listed: past its limit the host has the kernel
    // drop the folders listed longest ago, and what the kernel forgets leaves the table.
    waitFor([&] { return host->nodeCount() <= 60; });
    EXPECT_LE(host->nodeCount(), 60u);
    // Everything is still there, looked up and listed again.
    EXPECT_EQ(filesBelow(mnt()), all);
    EXPECT_EQ(test::readFile(mnt() / "d3/f7"), "d3/f7");
}

TEST_F(FuseHostTest, ADownloadLongerThanItsItemFailsAndLeavesNothingCached) {
    restartHostWith([&] { listingTTL = seconds(60); });
    test::writeFile(remote() / "small.txt", "twelve bytes");
    EXPECT_EQ(fs::file_size(mnt() / "small.txt"), 12u);
    // A server that sends far more than the file holds: the read fails, nothing stays on disk.
    ext->sendsMore = 8 << 20;
    int fd = ::open((mnt() / "small.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        char buf[64];
        if (::read(fd, buf, sizeof buf) < 0) err = errno;
        ::close(fd);
    }
    EXPECT_EQ(err, EIO);
    waitFor([&] { return bytesBelow(dir.path() / "data" / "cache") == 0; });
    EXPECT_EQ(host->cachedBytes(), 0);
    EXPECT_EQ(bytesBelow(dir.path() / "data" / "cache"), 0);
    // The item changed meanwhile and is larger now: its new size explains the bytes.
    ext->sendsMore = 0;
    const auto larger = patterned(100 << 10, 'L');
    test::writeFile(remote() / "small.txt", larger);
    std::string got;
    fd = ::open((mnt() / "small.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(got, larger.substr(0, got.size()));
    waitFor([&] { return host->cachedBytes() == static_cast<std::int64_t>(larger.size()); });
    EXPECT_EQ(host->cachedBytes(), static_cast<std::int64_t>(larger.size()));
}

namespace {
int threadCount() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}
}  // namespace

TEST_F(FuseHostTest, AThousandFilesWrittenAtOnceStartABoundedNumberOfThreads) {
    restartHostWith([&] { streamAfterBytes = 4096; });
    const int threadsBefore = threadCount();
    const std::string data = patterned(8192, 'm');
    std::vector<int> fds;
    int most = threadsBefore;
    for (int i = 0; i < 1000; ++i) {
        int fd = ::open((mnt() / ("copy-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        fds.push_back(fd);
        most = std::max(most, threadCount());
    }
    for (int fd : fds) EXPECT_EQ(::close(fd), 0);
    EXPECT_LE(most - threadsBefore, 64) << "threads grew with the files written at once";
    waitFor([&] { return host->pendingWriteCount() == 0; });
    EXPECT_EQ(host->pendingWriteCount(), 0u);
    EXPECT_EQ(filesBelow(remote()).size(), 1000u);
    EXPECT_TRUE(test::readFile(remote() / "copy-999") == data);
}

TEST_F(FuseHostTest, ListingsAnswerWhileTransfersAreHeld) {
    // Long enough that a listing stuck behind the held transfers could only be answered by their
    // time-out.
    restartHostWith([&] { requestTimeout = seconds(300); });
    fs::create_directories(remote() / "big");
    fs::create_directories(remote() / "other");
    for (int i = 0; i < 24; ++i) test::writeFile(remote() / "big" / ("f" + std::to_string(i)), patterned(1 << 20, 'b'));
    test::writeFile(remote() / "other" / "x.txt", "x");
    ASSERT_EQ(names(mnt() / "big").size(), 24u);
    ext->holdAt = 0;
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 24; ++i) {
        readers.push_back(std::async(std::launch::async,
                                     [this, i] { return test::readFile(mnt() / "big" / ("f" + std::to_string(i))); }));
    }
    waitFor([&] { return ext->heldNow() >= 16; });
    EXPECT_GE(ext->heldNow(), 16);
    auto listing = std::async(std::launch::async, [this] { return names(mnt() / "other"); });
    const bool answered = listing.wait_for(seconds(30)) == std::future_status::ready;
    ext->holdAt = -1;
    for (auto& r : readers) {
        while (r.wait_for(milliseconds(50)) != std::future_status::ready) ext->releaseHeld();
        EXPECT_EQ(r.get().size(), 1u << 20);
    }
    EXPECT_TRUE(answered) << "ls waited for the held transfers";
    EXPECT_EQ(listing.get(), std::vector<std::string>{"x.txt"});
}

TEST_F(FuseHostTest, ADeletionOrRenameGivenUpOnThatTheServerMadeAfterAllShowsAsDone) {
    // Listings trusted long enough that only the late answers can bring the change.
    restartHostWith([&] {
        requestTimeout = milliseconds(300);
        listingTTL = seconds(60);
    });
    test::writeFile(remote() / "gone.txt", "x");
    test::writeFile(remote() / "old.txt", "y");
    EXPECT_EQ(names(mnt()), (std::vector<std::string>{"gone.txt", "old.txt"}));
    ext->lateAnswersMs = 1500;
    std::error_code ec;
    fs::remove(mnt() / "gone.txt", ec);
    EXPECT_EQ(ec.value(), ETIMEDOUT);
    fs::rename(mnt() / "old.txt", mnt() / "new.txt", ec);
    EXPECT_EQ(ec.value(), ETIMEDOUT);
    ext->lateAnswersMs = 0;
    // The server did both all the same: the folder shows it.
    waitFor([&] { return names(mnt()) == std::vector<std::string>{"new.txt"}; });
    EXPECT_EQ(names(mnt()), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(test::readFile(mnt() / "new.txt"), "y");
    EXPECT_FALSE(fs::exists(mnt() / "gone.txt"));
    EXPECT_EQ(host->pendingWriteCount(), 0u);
}
