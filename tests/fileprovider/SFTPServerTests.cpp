// The extension and the executor against a real OpenSSH server on loopback (fixture "sshd"): every
// request's main path, the hand-over of failed operations and their later execution, checked in
// the server's own folder.

#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"
#include "QuillmereFileProvider/SyncOpExecutorFactory.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "fileprovider/Harness.hpp"

#include <pwd.h>
#include <unistd.h>

using namespace qm;
using namespace qm::test;
using fp::ErrorCode;
namespace fs = std::filesystem;

namespace {

// Serves one folder of the server as the whole remote side: paths gain the folder's components on
// the way in and lose them on the way out. Errors pass unchanged.
class RootedAdapter : public QMProtocolAdapter {
public:
    RootedAdapter(std::shared_ptr<QMProtocolAdapter> inner, QMPath base)
        : inner_(std::move(inner)), base_(std::move(base)) {}
    QMCapabilities capabilities() const override { return inner_->capabilities(); }
    void connect() override { inner_->connect(); }
    void disconnect() noexcept override { inner_->disconnect(); }
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override {
        auto page = inner_->enumerate(in(path), cursor);
        for (auto& m : page.items) m.path = out(m.path);
        return page;
    }
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override {
        return inner_->fetch(in(path), range);
    }
    QMPutResult upload(const QMPath& path, const fs::path& contents, const std::optional<QMVersion>& v) override {
        return inner_->upload(in(path), contents, v);
    }
    std::optional<QMItemMetadata> uploadIfAbsent(const QMPath& path, const fs::path& contents) override {
        auto m = inner_->uploadIfAbsent(in(path), contents);
        if (m) m->path = out(m->path);
        return m;
    }
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& v) override { inner_->deleteItem(in(path), v); }
    void move(const QMPath& from, const QMPath& to) override { inner_->move(in(from), in(to)); }
    void mkdir(const QMPath& path) override { inner_->mkdir(in(path)); }
    QMItemMetadata stat(const QMPath& path) override {
        auto m = inner_->stat(in(path));
        m.path = out(m.path);
        if (path.isRoot()) m.name = "";
        return m;
    }

private:
    QMPath in(const QMPath& p) const {
        QMPath r = base_;
        for (auto& c : p.components) r = r.appending(c);
        return r;
    }
    QMPath out(const QMPath& p) const {
        return QMPath(std::vector<std::string>(p.components.begin() + static_cast<long>(base_.components.size()),
                                               p.components.end()));
    }
    std::shared_ptr<QMProtocolAdapter> inner_;
    QMPath base_;
};

class SFTPServerTest : public FileProviderHarness {
protected:
    void SetUp() override {
        FileProviderHarness::SetUp();
        auto env = serverEnv("sshd");
        dir = fs::path(env["ROOT"]) / ("fp-" + UUID::random().uuidString());
        fs::create_directory(dir);
        const passwd* pw = ::getpwnam("qmtest");
        ASSERT_TRUE(pw);
        ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
        SFTPAdapter::Config config;
        config.host = env["HOST"];
        config.port = std::stoi(env["PORT"]);
        config.username = env["USER"];
        config.authMethod = SFTPAdapter::Config::Password{env["PASSWORD"]};
        const QMPath base = QMPath::fromString(dir.string());
        AdapterCache::shared().setAdapterMaker([this, config, base](auto&&...) {
            ++builds;
            sftp = std::make_shared<FaultyAdapter>(
                std::make_shared<RootedAdapter>(std::make_shared<SFTPAdapter>(config), base));
            return sftp;
        });
    }
    void TearDown() override {
        FileProviderHarness::TearDown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Puts a file on the server as another client would.
    void serverWrite(const std::string& rel, const std::string& contents) {
        writeFile(dir / rel, contents);
        const passwd* pw = ::getpwnam("qmtest");
        (void)::chown((dir / rel).c_str(), pw->pw_uid, pw->pw_gid);
    }
    void serverMkdir(const std::string& rel) {
        fs::create_directory(dir / rel);
        const passwd* pw = ::getpwnam("qmtest");
        (void)::chown((dir / rel).c_str(), pw->pw_uid, pw->pw_gid);
    }

    fs::path dir;
    std::shared_ptr<FaultyAdapter> sftp;
};

}  // namespace

TEST_F(SFTPServerTest, EveryRequestsMainPath) {
    // Create a folder and a file in it.
    auto folder = create(folderTemplate(fp::kRootContainerItemIdentifier, "Projects"));
    ASSERT_TRUE(folder.item) << describe(folder.error);
    EXPECT_TRUE(fs::is_directory(dir / "Projects"));
    auto file = create(fileTemplate(folder.item->itemIdentifier(), "plan.txt"), localFile("first draft"));
    ASSERT_TRUE(file.item) << describe(file.error);
    EXPECT_EQ(readFile(dir / "Projects/plan.txt"), "first draft");
    EXPECT_EQ(file.item->parentItemIdentifier(), folder.item->itemIdentifier());

    // Look it up, list its folder, fetch it.
    auto found = lookup(file.item->itemIdentifier());
    ASSERT_TRUE(found.item) << describe(found.error);
    EXPECT_EQ(found.item->itemVersion(), file.item->itemVersion());
    auto fetched = fetch(file.item->itemIdentifier());
    ASSERT_TRUE(fetched.file) << describe(fetched.error);
    EXPECT_EQ(readFile(*fetched.file), "first draft");
    fs::remove(*fetched.file);

    // New contents against the version the system holds, then a rename into the root.
    auto item = existing("/Projects/plan.txt");
    auto modified = modify(item, file.item->itemVersion(), fp::fieldContents, localFile("second draft, longer"));
    ASSERT_TRUE(modified.item) << describe(modified.error);
    EXPECT_EQ(readFile(dir / "Projects/plan.txt"), "second draft, longer");
    item.name = "final.txt";
    item.parent = fp::kRootContainerItemIdentifier;
    auto renamed = modify(item, modified.item->itemVersion(), fp::fieldFilename | fp::fieldParentItemIdentifier);
    ASSERT_TRUE(renamed.item) << describe(renamed.error);
    EXPECT_EQ(renamed.item->itemIdentifier(), file.item->itemIdentifier());
    EXPECT_EQ(readFile(dir / "final.txt"), "second draft, longer");
    EXPECT_FALSE(fs::exists(dir / "Projects/plan.txt"));

    // Delete the file, then the (now empty) folder.
    EXPECT_FALSE(remove(renamed.item->itemIdentifier(), renamed.item->itemVersion()));
    EXPECT_FALSE(fs::exists(dir / "final.txt"));
    EXPECT_FALSE(remove(folder.item->itemIdentifier(), folder.item->itemVersion()));
    EXPECT_FALSE(fs::exists(dir / "Projects"));
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(SFTPServerTest, RefusalsAndMissingItems) {
    serverWrite("taken.txt", "theirs");
    EXPECT_EQ(codeOf(create(fileTemplate(fp::kRootContainerItemIdentifier, "taken.txt"), localFile("mine")).error),
              ErrorCode::filenameCollision);
    EXPECT_EQ(readFile(dir / "taken.txt"), "theirs");

    serverMkdir("full");
    serverWrite("full/child", "x");
    EXPECT_EQ(codeOf(remove(id("/full"), {})), ErrorCode::directoryNotEmpty);
    EXPECT_TRUE(fs::exists(dir / "full/child"));
    EXPECT_FALSE(remove(id("/full"), {}, fp::deleteRecursive));
    EXPECT_FALSE(fs::exists(dir / "full"));

    // Gone on the server: lookups say so, deletions succeed.
    EXPECT_EQ(codeOf(lookup(id("/never-there")).error), ErrorCode::noSuchItem);
    EXPECT_FALSE(remove(id("/never-there"), {}));

    // Changed on the server since the system saw it.
    auto created = create(fileTemplate(fp::kRootContainerItemIdentifier, "shared.txt"), localFile("v1"));
    ASSERT_TRUE(created.item) << describe(created.error);
    serverWrite("shared.txt", "changed by a colleague");
    auto stale = modify(existing("/shared.txt"), created.item->itemVersion(), fp::fieldContents, localFile("v2"));
    EXPECT_EQ(codeOf(stale.error), ErrorCode::syncAnchorExpired);
    EXPECT_EQ(readFile(dir / "shared.txt"), "changed by a colleague");
    EXPECT_EQ(codeOf(remove(id("/shared.txt"), created.item->itemVersion())), ErrorCode::deletionRejected);
    auto rows = queuedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].opType, "upload");
    EXPECT_EQ(payload(rows[0])["path"], "/shared.txt");
}

// A look-up of one name in a folder is one stat of that path: the item comes with the identifiers a
// listing gives it, and a name the server does not hold is no such item; nothing is listed.
TEST_F(SFTPServerTest, ALookUpOfOneNameStatsThatPath) {
    serverMkdir("docs");
    serverWrite("docs/report.txt", "twelve bytes");
    auto found = lookupNamed(id("/docs"), "report.txt");
    ASSERT_TRUE(found.item) << describe(found.error);
    EXPECT_EQ(found.item->itemIdentifier(), id("/docs/report.txt"));
    EXPECT_EQ(found.item->parentItemIdentifier(), id("/docs"));
    EXPECT_EQ(found.item->filename(), "report.txt");
    EXPECT_EQ(found.item->documentSize(), 12);
    auto folder = lookupNamed(fp::kRootContainerItemIdentifier, "docs");
    ASSERT_TRUE(folder.item) << describe(folder.error);
    EXPECT_EQ(folder.item->itemIdentifier(), id("/docs"));
    EXPECT_EQ(folder.item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_EQ(codeOf(lookupNamed(id("/docs"), "absent.txt").error), ErrorCode::noSuchItem);
    ASSERT_TRUE(sftp);
    EXPECT_EQ(sftp->calls("enumerate"), 0);
}

TEST_F(SFTPServerTest, QueuedDeletionsAndFolderCreationsAreCarriedOutLater) {
    serverWrite("old.txt", "x");
    auto seen = lookup(id("/old.txt"));
    ASSERT_TRUE(seen.item) << describe(seen.error);

    // A folder creation the server refuses, and a deletion whose connection drops under it: both
    // fail, both are queued.
    sftp->failOperation("mkdir", std::make_exception_ptr(QMAdapterError::serverError(0, "connection reset")));
    EXPECT_EQ(codeOf(create(folderTemplate(fp::kRootContainerItemIdentifier, "Later")).error),
              ErrorCode::serverUnreachable);
    sftp->dropConnection();
    EXPECT_EQ(codeOf(remove(id("/old.txt"), seen.item->itemVersion())), ErrorCode::notAuthenticated);
    auto rows = queuedRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].opType, "mkdir");
    EXPECT_EQ(rows[1].opType, "delete");
    EXPECT_TRUE(fs::exists(dir / "old.txt"));
    EXPECT_FALSE(fs::exists(dir / "Later"));

    // The application's drain, with the executor it registers.
    engine->registerOpExecutor(SyncOpExecutorFactory::make(SyncOpExecutorFactory::productionResolver));
    engine->drainOnce(std::chrono::system_clock::now() + std::chrono::seconds(30), *queue);
    EXPECT_FALSE(fs::exists(dir / "old.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "Later"));
    EXPECT_TRUE(queuedRows().empty());
}
