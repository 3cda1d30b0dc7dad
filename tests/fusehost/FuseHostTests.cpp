#include "Platform/FileProvider/FuseHost.hpp"
#include "Platform/FileProvider/FuseUnmount.hpp"
#include "fusehost/LocalFolderExtension.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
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
        o.listingTTL = milliseconds(200);
        o.retryInitial = milliseconds(50);
        o.retryMax = milliseconds(200);
        o.conflictCopyName = [](const std::string& n) { return n + " (Conflict copy)"; };
        host = std::make_unique<fp::FuseHost>(fp::Domain{"com.quillmere.app.fileprovider.domain.T", "T"}, ext, o);
        host->start();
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

    test::TempDir dir;
    std::string mountName = "mnt";
    std::shared_ptr<test::LocalFolderExtension> ext;
    std::unique_ptr<fp::FuseHost> host;
};

}  // namespace

TEST_F(FuseHostTest, ListsThroughPagesAndReadsFromTheCache) {
    fs::create_directories(remote() / "sub");
    for (const char* n : {"a.txt", "b.txt", "c.txt", "sub/inner.txt"}) test::writeFile(remote() / n, std::string("data of ") + n);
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
