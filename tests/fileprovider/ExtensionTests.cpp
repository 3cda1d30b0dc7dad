// The extension's requests played as the system plays them, against an in-memory backend behind a
// fault-injecting wrapper: item lookup, contents fetch, creation, modification and deletion, with the
// hand-over of failed operations to the sync queue.

#include "Platform/Defaults.hpp"
#include "Platform/Log.hpp"
#include "QuillmereCore/BandwidthGate.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"
#include "fileprovider/Harness.hpp"
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "QuillmereFileProvider/KeptModificationTimes.hpp"

#include <future>
#include <thread>

using namespace qm;
using namespace qm::test;
using fp::ErrorCode;

namespace {

// Status 0 stands for a server that gave no HTTP answer. The extension turns it into
// serverUnreachable, or into EIO for a caller that keeps its own retries.
std::exception_ptr serverDown() {
    return std::make_exception_ptr(QMAdapterError::serverError(0, "connection refused"));
}

// Adds nothing of its own. The backend, the fault wrapper, the domain and the queue used below
// come from the harness.
class ExtensionTest : public FileProviderHarness {};

}  // namespace

// ---- item lookup and contents ----------------------------------------------------------------------

TEST_F(ExtensionTest, RootItemNeedsNoServer) {
    // A maker that throws turns any attempt to build an adapter into a failed look-up, so the item
    // answered below was made without one.
    AdapterCache::shared().setAdapterMaker(
        [](auto&&...) -> AdapterCache::AdapterPtr { throw std::runtime_error("no"); });
    auto answer = lookup(fp::kRootContainerItemIdentifier);
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_EQ(answer.item->filename(), "Quillmere");
    EXPECT_EQ(answer.item->itemIdentifier(), fp::kRootContainerItemIdentifier);
}

TEST_F(ExtensionTest, LookupDerivesIdentifiersFromTheRemotePath) {
    remote->putDirectory("/a");
    remote->putFile("/a/b.txt", "hello");
    remote->putFile("/top.txt", "x");
    const std::string fileID = id("/a/b.txt");
    auto answer = lookup(fileID);
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_EQ(answer.item->itemIdentifier(), fileID);
    // Nothing here asked for an identifier for "/a" itself, so it must have been assigned by the
    // time the look-up answered; dereferencing the optional relies on that.
    EXPECT_EQ(answer.item->parentItemIdentifier(),
              *FileProviderIdentityStore::shared().existingIdentifier("/a", domain.identifier));
    EXPECT_EQ(answer.item->documentSize(), 5);
    EXPECT_EQ(answer.item->contentPolicy(), fp::ContentPolicy::downloadLazily);
    // A child of the root carries the system's fixed root identifier as its parent, not one made
    // by the identity store.
    EXPECT_EQ(lookup(id("/top.txt")).item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
}

TEST_F(ExtensionTest, LookupFailures) {
    // Unknown identifiers (and the working set) fail after the adapter has been obtained.
    EXPECT_EQ(codeOf(lookup("NO-SUCH-ID").error), ErrorCode::noSuchItem);
    // One build although the identifier is unknown: the adapter is obtained first and the
    // identifier resolved after it. The 401 case below depends on the same order.
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(codeOf(lookup(fp::kWorkingSetContainerItemIdentifier).error), ErrorCode::noSuchItem);
    // A known identifier whose remote item is gone.
    EXPECT_EQ(codeOf(lookup(id("/gone.txt")).error), ErrorCode::noSuchItem);
    // An adapter that cannot be built: its error, translated, comes first.
    AdapterCache::shared().invalidate(domain.identifier);
    // The adapter built earlier is still cached, so "connect" runs again only because of the
    // invalidation above. The same unknown identifier that gave noSuchItem now gives
    // notAuthenticated, because the connection fails before the identifier is looked at.
    faulty->failOperation("connect", std::make_exception_ptr(QMAdapterError::serverError(401, "refused")));
    EXPECT_EQ(codeOf(lookup("NO-SUCH-ID").error), ErrorCode::notAuthenticated);
    // A domain without a stored mount.
    FileProviderExtension orphan(
        fp::Domain{"com.quillmere.app.fileprovider.domain." + UUID::random().uuidString(), "x"});
    Probe<fp::ItemPtr, std::exception_ptr> probe;
    // The orphan's domain ends in a fresh random UUID, which matches no stored mount. The
    // identifier passed does not matter, since the missing mount is reported first.
    orphan.item("ANY", {}, probe.handler());
    EXPECT_EQ(codeOf(std::get<1>(probe.wait())), ErrorCode::notAuthenticated);
}

TEST_F(ExtensionTest, FetchHandsOverTheServersContents) {
    remote->putFile("/doc.txt", "contents of doc");
    // Both forms: a finished file handed over, and the contents written into a growing file.
    for (bool into : {false, true}) {
        // Names the form in any failure message, since both passes run the same expectations.
        SCOPED_TRACE(into ? "into a growing file" : "whole");
        auto answer = into ? fetchInto(id("/doc.txt")) : fetch(id("/doc.txt"));
        ASSERT_TRUE(answer.file) << describe(answer.error);
        EXPECT_EQ(readFile(*answer.file), "contents of doc");
        // "contents of doc" is 15 bytes.
        EXPECT_EQ(answer.item->documentSize(), 15);
        EXPECT_EQ(answer.item->itemVersion(), versionOf("/doc.txt"));
        // The file handed over belongs to the receiver, which has to remove it.
        std::filesystem::remove(*answer.file);
    }
}

TEST_F(ExtensionTest, AFetchIntoAGrowingFileTakesTheAdaptersOwnStream) {
    remote->putFile("/doc.txt", "contents of doc");
    // An adapter that hands on its download in pieces.
    struct Streaming : FaultyAdapter {
        using FaultyAdapter::FaultyAdapter;
        // Atomic because the extension may call the adapter from a pool thread while the test
        // reads the count.
        std::atomic<int> streams{0};
        // Answering true makes the extension choose fetchStream for a growing file instead of
        // fetching whole and copying.
        bool streamsFetches() const override { return true; }
        // Fetches the whole file the ordinary way, then passes it on in two pieces, "conte" (5
        // bytes) and "nts of doc" (10 bytes), so the receiving side has to join them. The split
        // needs at least 5 bytes of data; with fewer, size() - 5 would wrap round.
        QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override {
            ++streams;
            auto whole = fetch(path, std::nullopt);
            const auto data = readFile(whole.temporaryURL);
            // fetch leaves its temporary file to the caller, and here the caller is this method.
            std::filesystem::remove(whole.temporaryURL);
            into.append(data.data(), 5);
            into.append(data.data() + 5, data.size() - 5);
            // Marks the file as complete; without it a reader could not tell the end from a pause.
            into.finish();
            return whole.version;
        }
    };
    // Wraps the same remote as the harness, so "/doc.txt" stored above is visible through it.
    auto streaming = std::make_shared<Streaming>(remote);
    AdapterCache::shared().invalidate(domain.identifier);
    // Takes effect because the cache was emptied just before; a cached adapter would be used
    // without asking the maker.
    AdapterCache::shared().setAdapterMaker([streaming](const auto&...) { return streaming; });
    auto answer = fetchInto(id("/doc.txt"));
    ASSERT_TRUE(answer.file) << describe(answer.error);
    EXPECT_EQ(readFile(*answer.file), "contents of doc");
    EXPECT_EQ(answer.item->itemVersion(), versionOf("/doc.txt"));
    // Exactly one stream: the contents neither came by the whole-file route nor were streamed
    // twice.
    EXPECT_EQ(streaming->streams.load(), 1);
    std::filesystem::remove(*answer.file);
}

// A file still being written reaches the adapter's own streamed upload through the adapter cache.
TEST_F(ExtensionTest, AFileStillBeingWrittenIsSentByTheAdaptersOwnStream) {
    struct Streaming : FaultyAdapter {
        using FaultyAdapter::FaultyAdapter;
        std::atomic<int> streams{0};
        bool streamsUploads() const override { return true; }
        QMPutResult uploadStream(const QMPath& path, platform::GrowingFile& contents,
                                 const std::optional<QMVersion>& modifyVersion) override {
            // Only counts and then leaves the work to the base class, so the test checks which
            // route was taken and not a second upload implementation.
            ++streams;
            return FaultyAdapter::uploadStream(path, contents, modifyVersion);
        }
    };
    auto streaming = std::make_shared<Streaming>(remote);
    AdapterCache::shared().invalidate(domain.identifier);
    AdapterCache::shared().setAdapterMaker([streaming](const auto&...) { return streaming; });
    auto contents = std::make_shared<platform::GrowingFile>(localFile("written while sent"));
    // Declares the final length: "written while sent" is 18 bytes, all of them already in the
    // local file.
    contents->finish(18);
    Probe<fp::ItemPtr, fp::ItemFields, bool, std::exception_ptr> probe;
    ext->createItemStreamed(fileTemplate(fp::kRootContainerItemIdentifier, "streamed.txt"),
                            fp::fieldContents | fp::fieldFilename, contents, 0, request, probe.handler());
    // The handler's four values come in this order: the item, the fields still pending, whether
    // the system should fetch the contents, and the error.
    auto [item, pending, fetchFlag, error] = probe.wait();
    ASSERT_FALSE(error) << describe(error);
    EXPECT_EQ(remote->contents("/streamed.txt"), "written while sent");
    // The right contents alone would not prove the route, since a plain upload would store the
    // same bytes.
    EXPECT_EQ(streaming->streams.load(), 1);
}

TEST_F(ExtensionTest, FailedFetchLeavesNoTemporaryFile) {
    remote->putFile("/doc.txt", "x");
    const auto tmp = std::filesystem::temp_directory_path();
    // Counts the direct entries of the directory without descending; the empty braces are the end
    // iterator.
    auto countFiles = [&] { return std::distance(std::filesystem::directory_iterator(tmp), {}); };
    const auto before = countFiles();
    // Lets the download succeed and fails the stat, so a temporary file already exists when the
    // error occurs and has to be cleaned up.
    faulty->failOperation("stat", serverDown());
    int fetches = 0;
    for (bool into : {false, true}) {
        SCOPED_TRACE(into ? "into a growing file" : "whole");
        auto fetchIn = [&](const fp::ItemIdentifier& i) { return into ? fetchInto(i) : fetch(i); };
        auto answer = fetchIn(id("/doc.txt"));
        EXPECT_EQ(codeOf(answer.error), ErrorCode::serverUnreachable);
        EXPECT_FALSE(answer.file);
        // One download per pass. The second pass expects 2, which also shows that the unknown
        // identifier tried at the end of the first pass never reached the server's fetch.
        EXPECT_EQ(remote->calls("fetch"), ++fetches);
        EXPECT_EQ(countFiles(), before);
        EXPECT_EQ(codeOf(fetchIn("NO-SUCH-ID").error), ErrorCode::noSuchItem);
    }
    // A download that fails gives its readers up, with the error the system understands.
    faulty->failOperation("fetch", serverDown());
    auto answer = fetchInto(id("/doc.txt"));
    EXPECT_EQ(codeOf(answer.error), ErrorCode::serverUnreachable);
    // Abandoning the growing file tells its readers that no more will come, so that they neither
    // wait on nor take a partial file for a whole one.
    EXPECT_TRUE(answer.abandoned);
    EXPECT_EQ(countFiles(), before);
}

// ---- creation ----------------------------------------------------------------------------------------

TEST_F(ExtensionTest, CreateFolderAtTheRoot) {
    auto answer = create(folderTemplate(fp::kRootContainerItemIdentifier, "Projects"));
    ASSERT_TRUE(answer.item) << describe(answer.error);
    // No pending fields and no request to fetch: the system may take the creation as complete.
    EXPECT_EQ(answer.pending, 0u);
    EXPECT_FALSE(answer.shouldFetch);
    EXPECT_EQ(answer.item->contentType(), platform::UTType::folder());
    EXPECT_EQ(answer.item->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    // The identifier in the answer is the one the store keeps for the remote path, so later
    // look-ups of the folder lead to the same item.
    EXPECT_EQ(answer.item->itemIdentifier(), id("/Projects"));
    EXPECT_TRUE(remote->exists("/Projects"));
    EXPECT_EQ(remote->calls("mkdir"), 1);
}

TEST_F(ExtensionTest, CreateFilesWithAndWithoutContents) {
    remote->putDirectory("/docs");
    auto withContents = create(fileTemplate(id("/docs"), "Report.txt"), localFile("quarterly"));
    ASSERT_TRUE(withContents.item) << describe(withContents.error);
    EXPECT_EQ(remote->contents("/docs/Report.txt"), "quarterly");
    EXPECT_EQ(withContents.item->parentItemIdentifier(), id("/docs"));
    // "quarterly" is 9 bytes; the size comes from the file that was sent.
    EXPECT_EQ(withContents.item->documentSize(), 9);

    // Without contents an empty file is uploaded; its temporary file is gone afterwards.
    const auto tmp = std::filesystem::temp_directory_path();
    // Taken after the first creation, so only files left over by the empty upload would show in
    // the second count.
    const auto before = std::distance(std::filesystem::directory_iterator(tmp), {});
    fp::ItemTemplate noType;
    noType.parent = fp::kRootContainerItemIdentifier;
    noType.name = "empty";  // a template without a content type is a file
    auto empty = create(noType);
    ASSERT_TRUE(empty.item) << describe(empty.error);
    EXPECT_TRUE(remote->exists("/empty"));
    EXPECT_EQ(remote->contents("/empty"), "");
    EXPECT_EQ(empty.item->documentSize(), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp), {}), before);
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, CreateRefusesUnusableNamesWithoutRemoteCallsOrQueueing) {
    // The last name is built with an explicit length of 8, because a plain literal would end at
    // its NUL and become "nul", a usable name.
    for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                             std::string("nul\0byte", 8)}) {
        auto answer = create(fileTemplate(fp::kRootContainerItemIdentifier, name), localFile("x"));
        EXPECT_FALSE(answer.item);
        // The refusal has its own exception type instead of a provider error code, so the error is
        // rethrown and told apart by type.
        try {
            std::rethrow_exception(answer.error);
        } catch (const InvalidFilenameError&) {
        } catch (...) {
            ADD_FAILURE() << "not refused as a file name: " << describe(answer.error);
        }
    }
    // Zero calls means that the name is checked even before the collision check, which would
    // already ask the server.
    EXPECT_EQ(remote->totalRemoteCalls(), 0);
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, CreateUnderAnUnknownParentIsNotQueuedAtTheRoot) {
    auto answer = create(fileTemplate("UNKNOWN-PARENT", "x.txt"), localFile("x"));
    EXPECT_EQ(codeOf(answer.error), ErrorCode::noSuchItem);
    EXPECT_FALSE(remote->exists("/x.txt"));
    EXPECT_EQ(remote->totalRemoteCalls(), 0);
    // A queued creation is stored by its full path, and without a known parent there is none.
    // Falling back to "/x.txt" would make a later retry create the file in the wrong folder.
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, CreateOverAnExistingRemoteItemIsACollision) {
    remote->putFile("/taken.txt", "theirs");
    remote->putDirectory("/Taken");
    auto file = create(fileTemplate(fp::kRootContainerItemIdentifier, "taken.txt"), localFile("mine"));
    EXPECT_EQ(codeOf(file.error), ErrorCode::filenameCollision);
    EXPECT_EQ(remote->contents("/taken.txt"), "theirs");
    auto folder = create(folderTemplate(fp::kRootContainerItemIdentifier, "Taken"));
    EXPECT_EQ(codeOf(folder.error), ErrorCode::filenameCollision);
    // The collision is found by looking before writing, so neither write is attempted and the
    // other side's contents cannot be overwritten.
    EXPECT_EQ(remote->calls("upload") + remote->calls("mkdir"), 0);
    // A collision is for the system to resolve, for instance with another name; repeating the same
    // creation would meet the same item.
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, FailedCreationsAreQueued) {
    remote->putDirectory("/docs");
    const std::string docs = id("/docs");
    faulty->failOperation("upload", serverDown());
    auto file = create(fileTemplate(docs, "a.txt"), localFile("x"));
    EXPECT_EQ(codeOf(file.error), ErrorCode::serverUnreachable);
    // A null exception lifts the fault, so the folder creation below fails only where failCall
    // says.
    faulty->failOperation("upload", nullptr);

    // The folder is made, but its read-back fails: still a failure, queued as mkdir.
    faulty->failCall(3,
                     std::make_exception_ptr(QMAdapterError::serverError(403, "denied")));  // check, mkdir, read-back
    // failCall counts from the moment it is set: the file creation above already made calls, yet 3
    // still means the third call of this creation.
    auto folder = create(folderTemplate(docs, "Sub"));
    EXPECT_EQ(codeOf(folder.error), ErrorCode::notAuthenticated);
    // The answer is a failure although the folder exists remotely, so the queued mkdir will meet a
    // folder that is already there.
    EXPECT_TRUE(remote->exists("/docs/Sub"));

    auto rows = queuedRows();
    ASSERT_EQ(rows.size(), 2u);
    // A creation is queued under the new item's name, whereas modifications and deletions are
    // queued under the item's identifier.
    EXPECT_EQ(rows[0].itemID, "a.txt");
    EXPECT_EQ(rows[0].opType, "upload");
    // The whole payload is compared, so an extra key would fail here. lastError holds the
    // description of the adapter's own error, not of the translated code given to the system.
    EXPECT_EQ(payload(rows[0]), (TextObject{{"path", "/docs/a.txt"},
                                            {"mountUUID", mountText},
                                            {"lastError", describe(serverDown())}}));
    EXPECT_EQ(rows[1].itemID, "Sub");
    EXPECT_EQ(rows[1].opType, "mkdir");
    EXPECT_EQ(payload(rows[1])["path"], "/docs/Sub");
    // Both hand-overs of this process share one opening of the queue.
    EXPECT_EQ(FileProviderExtension::retryQueueOpensForTesting(), 1);
}

TEST_F(ExtensionTest, CreationWithoutAnAdapterIsQueued) {
    // Without its mount the domain has no server to connect to, so no adapter can be built and the
    // creation fails before any remote call.
    MountStore::shared().deleteMount(mount.uuid);
    auto answer = create(fileTemplate(fp::kRootContainerItemIdentifier, "late.txt"), localFile("x"));
    EXPECT_EQ(codeOf(answer.error), ErrorCode::notAuthenticated);
    auto rows = queuedRows();
    ASSERT_EQ(rows.size(), 1u);
    // The path can still be formed, because the root as parent needs neither the server nor the
    // identity store.
    EXPECT_EQ(payload(rows[0])["path"], "/late.txt");
}

TEST_F(ExtensionTest, UploadWhoseReadBackFailsAnswersWithTheUploadsVersion) {
    faulty->failCall(3, serverDown());  // collision check, upload, then the read-back
    auto answer = create(fileTemplate(fp::kRootContainerItemIdentifier, "r.txt"), localFile("12345"));
    ASSERT_TRUE(answer.item) << describe(answer.error);
    // What was sent, not an empty file: a program reading it back must not see 0 bytes.
    EXPECT_EQ(answer.item->documentSize(), 5);
    // With no answer from the server to read, the type is derived from the name's extension.
    EXPECT_EQ(answer.item->contentType(), platform::UTType::forFilenameExtension("txt"));
    EXPECT_TRUE(answer.item->contentModificationDate());
    // The upload's own result supplies the version. It equals the etag now on the server, so a
    // later change made against this item is not mistaken for a conflict.
    EXPECT_EQ(answer.item->itemVersion().contentVersion, bytesOf(*remote->etag("/r.txt")));
    EXPECT_EQ(answer.item->itemIdentifier(), id("/r.txt"));
    // The data arrived and the answer is a success, so a queued retry would only send it twice.
    EXPECT_TRUE(queuedRows().empty());
}

// ---- modification ------------------------------------------------------------------------------------

TEST_F(ExtensionTest, RenameKeepsTheIdentifier) {
    remote->putFile("/old.txt", "x");
    auto item = existing("/old.txt");
    const auto before = item.identifier;
    item.name = "new.txt";
    // The field mask says which of the template's values changed; here only the name counts, and
    // the parent stays as it was.
    auto answer = modify(item, versionOf("/old.txt"), fp::fieldFilename);
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_EQ(answer.item->itemIdentifier(), before);
    EXPECT_EQ(answer.item->filename(), "new.txt");
    EXPECT_EQ(remote->calls("move"), 1);
    EXPECT_FALSE(remote->exists("/old.txt"));
    // The store now maps the old identifier to the new path. With a new identifier, the system
    // would see one item vanish and another appear.
    EXPECT_EQ(storedPath(before), "/new.txt");
}

TEST_F(ExtensionTest, AChangedParentAloneMovesTheItem) {
    remote->putDirectory("/in");
    remote->putFile("/a.txt", "x");
    auto item = existing("/a.txt");
    item.parent = id("/in");
    // The name is not in the mask, so the destination is the new parent plus the present name:
    // "/in" and "a.txt" give "/in/a.txt".
    auto answer = modify(item, versionOf("/a.txt"), fp::fieldParentItemIdentifier);
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_TRUE(remote->exists("/in/a.txt"));
    EXPECT_FALSE(remote->exists("/a.txt"));
    EXPECT_EQ(answer.item->parentItemIdentifier(), id("/in"));
    EXPECT_EQ(answer.item->itemIdentifier(), item.identifier);
}

TEST_F(ExtensionTest, ARenameWithNewContentsMovesThenUploads) {
    remote->putFile("/draft.txt", "v1");
    auto item = existing("/draft.txt");
    item.name = "final.txt";
    // The base version is read at the old path, before the move, and the upload that follows the
    // move must still be accepted with it.
    auto answer = modify(item, versionOf("/draft.txt"), fp::fieldFilename | fp::fieldContents, localFile("v2"));
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_FALSE(remote->exists("/draft.txt"));
    EXPECT_EQ(remote->contents("/final.txt"), "v2");
    EXPECT_EQ(answer.item->documentSize(), 2);
    // Both changes are done in one call, so neither field is handed back as pending.
    EXPECT_EQ(answer.pending, 0u);
}

TEST_F(ExtensionTest, ContentsUploadAgainstTheBaseVersion) {
    remote->putFile("/n.txt", "v1");
    auto item = existing("/n.txt");
    auto answer = modify(item, versionOf("/n.txt"), fp::fieldContents, localFile("v2"));
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_EQ(remote->contents("/n.txt"), "v2");
    // The answer carries the version the upload produced, which the system will send as the base
    // of its next change.
    EXPECT_EQ(answer.item->itemVersion(), versionOf("/n.txt"));

    // The server's copy changed since the system saw it: a conflict, queued for retry.
    const auto stale = versionOf("/n.txt");
    // Written straight to the backend, behind the extension's back, so "stale" no longer matches
    // the server.
    remote->putFile("/n.txt", "theirs");
    auto conflict = modify(item, stale, fp::fieldContents, localFile("v3"));
    EXPECT_EQ(codeOf(conflict.error), ErrorCode::syncAnchorExpired);
    EXPECT_EQ(remote->contents("/n.txt"), "theirs");
    auto rows = queuedRows();
    // Only the conflict left a row; the successful upload before it queued nothing.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].opType, "upload");
    EXPECT_EQ(rows[0].itemID, item.identifier);
    EXPECT_EQ(payload(rows[0])["path"], "/n.txt");

    // A base version that is not UTF-8 makes the upload unconditional.
    auto blind = modify(item, fp::ItemVersion{Bytes{0xff, 0xfe}, {}}, fp::fieldContents, localFile("v4"));
    // The bytes 0xff and 0xfe never occur in UTF-8, so the base cannot be read as an etag to
    // compare with, and "theirs" is replaced without a conflict.
    ASSERT_TRUE(blind.item) << describe(blind.error);
    EXPECT_EQ(remote->contents("/n.txt"), "v4");
}

TEST_F(ExtensionTest, ChangesThatWriteNothingReadBack) {
    remote->putFile("/m.txt", "x");
    auto item = existing("/m.txt");
    // Two ways to have nothing to write: the contents field set with no file supplied, and
    // metadata that needs no upload or move.
    for (fp::ItemFields fields : {fp::fieldContents, fp::fieldContentModificationDate | fp::fieldTagData}) {
        auto answer = modify(item, versionOf("/m.txt"), fields);  // no contents URL
        ASSERT_TRUE(answer.item) << describe(answer.error);
        EXPECT_EQ(answer.item->itemIdentifier(), item.identifier);
    }
    EXPECT_EQ(remote->calls("upload") + remote->calls("move"), 0);
    // Deleted on the backend directly, so the identity store still knows the identifier and the
    // failure comes from the read-back.
    remote->deleteItem(QMPath::fromString("/m.txt"), std::nullopt);
    // "/m.txt" no longer has a version to ask for, so the root's is passed; nothing is written, so
    // it is not compared with the file's.
    EXPECT_EQ(codeOf(modify(item, versionOf("/"), fp::fieldTagData).error), ErrorCode::noSuchItem);
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, RenameWhoseReadBackFailsIsQueuedAsAMoveToTheDestination) {
    remote->putFile("/a.txt", "x");
    auto item = existing("/a.txt");
    item.name = "b.txt";
    // Counted from here, call 1 is the move and call 2 the read-back, so a rename asks the server
    // nothing beforehand.
    faulty->failCall(2, serverDown());  // the move, then the read-back
    auto answer = modify(item, versionOf("/a.txt"), fp::fieldFilename);
    EXPECT_EQ(codeOf(answer.error), ErrorCode::serverUnreachable);
    EXPECT_TRUE(remote->exists("/b.txt"));
    // The store follows the move as soon as it has succeeded, even though the answer is an error;
    // otherwise the identifier would point at a path that no longer exists.
    EXPECT_EQ(storedPath(item.identifier), "/b.txt");
    auto rows = queuedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].opType, "move");
    EXPECT_EQ(rows[0].itemID, item.identifier);
    // The destination is queued, since that is where the item now is.
    EXPECT_EQ(payload(rows[0])["path"], "/b.txt");
}

TEST_F(ExtensionTest, ModificationFailuresBeforeAnyRemoteWriteAreNotQueued) {
    remote->putFile("/a.txt", "x");
    auto item = existing("/a.txt");
    // The item itself is known and only its new parent is not, so the destination cannot be worked
    // out and no move is tried.
    item.parent = "UNKNOWN-PARENT";
    EXPECT_EQ(codeOf(modify(item, versionOf("/a.txt"), fp::fieldParentItemIdentifier).error), ErrorCode::noSuchItem);
    auto unknown = fileTemplate(fp::kRootContainerItemIdentifier, "z");
    // The reverse case: the parent is the root, but no path is stored for the item.
    unknown.identifier = "UNKNOWN-ITEM";
    EXPECT_EQ(codeOf(modify(unknown, {}, fp::fieldContents, localFile("x")).error), ErrorCode::noSuchItem);
    EXPECT_TRUE(remote->exists("/a.txt"));
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, PostUploadReadBackFailureIsLoggedAndAnsweredWithTheUploadVersion) {
    std::vector<std::string> messages;
    // The sink may be called from pool threads, so the list needs a lock.
    std::mutex m;
    platform::setLogSinkForTesting([&](const platform::LogRecord& r) {
        std::lock_guard lock(m);
        // Keeps only the extension's category, so that messages from other components do not upset
        // the count of one below.
        if (r.category == "fpx") messages.push_back(r.message);
    });
    remote->putFile("/s.txt", "v1");
    auto item = existing("/s.txt");
    // A modification has no collision check, so the read-back is call 2 here, where a creation has
    // it as call 3.
    faulty->failCall(2, serverDown());  // the upload, then the read-back
    auto answer = modify(item, versionOf("/s.txt"), fp::fieldContents, localFile("v2"));
    // The sink refers to local variables, so it is removed before the first assertion that could
    // leave the test early.
    platform::setLogSinkForTesting(nullptr);
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_EQ(answer.item->documentSize(), 2);
    EXPECT_EQ(answer.item->itemVersion().contentVersion, bytesOf(*remote->etag("/s.txt")));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("modifyItem: post-upload stat failed for /s.txt"), std::string::npos);
    EXPECT_TRUE(queuedRows().empty());
}

// A time the store cannot keep is kept here with the item's version: shown on look-up, read again
// from the domain's local data by a fresh instance, and dropped once the contents change.
TEST_F(ExtensionTest, ATimeTheStoreCannotKeepIsKeptWithTheItemsVersion) {
    remote->putFile("/t.txt", "v1");
    auto item = existing("/t.txt");
    // The extra 250 nanoseconds would reveal any rounding to seconds, milliseconds or microseconds
    // on the way to the store and back.
    const Date when = Date(std::chrono::seconds(1580702706)) + std::chrono::nanoseconds(250);
    item.modified = when;
    auto answer = modify(item, versionOf("/t.txt"), fp::fieldContentModificationDate);
    ASSERT_TRUE(answer.item) << describe(answer.error);
    EXPECT_EQ(answer.item->contentModificationDate(), when);
    EXPECT_EQ(answer.item->itemVersion(), versionOf("/t.txt")) << "only the time was asked to change";
    // A separate look-up, since the answer above could have echoed the template's date without
    // keeping it.
    auto looked = lookup(id("/t.txt"));
    ASSERT_TRUE(looked.item) << describe(looked.error);
    EXPECT_EQ(looked.item->contentModificationDate(), when);

    // A second instance on the same database file has nothing in memory, so the time it shows must
    // have been written to disk.
    KeptModificationTimes again(fp::FuseDomainRegistry::dataDirectory(domain.identifier) / "modification-times.db");
    // The server's own stat result goes in and comes back with the kept time in place of the
    // server's.
    EXPECT_EQ(again.shown(id("/t.txt"), remote->stat(QMPath::fromString("/t.txt"))).modifiedAt, when);

    // New contents give the file a new version, and the kept time belongs to the old one.
    auto changed = modify(existing("/t.txt"), versionOf("/t.txt"), fp::fieldContents, localFile("v2, longer"));
    ASSERT_TRUE(changed.item) << describe(changed.error);
    EXPECT_NE(changed.item->contentModificationDate(), when);
    // Checked by look-up as well: the old time must be gone for later readers too, not just from
    // this answer.
    EXPECT_NE(lookup(id("/t.txt")).item->contentModificationDate(), when);
}

// ---- deletion ----------------------------------------------------------------------------------------

TEST_F(ExtensionTest, DeleteAFile) {
    remote->putFile("/f.txt", "x");
    const auto fid = id("/f.txt");
    // A deletion answers with an error pointer alone, so a null one, which tests as false, is
    // success.
    EXPECT_FALSE(remove(fid, versionOf("/f.txt")));
    EXPECT_FALSE(remote->exists("/f.txt"));
    // The identifier is forgotten along with the file, so it cannot later lead to a path that is
    // gone or used by another item.
    EXPECT_FALSE(storedPath(fid));
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, DeletingAnItemAlreadyGoneSucceeds) {
    // Asking for the identifier enters the path in the store, although the server never had such a
    // file.
    const auto fid = id("/vanished.txt");
    EXPECT_FALSE(remove(fid, fp::ItemVersion{bytesOf("0"), {}}));
    EXPECT_FALSE(storedPath(fid));
    // An identifier that was never given out has no path at all, so nothing shows that the item is
    // gone, and the answer is an error.
    EXPECT_EQ(codeOf(remove("NEVER-KNOWN", {})), ErrorCode::noSuchItem);
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, FoldersNeedTheRecursiveOptionUnlessEmpty) {
    remote->putDirectory("/full");
    remote->putFile("/full/child", "x");
    remote->putDirectory("/empty");
    // Without the recursive option the folder is listed first, and the one child found is enough
    // to refuse.
    EXPECT_EQ(codeOf(remove(id("/full"), versionOf("/full"))), ErrorCode::directoryNotEmpty);
    EXPECT_TRUE(remote->exists("/full/child"));
    EXPECT_EQ(remote->calls("enumerate"), 1);

    EXPECT_FALSE(remove(id("/full"), versionOf("/full"), fp::deleteRecursive));
    EXPECT_FALSE(remote->exists("/full"));
    EXPECT_EQ(remote->calls("enumerate"), 1);  // a recursive deletion does not list

    EXPECT_FALSE(remove(id("/empty"), versionOf("/empty")));
    EXPECT_FALSE(remote->exists("/empty"));
    // The count rises from 1 to 2 because an empty folder has to be listed to learn that it is
    // empty.
    EXPECT_EQ(remote->calls("enumerate"), 2);
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, AFileChangedSinceTheBaseVersionIsNotDeleted) {
    remote->putFile("/c.txt", "v1");
    // Keeps the version of "v1"; the next write gives the file another, as if someone else had
    // changed it in the meantime.
    const auto seen = versionOf("/c.txt");
    remote->putFile("/c.txt", "v2");
    EXPECT_EQ(codeOf(remove(id("/c.txt"), seen)), ErrorCode::deletionRejected);
    EXPECT_TRUE(remote->exists("/c.txt"));
    // Without version information on either side ("0"), or without a readable base, it goes.
    EXPECT_FALSE(remove(id("/c.txt"), fp::ItemVersion{bytesOf("0"), {}}));
    remote->putFile("/d.txt", "v1");
    // 0xc3 opens a two-byte UTF-8 sequence that is cut off here, so the base is unreadable and
    // counts as no version at all.
    EXPECT_FALSE(remove(id("/d.txt"), fp::ItemVersion{Bytes{0xc3}, {}}));
    EXPECT_FALSE(remote->exists("/d.txt"));
    // A refused deletion is not kept for retry either: it would fail against the same newer file,
    // or remove changes the user never saw.
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExtensionTest, AFailedDeletionIsQueuedWithWhatTheRetryMustCheck) {
    remote->putDirectory("/dir");
    remote->putFile("/dir/f.txt", "x");
    const auto seen = versionOf("/dir/f.txt");
    // Only the delete call times out, so the version check before it still passes and the failure
    // falls on the deletion itself.
    faulty->failOperation("delete", std::make_exception_ptr(QMAdapterError::timeout(30)));
    EXPECT_EQ(codeOf(remove(id("/dir/f.txt"), seen)), ErrorCode::serverUnreachable);
    EXPECT_EQ(codeOf(remove(id("/dir"), versionOf("/dir"), fp::deleteRecursive)), ErrorCode::serverUnreachable);
    auto rows = queuedRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].opType, "delete");
    EXPECT_EQ(rows[0].itemID, id("/dir/f.txt"));
    // Beyond what a creation stores, the row holds the base version as text and the recursive
    // choice as "true" or "false". A later retry can then still refuse a file changed since, or a
    // folder that is not empty.
    EXPECT_EQ(payload(rows[0]),
              (TextObject{{"path", "/dir/f.txt"},
                          {"mountUUID", mountText},
                          {"lastError", describe(std::make_exception_ptr(QMAdapterError::timeout(30)))},
                          {"baseVersion", std::string(seen.contentVersion.begin(), seen.contentVersion.end())},
                          {"recursive", "false"}}));
    EXPECT_EQ(payload(rows[1])["recursive"], "true");
    EXPECT_EQ(payload(rows[1])["path"], "/dir");
}

TEST_F(ExtensionTest, DeletionsOfADomainWithoutMountUUIDAreQueuedWithAnEmptyOne) {
    // The last part is not a UUID, so no mount can be derived from the domain's identifier.
    const std::string odd = "com.quillmere.app.fileprovider.domain.not-a-uuid";
    // A random path lets this row be told from others when the queue is searched below.
    const std::string path = "/x-" + UUID::random().uuidString();
    FileProviderExtension oddExt(fp::Domain{odd, "odd"});
    Probe<std::exception_ptr> probe;
    // The identifier is registered for the odd domain first, so the path is known and can be
    // queued although no adapter can be had.
    oddExt.deleteItem(FileProviderIdentityStore::shared().identifier(path, odd), {}, 0, {}, probe.handler());
    EXPECT_EQ(codeOf(std::get<0>(probe.wait())), ErrorCode::notAuthenticated);
    queue->open();
    int found = 0;
    for (auto& op : queue->dueOps(-1)) {
        auto p = payload(op);
        if (p["path"] == path && p["mountUUID"].empty()) ++found;
    }
    EXPECT_EQ(found, 1);
}

TEST_F(ExtensionTest, InvalidationDropsTheDomainsAdapter) {
    remote->putFile("/f", "x");
    // The first look-up builds and caches the adapter, so there is something to drop.
    ASSERT_TRUE(lookup(id("/f")).item);
    ext->invalidate();
    // The disconnect may run on the task pool, so its count is read only after the pool is idle.
    platform::TaskPool::shared().waitIdle();
    EXPECT_EQ(faulty->disconnects(), 1);
    EXPECT_TRUE(lookup(id("/f")).item);
    // The look-up after the invalidation had to build again, which makes two builds in all.
    EXPECT_EQ(builds, 2);
}

TEST_F(ExtensionTest, TransfersHoldTheMountsBandwidthLimit) {
    std::mutex m;
    std::vector<std::chrono::nanoseconds> sleeps;
    const Date fixed = std::chrono::system_clock::now();
    FileProviderExtension::setClockForTesting(platform::Clock{
        [fixed] { return fixed; },
        [&](std::chrono::nanoseconds d, const platform::CancellationToken&) {
            std::lock_guard lock(m);
            sleeps.push_back(d);
            return true;
        }});
    BandwidthSchedule schedule;
    BandwidthSchedule::ScheduleWindow always;
    always.days = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    always.upKbps = 80;  // 10 KiB per second
    // 160 kbps is 20 KiB per second, so each download of 100 KiB below asks for a wait of 5
    // seconds.
    always.downKbps = 160;
    schedule.windows = {always};
    const std::string doc = nlohmann::json(schedule).dump();
    auto suite = platform::Defaults::suite(BandwidthGate::appGroupSuite);
    // The limit is stored per mount, under the prefix and the mount's UUID, in the app group's
    // defaults where the bandwidth gate looks for it.
    const std::string key = BandwidthSchedule::defaultsKeyPrefix + mountText;
    suite->setData(key, platform::Defaults::Bytes(doc.begin(), doc.end()));

    remote->putFile("/big", std::string(100 * 1024, 'x'));
    auto fetched = fetch(id("/big"));
    ASSERT_TRUE(fetched.file) << describe(fetched.error);
    std::filesystem::remove(*fetched.file);
    // Written into a growing file, the contents are handed over only once the limit is held, too.
    fetched = fetchInto(id("/big"));
    ASSERT_TRUE(fetched.file) << describe(fetched.error);
    std::filesystem::remove(*fetched.file);
    // Held back, they are still held to the size the reader expects: more is refused, nothing is kept.
    const auto before = sleeps.size();
    const auto tmp = std::filesystem::temp_directory_path();
    auto countFiles = [&] { return std::distance(std::filesystem::directory_iterator(tmp), {}); };
    const auto files = countFiles();
    // The reader expects at most 50 KiB while the file has 100 KiB.
    fetched = fetchInto(id("/big"), 50 * 1024);
    EXPECT_FALSE(fetched.file);
    EXPECT_TRUE(fetched.abandoned);
    EXPECT_EQ(countFiles(), files) << "a refused download left a file behind";
    EXPECT_EQ(sleeps.size(), before) << "a refused download was waited for";
    ASSERT_TRUE(
        create(fileTemplate(fp::kRootContainerItemIdentifier, "up"), localFile(std::string(20 * 1024, 'y'))).item);
    auto item = existing("/up");
    // Replacing contents is held to the upload limit as well: 30 KiB at 10 KiB per second is 3
    // seconds, after 2 seconds for the 20 KiB creation.
    ASSERT_TRUE(modify(item, versionOf("/up"), fp::fieldContents, localFile(std::string(30 * 1024, 'z'))).item);
    // In order: the whole fetch, the fetch into a growing file, the creation and the modification.
    // The refused download adds nothing.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5), std::chrono::seconds(5),
                                                             std::chrono::seconds(2), std::chrono::seconds(3)}));

    suite->remove(key);  // without a schedule nothing waits
    // Without this the four waits recorded above would fail the check for an empty list.
    sleeps.clear();
    fetched = fetch(id("/big"));
    std::filesystem::remove(*fetched.file);
    fetched = fetchInto(id("/big"));
    std::filesystem::remove(*fetched.file);
    EXPECT_TRUE(sleeps.empty());
    // The clock is shared by all extensions and refers to this test's local variables, so it must
    // not outlive them.
    FileProviderExtension::setClockForTesting(std::nullopt);
}

// ---- a caller that keeps its failed writes ---------------------------------------------------------

TEST_F(ExtensionTest, ACallerThatRetriesItselfGetsNothingQueuedAndTheCauseOfEachFailure) {
    // With this set, failed writes stay with the caller: nothing goes to the queue, and the error
    // has to carry a precise POSIX code.
    request.callerRetries = true;
    remote->putDirectory("/dir");
    remote->putFile("/dir/f.txt", "x");
    struct Case {
        std::exception_ptr failure;
        int posix;
    };
    // Statuses 401 and 403 both become notAuthenticated in the provider's codes; the POSIX code
    // keeps them apart as EKEYREJECTED and EACCES. A server that gives no answer has no closer
    // match and becomes EIO.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(QMAdapterError::serverError(403, "read-only folder")), EACCES},
        {std::make_exception_ptr(QMAdapterError::serverError(401, "the password changed")), EKEYREJECTED},
        {std::make_exception_ptr(QMAdapterError::serverError(414, "name too long")), ENAMETOOLONG},
        {std::make_exception_ptr(QMAdapterError::serverError(400, "a name must not contain \"?\"")), EINVAL},
        {std::make_exception_ptr(QMAdapterError::serverError(507, "quota")), EDQUOT},
        {std::make_exception_ptr(QMAdapterError::serverError(423, "read-only share")), EROFS},
        {std::make_exception_ptr(QMAdapterError::timeout(30)), ETIMEDOUT},
        {serverDown(), EIO},
    };
    // Any other exception type gives -1, which equals none of the expected codes and so fails the
    // comparison.
    auto posixOf = [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const fp::FileProviderError& fe) {
            return fe.posixCode();
        } catch (...) {
            return -1;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.failure));
        // Only the writes fail; reads go on working, so each operation gets past its checks and
        // reaches the faulty call.
        for (const char* op : {"upload", "delete", "mkdir", "move"}) faulty->failOperation(op, c.failure);
        // The same new names can be used in each pass, because no pass manages to create them.
        auto file = create(fileTemplate(id("/dir"), "new.txt"), localFile("y"));
        EXPECT_EQ(posixOf(file.error), c.posix);
        auto folder = create(folderTemplate(id("/dir"), "Sub"));
        EXPECT_EQ(posixOf(folder.error), c.posix);
        auto changed = modify(existing("/dir/f.txt"), versionOf("/dir/f.txt"), fp::fieldContents, localFile("z"));
        EXPECT_EQ(posixOf(changed.error), c.posix);
        auto renamed = existing("/dir/f.txt");
        renamed.name = "g.txt";
        EXPECT_EQ(posixOf(modify(renamed, versionOf("/dir/f.txt"), fp::fieldFilename).error), c.posix);
        EXPECT_EQ(posixOf(remove(id("/dir/f.txt"), versionOf("/dir/f.txt"))), c.posix);
    }
    for (const char* op : {"upload", "delete", "mkdir", "move"}) faulty->failOperation(op, nullptr);
    EXPECT_TRUE(queuedRows().empty());
    // Eight causes with five failed writes each have left the file as it was.
    EXPECT_EQ(remote->contents("/dir/f.txt"), "x");
}

TEST_F(ExtensionTest, DownloadsTheServerHoldsLeaveThreadsForLookUps) {
    remote->putFile("/big.bin", "contents of a large file");
    remote->putFile("/other.txt", "x");
    const auto big = id("/big.bin");
    const auto other = id("/other.txt");
    // Every download stops at the gate until openGate is called, like a server that accepts
    // requests and does not answer.
    faulty->holdEveryCall("fetch");
    // More downloads at once than the machine has cores, every one held by the server.
    const int downloads = 2 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 2;
    // With 8 cores this makes 2 * 8 + 2 = 18 downloads. If the core count is unknown,
    // hardware_concurrency gives 0 and the minimum of 4 makes it 10.
    std::vector<Probe<std::optional<std::filesystem::path>, fp::ItemPtr, std::exception_ptr>> fetches(downloads);
    for (auto& p : fetches) ext->fetchContents(big, std::nullopt, {}, p.handler());
    // Polls for up to 1200 * 25 ms, or 30 seconds. Four held downloads are enough, as the rest may
    // still be waiting for their turn.
    for (int i = 0; i < 1200 && faulty->waitingAtGate() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(faulty->waitingAtGate(), 4);
    // A look-up meanwhile is answered.
    auto answered = std::make_shared<std::promise<fp::ItemPtr>>();
    // The promise is shared with the handler because the answer may arrive after the test has
    // given up waiting and gone on.
    ext->item(other, {}, [answered](fp::ItemPtr item, std::exception_ptr) { answered->set_value(item); });
    auto future = answered->get_future();
    const bool inTime = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Opened before the assertion, so that a failure does not leave the downloads held for good.
    faulty->openGate();
    ASSERT_TRUE(inTime) << "the look-up waited for the held downloads";
    EXPECT_EQ(future.get()->filename(), "other.txt");
    // Each held download must still finish once the gate is open, and each hands over a file of
    // its own to remove.
    for (auto& p : fetches) {
        auto [file, item, error] = p.wait();
        EXPECT_TRUE(file) << describe(error);
        if (file) std::filesystem::remove(*file);
    }
}
