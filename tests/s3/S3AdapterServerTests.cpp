// The S3 adapter against a real store: Ceph radosgw on loopback (tests/servers/server-s3.sh), which
// checks every signature, keeps versions and honours conditional writes. Each test works in a
// bucket of its own. What every adapter promises (paging, stat, fetch, conditional upload, move,
// delete, odd names, missing items, deadlines) is checked for this one by tests/contract; here what
// only S3 has: keys as folders, versions, multipart uploads, user metadata, signatures.
#include "Platform/GrowingFile.hpp"
#include "Platform/Log.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereProtocols/S3/S3Adapter.hpp"
#include "support/GrowingFiles.hpp"
#include "support/ServerMounts.hpp"
#include "support/TcpProxy.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

using namespace qm;
using qm::test::readFile;
using qm::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Gives ten lowercase hex digits, which are valid in a bucket name. The generator is static and
// seeded once per process, so successive calls differ, but nothing locks it: call it from one
// thread at a time.
std::string randomSuffix() {
    static std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 10; ++i) s.push_back(digits[rng() % 16]);
    return s;
}

QMPath P(std::string_view text) { return QMPath::fromString(text); }

// Turns the outcome of `f` into one number that a test can compare: 0 when nothing is thrown, the
// server's code for a serverError, and a negative number for other kinds. An exception of a type
// other than QMAdapterError passes through to the caller.
int serverCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const QMAdapterError& e) {
        if (e.kind() == QMAdapterError::Case::serverError) return e.code();
        // The offset keeps other kinds apart from both 0 and HTTP codes: a kind whose value is 3
        // becomes -1003. Tests that expect such a kind build the same number by hand, so change
        // both together.
        return -1000 - static_cast<int>(e.kind());
    }
    return 0;
}

// Reaches one bucket by two routes: `admin_` sends plain S3 requests to prepare and inspect the
// store, while `adapter_` is the object under test. An effect of the adapter is therefore checked
// by something that does not depend on it.
class S3ServerTest : public ::testing::Test {
protected:
    // Runs before each test on a new fixture object, so each test starts with an empty bucket
    // under a new name. The order matters: the environment supplies the keys, the admin client
    // needs them, and the bucket has to exist before the adapter is used on it.
    void SetUp() override {
        env_ = test::serverEnv("s3");
        bucket_ = "qmt-" + randomSuffix();
        admin_ = std::make_unique<s3::S3Client>(clientConfig(env_.at("SECRET_KEY")));
        s3::Call create;
        create.method = "PUT";
        create.bucket = bucket_;
        admin_->send(create);
        adapter_ = makeAdapter(bucket_, env_.at("SECRET_KEY"));
        adapter_->connect();
    }

    s3::ClientConfig clientConfig(const std::string& secret) const {
        return {env_.at("REGION"), env_.at("ENDPOINT"), false, {env_.at("ACCESS_KEY"), secret}};
    }

    // Returns the adapter unconnected, so the caller has to call connect(). The slash added to the
    // endpoint makes these tests cover an endpoint that ends in one; adapterThrough() passes its
    // endpoint without it.
    std::unique_ptr<S3Adapter> makeAdapter(const std::string& bucket, const std::string& secret) const {
        return std::make_unique<S3Adapter>(S3Adapter::Config{bucket, env_.at("ACCESS_KEY"), secret, env_.at("REGION"),
                                                             env_.at("ENDPOINT") + "/", false});
    }

    // A connected adapter that reaches the store through `relay`.
    std::unique_ptr<S3Adapter> adapterThrough(const test::TcpProxy& relay, long timeoutSeconds) const {
        auto a = std::make_unique<S3Adapter>(S3Adapter::Config{bucket_, env_.at("ACCESS_KEY"), env_.at("SECRET_KEY"),
                                                               env_.at("REGION"),
                                                               "http://127.0.0.1:" + std::to_string(relay.port()),
                                                               false, timeoutSeconds});
        a->connect();
        return a;
    }

    // Writes unconditionally and past the adapter. Keys have no leading slash, unlike adapter
    // paths: key "big/f1.txt" is path "/big/f1.txt". A key that ends in a slash, with empty data,
    // makes a folder marker.
    void put(const std::string& key, const std::string& data) {
        s3::Body body;
        body.data = data;
        admin_->putObject(bucket_, key, body, std::nullopt);
    }

    // Asks for exactly this key, so a folder that exists only through the objects below it counts
    // as absent. Only a 404 means absent; a refused signature or another failure is rethrown
    // rather than read as "not there".
    bool exists(const std::string& key) {
        try {
            admin_->headObject(bucket_, key);
            return true;
        } catch (const s3::ServiceError& e) {
            if (e.status() == 404) return false;
            throw;
        }
    }

    // The fetched text; a large body reads as its size only, so a failure prints little.
    std::string fetchText(const QMPath& p, std::optional<ByteRange> range = std::nullopt) {
        auto r = adapter_->fetch(p, range);
        // The fetched file is the caller's to remove. It is read first and then deleted, because
        // some tests later check that the temporary directory is empty.
        std::string s = readFile(r.temporaryURL);
        fs::remove(r.temporaryURL);
        // A 6 MiB body, for example, comes back as "<6291456 bytes>", so comparing a large body
        // with its contents through this helper cannot succeed.
        return s.size() > 4096 ? "<" + std::to_string(s.size()) + " bytes>" : s;
    }

    // Upload sources live outside the temporary directory, which the adapter's downloads use.
    fs::path localFile(const std::string& name, const std::string& data) {
        // Creating the directory again is harmless, so each call may do it. A second call with the
        // same name overwrites the earlier file.
        fs::create_directories(home_.root() / "src");
        fs::path p = home_.root() / "src" / name;
        writeFile(p, data);
        return p;
    }

    // Writes the four bytes "head" and then extends the file to `size`; the extension reads as
    // zeros. This gives a multipart-sized source without writing its full contents. A size below 4
    // would cut the text off.
    fs::path sparseFile(const std::string& name, std::int64_t size) {
        fs::path p = localFile(name, "head");
        fs::resize_file(p, static_cast<std::uintmax_t>(size));
        return p;
    }

    // Asks the store itself which multipart uploads in the bucket are neither completed nor
    // aborted, and counts the `<Upload>` elements in the reply. It reads one page of the listing,
    // which is enough for the few uploads a test opens.
    std::size_t openUploads() {
        s3::Call call;
        call.bucket = bucket_;
        call.query = {{"uploads", ""}};
        const std::string body = admin_->send(call).body;
        std::size_t n = 0;
        for (auto pos = body.find("<Upload>"); pos != std::string::npos; pos = body.find("<Upload>", pos + 1)) ++n;
        return n;
    }

    // Counts the parts the adapter starts to send (set before connect()).
    void countParts() {
        // Part uploads are recognised by their partNumber query item; each comparison adds 0 or 1.
        // The counter rises when a request starts, not when it succeeds.
        adapter_->setRequestHook([this](const s3::Call& call) {
            for (const auto& [name, value] : call.query) partsSent_ += name == "partNumber";
        });
        // SetUp() has already connected, so the adapter connects a second time to take the hook
        // into use.
        adapter_->connect();
    }

    // Declared first and so destroyed last: the directories outlive the adapter and the client.
    test::ScopedHome home_;
    // Atomic because a test reads it on one thread while an upload on another thread raises it.
    std::atomic<int> partsSent_{0};
    std::map<std::string, std::string> env_;
    std::string bucket_;
    std::unique_ptr<s3::S3Client> admin_;
    std::unique_ptr<S3Adapter> adapter_;
};

}  // namespace

// Paging through more than one page is the contract suite's; here how keys become folders.
TEST_F(S3ServerTest, ListsMarkersAndCommonPrefixesAsFoldersOnce) {
    // Objects, a marker of the listed folder itself, a marker-only folder, an implicit folder.
    put("big/f1.txt", "x");
    put("big/f2.txt", "x");
    // This key equals the prefix being listed, so the store returns it among the folder's own
    // contents. Passed on, it would look like an item inside "/big".
    put("big/", "");
    put("big/empty/", "");
    put("big/sub/deep.txt", "deep");

    QMEnumeration page = adapter_->enumerate(P("/big"), std::nullopt);
    EXPECT_FALSE(page.hasMore);
    std::set<std::string> names;
    for (const auto& item : page.items) {
        EXPECT_EQ(item.path.parent(), P("/big")) << item.path.description();
        EXPECT_EQ(item.name, item.path.name());
        // insert() reports false for a name already seen, so this fails if a folder is listed
        // twice.
        EXPECT_TRUE(names.insert(item.name).second) << item.name;
        if (item.isDirectory) {
            EXPECT_EQ(item.size, 0);
            // A listing gives folders no version, not even "empty", which has a marker object.
            // stat() differs: there a marker's ETag is reported.
            EXPECT_EQ(item.version, QMVersion{});
        } else {
            EXPECT_EQ(item.size, 1);
            EXPECT_TRUE(item.version.etag && item.modifiedAt);
        }
    }
    // The files, "empty" and "sub"; never the folder's own marker.
    EXPECT_EQ(names, (std::set<std::string>{"empty", "f1.txt", "f2.txt", "sub"}));

    // The root lists "big" once, as a folder.
    auto root = adapter_->enumerate(QMPath(), std::nullopt);
    // Stops the test here on a wrong count, because the next lines read items[0].
    ASSERT_EQ(root.items.size(), 1u);
    EXPECT_TRUE(root.items[0].isDirectory);
    EXPECT_EQ(root.items[0].path, P("/big"));
    EXPECT_FALSE(root.hasMore);
}

TEST_F(S3ServerTest, StatsFilesFoldersAndTheRoot) {
    put("docs/readme.txt", "hello world");
    put("marked/", "");
    put("implicit/inner/x.txt", "x");

    auto file = adapter_->stat(P("/docs/readme.txt"));
    EXPECT_FALSE(file.isDirectory);
    EXPECT_EQ(file.name, "readme.txt");
    EXPECT_EQ(file.size, 11);
    ASSERT_TRUE(file.version.etag && file.modifiedAt);
    EXPECT_EQ(file.version.etag->front(), '"');  // as the store sends it
    // stat() fills in the time inside the version too, whereas the versions returned by fetch()
    // and upload() carry an ETag without a time.
    EXPECT_EQ(file.version.modifiedAt, file.modifiedAt);
    // An hour of tolerance lets the store's clock differ from the local one and still catches a
    // time that was parsed wrongly or left at the epoch.
    EXPECT_LT(std::chrono::abs(*file.modifiedAt - std::chrono::system_clock::now()), std::chrono::hours(1));

    // "/implicit" holds no object directly, just a deeper folder, so it exists solely because some
    // key starts with "implicit/".
    struct Folder {
        const char* path;
        bool hasMarker;
    } folders[] = {{"/docs", false}, {"/marked", true}, {"/implicit", false}, {"/implicit/inner", false}};
    for (const auto& f : folders) {
        auto m = adapter_->stat(P(f.path));
        EXPECT_TRUE(m.isDirectory) << f.path;
        EXPECT_EQ(m.path, P(f.path));
        EXPECT_EQ(m.size, 0);
        // The ETag of a folder is that of its marker object; without a marker there is nothing to
        // take one from.
        EXPECT_EQ(m.version.etag.has_value(), f.hasMarker) << f.path;
    }
    auto root = adapter_->stat(QMPath());
    EXPECT_TRUE(root.isDirectory);
    EXPECT_EQ(root.name, "");

    // "/docs/readme" and "/impl" are beginnings of existing keys but not whole path components.
    // Looking for a folder by prefix without the closing slash would wrongly find them.
    // "/docs/readme.txt/x" lies below a file.
    for (const char* missing : {"/nothing", "/docs/readme", "/docs/readme.txt/x", "/impl"}) {
        EXPECT_EQ(serverCode([&] { adapter_->stat(P(missing)); }), 404) << missing;
    }
}

TEST_F(S3ServerTest, MkdirMoveAndDelete) {
    adapter_->mkdir(P("/x/y"));
    // A created folder is a marker object whose key ends in a slash.
    EXPECT_TRUE(exists("x/y/"));
    EXPECT_TRUE(adapter_->stat(P("/x/y")).isDirectory);
    // For the root, the call has to succeed without writing an object named "/".
    adapter_->mkdir(QMPath());  // the root exists already
    EXPECT_FALSE(exists("/"));

    // Names that need encoding in the URL and in the copy source; a dot-dot name stays a name.
    const std::pair<const char*, const char*> moves[] = {
        {"/a b+c ä.txt", "/moved/c.txt"},
        {"/q?#%&=.txt", "/x/../y"},
    };
    for (const auto& [from, to] : moves) {
        // The source path doubles as the contents, so the check after the move shows that the
        // right object arrived, not merely that some object did.
        adapter_->upload(P(from), localFile("m.txt", from), std::nullopt);
        adapter_->move(P(from), P(to));
        EXPECT_EQ(serverCode([&] { adapter_->stat(P(from)); }), 404) << from;
        EXPECT_EQ(fetchText(P(to)), from);
    }
    // The key has to contain the two dots literally. Had the path been normalised as a URL,
    // "/x/../y" would have become "/y" and the object would be under "y".
    EXPECT_TRUE(exists("x/../y"));
    EXPECT_EQ(serverCode([&] { adapter_->move(P("/absent"), P("/other")); }), 404);
    EXPECT_FALSE(exists("other"));

    // Objects, folders with a marker and contents, folders without a marker, nothing at all.
    put("f.txt", "1");
    put("dir/", "");
    put("dir/a.txt", "a");
    put("dir/sub/b.txt", "b");
    put("nomarker/c.txt", "c");
    // Starts with "dir" but not with "dir/". It survives the deletion of "/dir" only if the
    // folder's keys are matched with their slash.
    put("dirx.txt", "keep");
    adapter_->deleteItem(P("/f.txt"), QMVersion{"\"stale\"", std::nullopt});  // the version is not a condition
    EXPECT_FALSE(exists("f.txt"));
    adapter_->deleteItem(P("/dir"), std::nullopt);
    for (const char* k : {"dir/", "dir/a.txt", "dir/sub/b.txt"}) EXPECT_FALSE(exists(k)) << k;
    EXPECT_TRUE(exists("dirx.txt"));
    adapter_->deleteItem(P("/nomarker"), std::nullopt);
    EXPECT_FALSE(exists("nomarker/c.txt"));
    // The first deletion left neither a marker nor contents, so the folder is gone and a second
    // deletion is an error, not a silent success.
    EXPECT_EQ(serverCode([&] { adapter_->deleteItem(P("/dir"), std::nullopt); }), 404);
    EXPECT_EQ(serverCode([&] { adapter_->deleteItem(P("/never"), std::nullopt); }), 404);
    // Deleting the root is refused as a wrong argument, so such a call cannot empty the bucket.
    EXPECT_THROW(adapter_->deleteItem(QMPath(), std::nullopt), std::invalid_argument);
}

TEST_F(S3ServerTest, FetchesWholeObjectsAndRanges) {
    put("data.bin", "0123456789");
    auto whole = adapter_->fetch(P("/data.bin"), std::nullopt);
    EXPECT_EQ(readFile(whole.temporaryURL), "0123456789");
    EXPECT_EQ(whole.temporaryURL.parent_path(), home_.tmp());
    struct stat st {};
    ASSERT_EQ(::stat(whole.temporaryURL.c_str(), &st), 0);
    // Only the owner may read or write the downloaded file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(whole.version.etag, adapter_->stat(P("/data.bin")).version.etag);
    EXPECT_FALSE(whole.version.modifiedAt);
    // Has to go before the last check of this test, which expects an empty temporary directory.
    fs::remove(whole.temporaryURL);

    // Ranges include the start and exclude the end: {2, 5} gives bytes 2, 3 and 4. The next range,
    // {7, 100}, runs past the ten bytes and is cut to the last three.
    EXPECT_EQ(fetchText(P("/data.bin"), ByteRange{2, 5}), "234");
    EXPECT_EQ(fetchText(P("/data.bin"), ByteRange{7, 100}), "789");
    EXPECT_EQ(fetchText(P("/data.bin"), ByteRange{4, 4}), "");
    EXPECT_EQ(fetchText(P("/absent"), ByteRange{0, 0}), "");  // nothing is asked for
    // An end before the start, or a negative start, is the caller's mistake and is reported as
    // invalid_argument rather than as a server error.
    EXPECT_THROW(adapter_->fetch(P("/data.bin"), ByteRange{5, 2}), std::invalid_argument);
    EXPECT_THROW(adapter_->fetch(P("/data.bin"), ByteRange{-1, 2}), std::invalid_argument);

    // Failures leave no temporary file behind.
    EXPECT_EQ(serverCode([&] { adapter_->fetch(P("/absent"), std::nullopt); }), 404);
    // The object has ten bytes, so a range that starts at 50 has nothing to return and the store
    // answers 416. An end past the object is accepted; a start past it is not.
    EXPECT_EQ(serverCode([&] { adapter_->fetch(P("/data.bin"), ByteRange{50, 60}); }), 416);
    EXPECT_EQ(serverCode([&] { adapter_->downloadVersion(P("/absent"), "v"); }), 404);
    EXPECT_TRUE(fs::is_empty(home_.tmp()));
}

TEST_F(S3ServerTest, UploadsInOneRequestOrInParts) {
    auto small = adapter_->upload(P("/up/small.txt"), localFile("small.txt", "small contents"), std::nullopt);
    // The version returned by the upload has to match what the store reports afterwards, since
    // callers use it as the condition of their next upload.
    EXPECT_EQ(small.newVersion.etag, adapter_->stat(P("/up/small.txt")).version.etag);
    EXPECT_FALSE(small.newVersion.modifiedAt);
    EXPECT_EQ(fetchText(P("/up/small.txt")), "small contents");
    adapter_->upload(P("/up/empty"), localFile("empty", ""), std::nullopt);
    EXPECT_EQ(adapter_->stat(P("/up/empty")).size, 0);

    // Exactly the threshold: four parts of 16 MiB.
    fs::path big = sparseFile("big.bin", S3Adapter::multipartThreshold);
    {
        // Opened for update, because a plain write mode would truncate the file and lose its size
        // and its "head".
        std::FILE* f = std::fopen(big.c_str(), "r+b");
        // Offset 40 MiB falls in the third part, which covers 32 to 48 MiB. Finding the text there
        // later shows that each part was read from its own offset and put together in order.
        std::fseek(f, 40 << 20, SEEK_SET);
        std::fputs("middle", f);
        std::fclose(f);
    }
    auto result = adapter_->upload(P("/up/big.bin"), big, std::nullopt);
    ASSERT_TRUE(result.newVersion.etag);
    // The ETag of an object assembled from parts ends in a dash and the number of parts, so "-4"
    // proves that the file went up in four.
    EXPECT_NE(result.newVersion.etag->find("-4"), std::string::npos) << *result.newVersion.etag;
    auto m = adapter_->stat(P("/up/big.bin"));
    EXPECT_EQ(m.size, S3Adapter::multipartThreshold);
    EXPECT_EQ(m.version.etag, result.newVersion.etag);
    EXPECT_EQ(fetchText(P("/up/big.bin"), ByteRange{40 << 20, (40 << 20) + 6}), "middle");
    EXPECT_EQ(fetchText(P("/up/big.bin"), ByteRange{0, 4}), "head");
    EXPECT_EQ(openUploads(), 0u);
    adapter_->deleteItem(P("/up/big.bin"), std::nullopt);

    try {
        adapter_->upload(P("/up/x"), home_.root() / "missing", std::nullopt);
        FAIL() << "a missing source was uploaded";
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e.kind(), QMAdapterError::Case::localIOError);
        // rfind() with position 0 tests whether the text starts with this phrase; what follows it
        // is not compared.
        EXPECT_EQ(e.text().rfind("Could not stat upload source: ", 0), 0u) << e.text();
    }
}

TEST_F(S3ServerTest, ConditionalUploadsRefuseAChangedObject) {
    // Accepted and stale versions of one PUT are the contract suite's; here the conflict's version,
    // a version without ETag, and the same for an upload in parts.
    const QMPath path = P("/doc.txt");
    auto v1 = adapter_->upload(path, localFile("v1", "one"), std::nullopt).newVersion;
    // This upload is conditional on v1 and replaces it, so from here on v1 is the stale version
    // that the refusals below are tried with.
    auto v2 = adapter_->upload(path, localFile("v2", "two"), v1).newVersion;
    // A stale writer, in one PUT or in parts, is refused with the object's version; nothing changes.
    const auto expectConflictNamingTheObject = [&](const fs::path& contents) {
        try {
            adapter_->upload(path, contents, v1);
            ADD_FAILURE() << "a stale version was accepted";
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::conflict) << e.what();
            EXPECT_EQ(e.path(), path);
            // The conflict has to carry the version now on the store, so a caller learns what it
            // collided with without asking again.
            EXPECT_EQ(e.currentRemoteVersion().etag, adapter_->stat(path).version.etag);
        }
    };
    expectConflictNamingTheObject(localFile("v3", "three"));
    EXPECT_EQ(adapter_->stat(path).version.etag, v2.etag);
    adapter_->upload(path, localFile("v4", "four"), QMVersion{std::nullopt, std::nullopt});  // no etag: unconditional
    EXPECT_EQ(fetchText(path), "four");

    // A stale multipart upload is aborted as well: nothing stays open on the store.
    fs::path big = sparseFile("big.bin", S3Adapter::multipartThreshold);
    expectConflictNamingTheObject(big);
    // Four bytes is the length of "four": the refused 64 MiB upload did not replace the object.
    EXPECT_EQ(adapter_->stat(path).size, 4);
    EXPECT_EQ(openUploads(), 0u);
    // Takes the version from stat(), which also carries a time, and shows that it is accepted as a
    // condition for an upload in parts.
    auto current = adapter_->stat(path).version;
    auto replaced = adapter_->upload(path, big, current).newVersion;
    EXPECT_EQ(adapter_->stat(path).size, S3Adapter::multipartThreshold);
    EXPECT_EQ(adapter_->stat(path).version.etag, replaced.etag);
    adapter_->deleteItem(path, std::nullopt);
}

TEST_F(S3ServerTest, ASmallFileCreatedEmptyThenWrittenLandsWhole) {
    // A shell redirect creates the file empty, then sends its contents against the empty object's
    // version; appending sends again against that one.
    for (const char* name : {"/hello.txt", "/grüße – ünïcödé.txt"}) {
        SCOPED_TRACE(name);
        const QMPath path = P(name);
        // Each upload returns the version that the next one is conditional on. A wrong version
        // from the empty upload would make the following write fail with a conflict.
        auto empty = adapter_->upload(path, localFile("empty", ""), std::nullopt).newVersion;
        auto hello = adapter_->upload(path, localFile("hello", "hello\n"), empty).newVersion;
        EXPECT_EQ(fetchText(path), "hello\n");
        adapter_->upload(path, localFile("more", "hello\nmore\n"), hello);
        EXPECT_EQ(fetchText(path), "hello\nmore\n");
        // "hello" and "more", each with its line break, make 6 + 5 = 11 bytes.
        EXPECT_EQ(adapter_->stat(path).size, 11);
    }
}

TEST_F(S3ServerTest, MovingAFolderIsRefusedAndTouchesNothing) {
    put("src/", "");
    put("src/a.txt", "a");
    put("target/", "");
    put("target/kept.txt", "kept");
    put("empty-target/", "");
    // Tries a target folder with contents, one with just a marker, and one that does not exist;
    // the refusal must not depend on which it is.
    for (const char* target : {"/target", "/empty-target", "/new"}) {
        SCOPED_TRACE(target);
        try {
            adapter_->move(P("/src"), P(target));
            ADD_FAILURE() << "a folder was moved";
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::notImplemented) << e.what();
        }
    }
    for (const char* key : {"src/", "src/a.txt", "target/", "target/kept.txt", "empty-target/"})
        EXPECT_TRUE(exists(key)) << key;
    // The refusal comes before anything is written: no marker for the new folder has appeared.
    EXPECT_FALSE(exists("new/"));
}

TEST_F(S3ServerTest, ListsAndDownloadsVersionsOfExactlyOneObject) {
    // Has to precede the uploads; otherwise the second one would replace the first and leave a
    // single version.
    test::setBucketVersioning(*admin_, bucket_, "Enabled");
    EXPECT_TRUE(adapter_->supportsVersioning());

    const QMPath path = P("/a.txt");
    adapter_->upload(path, localFile("1", "first"), std::nullopt);
    adapter_->upload(path, localFile("2", "second"), std::nullopt);
    // Its key starts with "a.txt", so a version listing by prefix returns it as well. The adapter
    // has to keep just the entries whose key matches exactly.
    adapter_->upload(P("/a.txt.bak"), localFile("3", "backup"), std::nullopt);

    auto versions = adapter_->listVersions(path);
    ASSERT_EQ(versions.size(), 2u);
    std::set<std::string> ids;
    int current = 0;
    for (const auto& v : versions) {
        ids.insert(v.id);
        current += v.isCurrentVersion;
        EXPECT_GT(v.modifiedAt, Date{});
        const Bytes bytes = adapter_->downloadVersion(path, v.id);
        const std::string text(bytes.begin(), bytes.end());
        // Downloading by id has to give the contents of that id: the older version still reads
        // "first" although the key now holds "second".
        EXPECT_EQ(text, v.isCurrentVersion ? "second" : "first");
        EXPECT_EQ(v.sizeBytes, static_cast<std::int64_t>(text.size()));
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(adapter_->listVersions(P("/a.txt.bak")).size(), 1u);
    // "/a" is the beginning of both keys but not an object, so its version list is empty rather
    // than an error.
    EXPECT_TRUE(adapter_->listVersions(P("/a")).empty());
    EXPECT_EQ(serverCode([&] { adapter_->downloadVersion(path, "no-such-version"); }), 404);
}

TEST_F(S3ServerTest, WrongSecretMissingBucketAndNotConnected) {
    // The random part makes the secret distinctive, so finding it in a message or log line can
    // only mean that it leaked there.
    const std::string secret = "wrong-secret-" + randomSuffix();
    std::vector<std::string> logged;
    std::mutex logMutex;
    // Lowers the level so that debug records, the most detailed ones, are searched for the secret
    // as well.
    platform::setMinimumLogLevel(platform::LogLevel::Debug);
    platform::setLogSinkForTesting([&](const platform::LogRecord& r) {
        // The sink locks because log records may arrive from a thread other than the test's.
        std::lock_guard lock(logMutex);
        logged.push_back(r.message);
    });

    auto wrong = makeAdapter(bucket_, secret);
    wrong->connect();  // nothing is sent yet
    std::vector<std::string> messages;
    // Keeps the text of whatever is thrown, whether an adapter error or the untranslated error of
    // a listing. A call that does not throw adds nothing, which the later count of messages
    // reveals.
    const auto collect = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            messages.push_back(e.what());
        }
    };
    EXPECT_EQ(serverCode([&] { wrong->stat(P("/x")); }), 403);
    EXPECT_EQ(serverCode([&] { wrong->upload(P("/x"), localFile("x", "x"), std::nullopt); }), 403);
    try {
        wrong->enumerate(QMPath(), std::nullopt);  // listing failures stay untranslated
        FAIL();
    } catch (const s3::ServiceError& e) {
        EXPECT_EQ(e.status(), 403);
    }
    collect([&] { wrong->stat(P("/x")); });
    collect([&] { wrong->fetch(P("/x"), std::nullopt); });
    collect([&] { wrong->enumerate(QMPath(), std::nullopt); });

    auto missing = makeAdapter("qmt-missing-" + randomSuffix(), env_.at("SECRET_KEY"));
    missing->connect();
    EXPECT_EQ(serverCode([&] { missing->stat(QMPath()); }), 404);
    EXPECT_EQ(serverCode([&] { missing->stat(P("/k")); }), 404);
    EXPECT_EQ(serverCode([&] { missing->fetch(P("/k"), std::nullopt); }), 404);
    EXPECT_EQ(serverCode([&] { adapter_->fetch(P("/no/such/key"), std::nullopt); }), 404);
    collect([&] { missing->stat(P("/k")); });

    // The sink refers to local variables of this test, so it has to be removed before they go out
    // of scope.
    platform::setLogSinkForTesting(nullptr);
    platform::setMinimumLogLevel(platform::LogLevel::Info);
    // Each of the four collect() calls has to have failed; a missing message would mean that one
    // of them succeeded.
    ASSERT_EQ(messages.size(), 4u);
    for (const auto& m : messages) EXPECT_EQ(m.find(secret), std::string::npos) << m;
    // Without any record, the search for the secret below would pass without having checked
    // anything.
    EXPECT_FALSE(logged.empty());
    for (const auto& m : logged) EXPECT_EQ(m.find(secret), std::string::npos) << m;

    S3Adapter fresh(S3Adapter::Config{bucket_, "a", "s", "us-east-1", env_.at("ENDPOINT"), false});
    const int notConnected = -1000 - int(QMAdapterError::Case::notConnected);
    // The first round runs on an adapter that was never connected, the second on one that was
    // connected and disconnected again; both have to refuse alike.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(serverCode([&] { fresh.stat(P("/a")); }), notConnected);
        EXPECT_EQ(serverCode([&] { fresh.enumerate(QMPath(), std::nullopt); }), notConnected);
        EXPECT_EQ(serverCode([&] { fresh.fetch(P("/a"), std::nullopt); }), notConnected);
        EXPECT_EQ(serverCode([&] { fresh.mkdir(P("/a")); }), notConnected);
        EXPECT_EQ(serverCode([&] { fresh.listVersions(P("/a")); }), notConnected);
        fresh.connect();
        fresh.disconnect();
    }
}

TEST(S3ModificationTimeText, KeepsSecondsAndNanosecondsAndReadsOtherWriters) {
    using std::chrono::nanoseconds;
    // The expected texts have nine fraction digits, so Date has to resolve nanoseconds; with a
    // coarser clock the cast would drop digits and the comparisons would fail.
    const auto at = [](std::int64_t ns) { return Date(std::chrono::duration_cast<Date::duration>(nanoseconds(ns))); };
    const struct {
        std::int64_t ns;
        const char* text;
    } written[] = {
        {1'700'000'000'123'456'789, "1700000000.123456789"},
        {0, "0.000000000"},
        {5, "0.000000005"},
        {-1'500'000'000, "-1.500000000"},
    };
    for (const auto& w : written) {
        // The sign applies to the whole number: -1,500,000,000 ns is written as "-1.500000000",
        // not as -2 seconds plus a half.
        EXPECT_EQ(S3Adapter::mtimeText(at(w.ns)), w.text);
        EXPECT_EQ(S3Adapter::mtimeFromText(w.text), at(w.ns)) << w.text;
    }
    // Whole seconds, shorter and longer fractions; anything else is no time.
    const struct {
        // Two rows need care. A tenth fraction digit is accepted and does not change the result.
        // "99999999999" seconds would be 10^20 ns, more than 64 bits can hold, so it yields no
        // time instead of an overflowed one.
        const char* text;
        std::optional<std::int64_t> ns;
    } read[] = {
        {"1700000000", 1'700'000'000'000'000'000},
        {"1700000000.5", 1'700'000'000'500'000'000},
        {"1700000000.1234567891", 1'700'000'000'123'456'789},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"1e9", std::nullopt},
        {" 17", std::nullopt},
        {"2025-01-01T00:00:00Z", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& r : read) {
        EXPECT_EQ(S3Adapter::mtimeFromText(r.text), r.ns ? std::optional<Date>(at(*r.ns)) : std::nullopt) << r.text;
    }
}

TEST_F(S3ServerTest, KeepsAModificationTimeAsUserMetadata) {
    // Built by hand because the content type and the owner have to be set as headers, as another
    // program writing to the bucket might do.
    s3::Call typed;
    typed.method = "PUT";
    typed.bucket = bucket_;
    typed.key = "doc.txt";
    typed.headers = {{"content-type", "text/plain"}, {"x-amz-meta-owner", "ünïcode tool"}};
    typed.body.data = "contents";
    admin_->send(typed);
    const auto before = adapter_->stat(P("/doc.txt"));

    // The second time lies one day and one nanosecond before the epoch, which tests a negative
    // value with a fraction. The loop sets it last, so it is the one still stored afterwards.
    const Date times[] = {Date(std::chrono::nanoseconds(1'700'000'000'123'456'789)),
                          Date(std::chrono::nanoseconds(-86'400'000'000'001))};
    for (const Date t : times) {
        SCOPED_TRACE(S3Adapter::mtimeText(t));
        const auto set = adapter_->setModificationTime(P("/doc.txt"), t);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->modifiedAt, t);
        EXPECT_EQ(set->size, 8);
        EXPECT_EQ(set->version.etag, before.version.etag) << "the metadata copy keeps the ETag";
        const auto read = adapter_->stat(P("/doc.txt"));
        EXPECT_EQ(read.modifiedAt, t);
        // The returned version equals a fresh stat(), time included, so a caller can keep the
        // returned item instead of asking again.
        EXPECT_EQ(read.version, set->version);
        EXPECT_EQ(read.size, 8);
    }
    const s3::ObjectHead head = admin_->headObject(bucket_, "doc.txt");
    // Looks a header up by its exact lowercase name. The fallback text makes a lost header show up
    // clearly in a failed comparison.
    const auto header = [&](const std::string& name) -> std::string {
        for (const auto& [n, v] : head.metadata) {
            if (n == name) return v;
        }
        return "<none>";
    };
    // Storing the time rewrites the object's metadata, so the copy has to carry over the content
    // type and foreign entries; otherwise they would be lost.
    EXPECT_EQ(header("content-type"), "text/plain");
    EXPECT_EQ(header("x-amz-meta-owner"), "ünïcode tool");
    EXPECT_EQ(fetchText(P("/doc.txt")), "contents");

    // A listing carries no user metadata: it gives the store's time.
    const auto listed = adapter_->enumerate(QMPath(), std::nullopt);
    ASSERT_EQ(listed.items.size(), 1u);
    // Compared with times[1], the time set last: if the listing did return user metadata, this is
    // the value it would show.
    EXPECT_NE(listed.items[0].modifiedAt, times[1]);
    EXPECT_EQ(listed.items[0].version.etag, before.version.etag);

    // New contents are a new modification: the upload's own time.
    adapter_->upload(P("/doc.txt"), localFile("new", "new contents"), std::nullopt);
    // An upload replaces the object together with its metadata, so the stored time is gone and
    // stat() falls back to the store's own.
    EXPECT_LT(std::chrono::abs(*adapter_->stat(P("/doc.txt")).modifiedAt - std::chrono::system_clock::now()),
              std::chrono::hours(1));

    // An object assembled from parts keeps its ETag through the copy as well.
    const auto uploadId = admin_->createMultipartUpload(bucket_, "parts.bin");
    ASSERT_TRUE(uploadId);
    s3::Body part;
    part.data = "one part";
    // A single short part is allowed because the minimum part size does not apply to the last
    // part. The resulting ETag ends in "-1".
    const auto partTag = admin_->uploadPart(bucket_, "parts.bin", *uploadId, 1, part);
    admin_->completeMultipartUpload(bucket_, "parts.bin", *uploadId, {{1, *partTag}}, std::nullopt);
    const auto assembled = adapter_->stat(P("/parts.bin")).version.etag;
    ASSERT_TRUE(assembled && assembled->find("-1") != std::string::npos) << assembled.value_or("");
    const auto setOnParts = adapter_->setModificationTime(P("/parts.bin"), times[0]);
    ASSERT_TRUE(setOnParts);
    EXPECT_EQ(setOnParts->version.etag, adapter_->stat(P("/parts.bin")).version.etag);
    EXPECT_EQ(setOnParts->version.etag, assembled);
    EXPECT_EQ(adapter_->stat(P("/parts.bin")).modifiedAt, times[0]);

    // Folders and the root have no object to carry it; a missing item is a 404.
    put("dir/", "");
    put("implicit/x", "x");
    for (const char* folder : {"/dir", "/implicit", "/"}) {
        // An empty result, not an exception, tells the caller that the time could not be kept.
        EXPECT_FALSE(adapter_->setModificationTime(P(folder), times[0])) << folder;
    }
    EXPECT_EQ(serverCode([&] { adapter_->setModificationTime(P("/absent"), times[0]); }), 404);
    EXPECT_FALSE(exists("absent"));
}

TEST_F(S3ServerTest, CreatesASmallFileWithOnePutAndReadsNothingBack) {
    std::mutex mutex;
    std::vector<std::string> requests;
    adapter_->setRequestHook([&](const s3::Call& call) {
        std::lock_guard lock(mutex);
        requests.push_back(call.method + " " + call.key);
    });
    adapter_->connect();
    const auto sent = [&] {
        std::lock_guard lock(mutex);
        // Hands back the requests recorded since the previous call and clears the list, so each
        // check sees just its own step. Calls that ignore the result serve to clear it.
        return std::exchange(requests, {});
    };

    // Rounded down because the store may give times in whole seconds: for a start at 5.7 s, an
    // object dated 5 s would otherwise seem older than the test.
    const Date start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto created = adapter_->uploadIfAbsent(P("/new file.txt"), localFile("n", "fresh"));
    // One PUT and no HEAD before or after it: refusing an existing object is left to the store,
    // and the returned item is made without reading it back.
    EXPECT_EQ(sent(), std::vector<std::string>{"PUT new file.txt"});
    ASSERT_TRUE(created);
    const auto stat = adapter_->stat(P("/new file.txt"));
    EXPECT_EQ(created->path, P("/new file.txt"));
    EXPECT_EQ(created->name, "new file.txt");
    EXPECT_FALSE(created->isDirectory);
    EXPECT_EQ(created->size, stat.size);
    EXPECT_EQ(created->version.etag, stat.version.etag);
    ASSERT_TRUE(created->modifiedAt);
    EXPECT_GE(*created->modifiedAt, start);
    EXPECT_LE(*created->modifiedAt, std::chrono::system_clock::now());
    sent();

    // An existing object is refused with its version and stays as it was.
    try {
        adapter_->uploadIfAbsent(P("/new file.txt"), localFile("o", "other"));
        ADD_FAILURE() << "an existing object was replaced";
    } catch (const QMAdapterError& e) {
        ASSERT_EQ(e.kind(), QMAdapterError::Case::conflict) << e.what();
        // The caller gets the version of the object that was in the way, which here is still the
        // first upload's.
        EXPECT_EQ(e.currentRemoteVersion().etag, stat.version.etag);
    }
    EXPECT_EQ(fetchText(P("/new file.txt")), "fresh");
    sent();

    // A file for a multipart upload is left to the caller, untouched.
    EXPECT_FALSE(adapter_->uploadIfAbsent(P("/big.bin"), sparseFile("big.bin", S3Adapter::multipartThreshold)));
    // The decision rests on the local file's size alone, so not one request goes out.
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(exists("big.bin"));

    // Setting a time costs a HEAD and a copy, even on an object written here: radosgw ignores
    // x-amz-copy-source-if-match, so only the HEAD tells whether another writer has given the object
    // a content type or metadata since (which the copy must keep).
    const Date t(std::chrono::nanoseconds(1'600'000'000'987'654'321));
    const auto created2 = adapter_->uploadIfAbsent(P("/t.txt"), localFile("t", "timed"));
    sent();
    const auto timed = adapter_->setModificationTime(P("/t.txt"), t);
    // Both requests name the same key: the object is copied onto itself with new metadata.
    EXPECT_EQ(sent(), (std::vector<std::string>{"HEAD t.txt", "PUT t.txt"}));
    ASSERT_TRUE(timed && created2);
    EXPECT_EQ(timed->version.etag, created2->version.etag);
    EXPECT_EQ(adapter_->stat(P("/t.txt")).version, timed->version);
    EXPECT_EQ(adapter_->stat(P("/t.txt")).modifiedAt, t);
}

TEST_F(S3ServerTest, AnInterruptedMultipartUploadLeavesNothingUnfinished) {
    test::TcpProxy relay(env_.at("HOST"), std::stoi(env_.at("PORT")));
    const auto adapter = adapterThrough(relay, 5);
    S3Adapter& a = *adapter;
    const fs::path big = sparseFile("big.bin", S3Adapter::multipartThreshold);
    const QMPath path = P("/big.bin");
    // Parts are sent only once the store's reply named the upload: cutting then (never while that
    // reply is on its way) leaves an upload the adapter knows.
    std::atomic<bool> sendingParts{false};
    a.setRequestHook([&](const s3::Call& call) {
        for (const auto& [name, value] : call.query) sendingParts = sendingParts || name == "partNumber";
    });
    a.connect();

    // The connection goes away while the parts are on their way; the abort cannot reach the store.
    const auto interrupt = [&] {
        // The delay stretches each transfer, so the cut falls while parts are still under way and
        // not after they have finished.
        relay.setDelay(std::chrono::milliseconds(20));
        sendingParts = false;
        std::atomic<bool> done{false};
        std::thread cutter([&] {
            while (!done && !sendingParts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The loop above also ends on `done`, so this thread finishes even if the upload fails
            // before sending a part.
            relay.setDown(true);
        });
        EXPECT_THROW(a.upload(path, big, std::nullopt), QMAdapterError);
        // Set before join(), because otherwise a cutter that never saw a part would wait forever.
        done = true;
        cutter.join();
        // This count goes to the store directly and not through the relay, so it works while the
        // connection is cut. One upload is left because its abort could not get through.
        EXPECT_EQ(openUploads(), 1u);
        relay.setDelay(std::chrono::milliseconds(0));
        relay.setDown(false);
    };
    // Both retries use the same adapter that was interrupted, which still knows the upload it
    // failed to abort.
    const std::pair<const char*, std::function<void()>> retries[] = {
        {"the next upload", [&] { a.upload(path, big, std::nullopt); }},
        {"the next connect", [&] { a.connect(); }},
    };
    for (const auto& [name, retry] : retries) {
        SCOPED_TRACE(name);
        interrupt();
        retry();
        // Zero is also what the next round needs: interrupt() expects exactly one open upload
        // afterwards.
        EXPECT_EQ(openUploads(), 0u);
    }
    EXPECT_EQ(adapter_->stat(path).size, S3Adapter::multipartThreshold);

    // An upload left behind where no abort was ever tried (a crash, a lost reply) goes with the
    // next send of its key; another key's stays.
    for (const char* key : {"big.bin", "big.bin.other"}) ASSERT_TRUE(admin_->createMultipartUpload(bucket_, key));
    // This adapter did not start either upload and cannot remember them, so it has to find the
    // leftover by asking the store.
    adapter_->upload(path, big, std::nullopt);
    EXPECT_EQ(openUploads(), 1u);
    // The listing for "big.bin" also returns "big.bin.other", since it matches by prefix. Aborting
    // all that it returns would destroy another key's upload, so the whole key has to be compared.
    EXPECT_EQ(admin_->listMultipartUploads(bucket_, "big.bin").at(0).key, "big.bin.other");
}

// A file still being written: its parts go as they fill, and the key changes only at the completion.
TEST_F(S3ServerTest, AFileStillBeingWrittenIsSentPartByPartAndLandsOnlyWhenFinished) {
    countParts();
    // Two full parts and 8 MiB more, so the finished object has three parts, the last one short.
    const std::string contents = test::patternText(static_cast<std::size_t>(2 * S3Adapter::partSize + (8 << 20)));
    put("existing.bin", "old contents");
    const struct {
        const char* key;
        bool expectVersion;
    } cases[] = {{"new.bin", false}, {"existing.bin", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const QMPath path = P(std::string("/") + c.key);
        // The new key is sent without a condition, the existing one on condition that its version
        // is still the current one.
        const auto expected = c.expectVersion ? std::optional(adapter_->stat(path).version) : std::nullopt;
        partsSent_ = 0;
        platform::GrowingFile file(home_.root() / (std::string("growing-") + c.key));
        std::optional<QMPutResult> put;
        // Runs beside the writer, because uploadStream() does not return until the file is
        // finished. `put` is written on this thread and may be read only after the join.
        std::thread uploader([&] { put = adapter_->uploadStream(path, file, expected); });

        // Two full parts and a little: both are on their way while the writer still writes...
        test::appendPieces(file, contents, 0, static_cast<std::size_t>(2 * S3Adapter::partSize + 1));
        // Parts have to leave before finish() is called; an upload that waited for the whole file
        // would not reach two here.
        EXPECT_TRUE(test::eventually([&] { return partsSent_ >= 2; }));
        EXPECT_EQ(openUploads(), 1u);
        // ...and the key is as it was.
        if (c.expectVersion) {
            EXPECT_EQ(fetchText(path), "old contents");
        } else {
            EXPECT_FALSE(exists(c.key));
        }
        // Continues at the offset where the first call stopped, so the pieces together give
        // `contents` without a gap or an overlap.
        test::appendPieces(file, contents, static_cast<std::size_t>(2 * S3Adapter::partSize + 1), contents.size());
        // Marks the end of the file, which lets the short last part go out. It has to come before
        // the join, or the uploader would keep waiting for more bytes.
        file.finish();
        uploader.join();

        ASSERT_TRUE(put && put->newVersion.etag);
        EXPECT_NE(put->newVersion.etag->find("-3"), std::string::npos) << *put->newVersion.etag;
        EXPECT_EQ(adapter_->stat(path).version.etag, put->newVersion.etag);
        auto fetched = adapter_->fetch(path, std::nullopt);
        // Compared inside EXPECT_TRUE so that a failure does not print tens of megabytes.
        EXPECT_TRUE(readFile(fetched.temporaryURL) == contents);
        fs::remove(fetched.temporaryURL);
        EXPECT_EQ(openUploads(), 0u);
    }

    // A file that ends within one part goes in one PutObject; a stale version is refused.
    partsSent_ = 0;
    platform::GrowingFile small(home_.root() / "small");
    small.append("small", 5);
    // The file is complete before uploadStream() is called, so no second thread is needed here.
    small.finish();
    const auto v = adapter_->uploadStream(P("/small.txt"), small, std::nullopt).newVersion;
    EXPECT_EQ(partsSent_, 0);
    EXPECT_EQ(fetchText(P("/small.txt")), "small");
    EXPECT_EQ(v.etag, adapter_->stat(P("/small.txt")).version.etag);
    EXPECT_EQ(serverCode([&] {
                  // The same file is streamed a second time: sending it does not use it up.
                  adapter_->uploadStream(P("/existing.bin"), small, QMVersion{"\"stale\"", std::nullopt});
              }),
              -1000 - int(QMAdapterError::Case::conflict));
}

TEST_F(S3ServerTest, AnAbandonedFileAbortsItsMultipartUploadAndChangesNothing) {
    countParts();
    put("doc.bin", "old contents");
    const std::string contents = test::patternText(static_cast<std::size_t>(S3Adapter::partSize + (1 << 20)));
    platform::GrowingFile file(home_.root() / "growing");
    // Here the writer has its own thread and the upload runs on the test's, so the exception can
    // be caught where uploadStream() throws it.
    std::thread writer([&] {
        test::appendPieces(file, contents, 0, contents.size());
        // Abandoned once the first part is on its way.
        test::eventually([&] { return partsSent_ >= 1; });
        // The exception given here is the one that uploadStream() throws to its caller, so the
        // reason for giving up is not replaced by an adapter error.
        file.abandon(std::make_exception_ptr(test::WriterGaveUp("the program seeked back")));
    });
    EXPECT_THROW(adapter_->uploadStream(P("/doc.bin"), file, std::nullopt), test::WriterGaveUp);
    writer.join();
    // Shows that a multipart upload had really begun; without it, finding none open below would
    // prove nothing about the abort.
    EXPECT_GE(partsSent_, 1);
    EXPECT_EQ(fetchText(P("/doc.bin")), "old contents");
    EXPECT_EQ(openUploads(), 0u) << "no unfinished upload stays on the store";
}

TEST_F(S3ServerTest, AStreamedFetchHandsOnTheBytesAsTheyArrive) {
    const std::string contents = test::patternText(6u << 20);
    put("big.bin", contents);
    platform::GrowingFile into(home_.root() / "download");
    // Started before the fetch, so it follows the file while the bytes are still arriving.
    test::FollowingReader reader(into);
    const QMVersion version = adapter_->fetchStream(P("/big.bin"), into);
    EXPECT_TRUE(reader.join() == contents);
    // The final length is known once the file is finished, so this also shows that the fetch
    // marked its end.
    EXPECT_EQ(into.finalLength(), static_cast<std::int64_t>(contents.size()));
    EXPECT_EQ(version.etag, adapter_->stat(P("/big.bin")).version.etag);

    platform::GrowingFile missing(home_.root() / "missing");
    EXPECT_EQ(serverCode([&] { adapter_->fetchStream(P("/missing"), missing); }), 404);
    // A failed fetch has to abandon the file; a reader following it would otherwise wait for bytes
    // that will not come.
    EXPECT_TRUE(missing.abandoned());
    // The bytes go straight into the given file: neither the successful nor the failed fetch
    // leaves anything in the temporary directory.
    EXPECT_TRUE(fs::is_empty(home_.tmp()));
}
