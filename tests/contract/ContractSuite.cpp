// One suite for every adapter: each call of the storage contract, its answers and its failures, against
// the real test servers (SMB, SFTP, WebDAV, S3) and through the content-encryption wrapper over one of
// them. Adapters are built from mount records the way the extension builds them. What only one
// protocol has (SMB sleep and wake, SFTP host keys, S3 versions and multipart, the WebDAV parser) is
// tested in that protocol's own folder.

#include "Platform/Defaults.hpp"
#include "QuillmereProtocols/Encryption/CryptomatorAdapter.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/MountAdvancedSettings.hpp"
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"
#include "support/HeldServer.hpp"
#include "support/ServerMounts.hpp"
#include "support/TcpProxy.hpp"
#include "support/ProcessHome.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

using namespace qm;
namespace fs = std::filesystem;

namespace {

// Fetches write into TMPDIR and the known-hosts location is fixed once per process: one private home
// for the whole program.
[[maybe_unused]] auto* const privateHome = test::useProcessHome();

// What a failure means in the contract's terms; anything else is reported as it came.
std::string contractCase(const std::function<void()>& call) {
    try {
        call();
    } catch (const QMAdapterError& e) {
        switch (e.kind()) {
            case QMAdapterError::Case::serverError:
                if (e.code() == 404) return "no such item";
                if (e.code() == 401 || e.code() == 403) return "refused";
                if (e.code() == 409) return "occupied";
                if (e.code() == 400 || e.code() == 414) return "name refused";
                if (e.code() == 412) return "changed";
                return "server error " + std::to_string(e.code()) + ": " + e.text();
            case QMAdapterError::Case::conflict: return "changed";
            case QMAdapterError::Case::notConnected: return "not connected";
            case QMAdapterError::Case::timeout: return "timeout";
            case QMAdapterError::Case::notImplemented: return "not implemented";
            default: return std::string("adapter error: ") + e.what();
        }
    } catch (const SMBAdapterError& e) {
        switch (e.kind()) {
            case SMBAdapterError::Case::pathNotFound: return "no such item";
            case SMBAdapterError::Case::authenticationFailed:
            case SMBAdapterError::Case::permissionDenied: return "refused";
            case SMBAdapterError::Case::uploadConflict: return "changed";
            case SMBAdapterError::Case::notConnected: return "not connected";
            case SMBAdapterError::Case::notImplemented: return "not implemented";
            default: return std::string("SMB error: ") + e.what();
        }
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "success";
}

// One version of an item: the entity tag where the store gives one (a weak tag matches its strong
// form, as conditional requests compare them), else the modification time.
bool sameVersion(const QMVersion& a, const QMVersion& b) {
    const auto strong = [](std::string tag) { return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag; };
    if (a.etag && b.etag) return strong(*a.etag) == strong(*b.etag);
    return a.modifiedAt == b.modifiedAt;
}

// Bytes no stretch of which repeats another, so a piece sent twice, lost or out of order shows.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// The reason a writer gives when it stops writing a file half-way.
struct WriterGaveUp : std::runtime_error {
    WriterGaveUp() : std::runtime_error("the writer gave up") {}
};

// An upload of a file its writer (the test) is still writing: the adapter's uploadStream runs on a
// thread of its own from the start, while the test appends pieces.
class StreamedUpload {
public:
    StreamedUpload(QMProtocolAdapter& adapter, const QMPath& path, const std::optional<QMVersion>& expected,
                   fs::path local)
        : local_(std::move(local)), file_(local_) {
        result_ = std::async(std::launch::async,
                             [&adapter, path, expected, this] { return adapter.uploadStream(path, file_, expected); });
    }
    ~StreamedUpload() {
        file_.abandon();  // a test that stopped early never leaves the upload waiting for bytes
        if (result_.valid()) result_.wait();
        std::error_code ec;
        fs::remove(local_, ec);
    }
    StreamedUpload(const StreamedUpload&) = delete;
    StreamedUpload& operator=(const StreamedUpload&) = delete;

    // Appends bytes [from, to) of `contents` in pieces of uneven sizes, as a program's writes come.
    void write(const std::string& contents, std::size_t from, std::size_t to) {
        std::size_t piece = 65536;
        for (std::size_t at = from; at < to;) {
            const std::size_t n = std::min(piece, to - at);
            file_.append(contents.data() + at, n);
            at += n;
            piece = piece * 3 % 1048573 + 4096;
        }
    }
    void finish() { file_.finish(); }
    void abandon(std::exception_ptr why) { file_.abandon(std::move(why)); }
    // What the upload gave, or its error.
    QMPutResult result() { return result_.get(); }

private:
    fs::path local_;
    platform::GrowingFile file_;
    std::future<QMPutResult> result_;
};

// Reads a growing file from its start as it grows, up to its end (throws when it is abandoned).
std::string follow(platform::GrowingFile& file) {
    std::string out;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const std::size_t n = file.read(static_cast<std::int64_t>(out.size()), buffer.data(), buffer.size());
        if (n == 0) return out;
        out.append(buffer.data(), n);
    }
}

// A file that was there before a streamed upload: its bytes and its version.
struct Earlier {
    std::string bytes;
    QMVersion version;
};

struct Target {
    std::string label;     // "smb", ..., "sftp+cryptomator"
    std::string protocol;  // the server under it
    bool encrypted = false;
};

std::string targetName(const ::testing::TestParamInfo<Target>& info) {
    std::string n = info.param.label;
    std::replace(n.begin(), n.end(), '+', '_');
    return n;
}

const Bytes& vaultKey() {
    static const Bytes key = CryptomatorAdapter::deriveKey("contract vault", CryptomatorAdapter::generateSalt());
    return key;
}

class AdapterContractTest : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override {
        server = test::serverMount(GetParam().protocol);
        adapter = build(server.mount);
        adapter->connect();
        area = server.rootPath.appending("qm-contract-" + UUID::random().uuidString());
        adapter->mkdir(area);
    }

    void TearDown() override {
        if (adapter) {
            try {
                removeTree(area);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "cleaning up: " << e.what();
            }
            adapter->disconnect();
        }
    }

    std::shared_ptr<QMProtocolAdapter> build(Mount mount) const {
        if (!GetParam().encrypted) {
            return MountAdapterFactory::makeAdapter(mount, server.secret,
                                                    MountAdapterFactory::EncryptionDecision::disabled());
        }
        mount.encryption = MountEncryption::cryptomator;
        return MountAdapterFactory::makeAdapter(mount, server.secret, {true, vaultKey()});
    }

    void removeTree(const QMPath& dir) {
        for (const auto& item : listAll(dir)) {
            if (item.isDirectory) {
                removeTree(item.path);
            } else {
                adapter->deleteItem(item.path, std::nullopt);
            }
        }
        adapter->deleteItem(dir, std::nullopt);
    }

    std::vector<QMItemMetadata> listAll(const QMPath& dir) { return listAll(dir, *adapter); }
    std::vector<QMItemMetadata> listAll(const QMPath& dir, QMProtocolAdapter& via) {
        std::vector<QMItemMetadata> all;
        std::optional<QMCursor> cursor;
        do {
            auto page = via.enumerate(dir, cursor);
            EXPECT_LE(page.items.size(), static_cast<std::size_t>(QMEnumeration::defaultPageSize));
            all.insert(all.end(), page.items.begin(), page.items.end());
            cursor = page.hasMore ? page.nextCursor : std::nullopt;
            EXPECT_EQ(page.hasMore, page.nextCursor.has_value());
        } while (cursor);
        return all;
    }

    std::set<std::string> names(const QMPath& dir) { return names(dir, *adapter); }
    std::set<std::string> names(const QMPath& dir, QMProtocolAdapter& via) {
        std::set<std::string> out;
        for (const auto& item : listAll(dir, via)) out.insert(item.name);
        return out;
    }

    static fs::path localName() { return test::processHome()->root() / ("local-" + UUID::random().uuidString()); }
    fs::path local(const std::string& contents) {
        const fs::path p = localName();
        test::writeFile(p, contents);
        return p;
    }
    // A connected adapter that reaches the server through `relay`, with a deadline of `seconds`.
    std::shared_ptr<QMProtocolAdapter> throughRelay(const test::TcpProxy& relay, int seconds) const {
        Mount through = test::throughPort(server, relay.port());
        platform::Defaults::suite(MountAdvancedSettings::appGroupSuite)
            ->setInteger("connectionTimeout_" + through.uuid.uuidString(), seconds);
        auto other = build(through);
        other->connect();
        return other;
    }
    // A second client of the same server, for looking at what others see while a call is under way.
    std::shared_ptr<QMProtocolAdapter> observer() const {
        auto other = build(server.mount);
        other->connect();
        return other;
    }

    QMPutResult put(const QMPath& path, const std::string& contents,
                    const std::optional<QMVersion>& expected = std::nullopt) {
        const fs::path p = local(contents);
        auto result = adapter->upload(path, p, expected);
        fs::remove(p);
        return result;
    }

    std::string read(const QMPath& path, const std::optional<ByteRange>& range = std::nullopt) {
        return read(path, range, *adapter);
    }
    std::string read(const QMPath& path, const std::optional<ByteRange>& range, QMProtocolAdapter& via) {
        auto r = via.fetch(path, range);
        std::string bytes = test::readFile(r.temporaryURL);
        fs::remove(r.temporaryURL);
        return bytes;
    }

    // The item at `file` is as it was: the same bytes and version, or still no item at all.
    void expectAsItWas(const QMPath& file, const std::optional<Earlier>& was, QMProtocolAdapter& via) {
        if (!was) {
            EXPECT_EQ(contractCase([&] { via.stat(file); }), "no such item");
            return;
        }
        EXPECT_EQ(read(file, std::nullopt, via), was->bytes);
        EXPECT_TRUE(sameVersion(via.stat(file).version, was->version));
    }

    bool storesFolders() const { return GetParam().protocol != "s3"; }
    // Listings and stat give the stored size: an encrypted file is one block, 28 bytes longer.
    // Names the protocol itself cannot hold (SMB keeps the names Windows allows).
    bool canName(const std::string& name) const {
        return GetParam().protocol != "smb" || name.find_first_of("?\\*:<>|\"") == std::string::npos;
    }

    test::ServerMount server;
    std::shared_ptr<QMProtocolAdapter> adapter;
    QMPath area;
};

TEST_P(AdapterContractTest, StatOfAFileAFolderAndTheRoot) {
    const QMPath file = area.appending("report.txt");
    const QMPath folder = area.appending("sub");
    put(file, "twelve bytes");
    adapter->mkdir(folder);

    const auto f = adapter->stat(file);
    EXPECT_EQ(f.name, "report.txt");
    EXPECT_EQ(f.path, file);
    EXPECT_FALSE(f.isDirectory);
    EXPECT_EQ(f.size, 12);
    EXPECT_TRUE(f.version.etag || f.version.modifiedAt);
    ASSERT_TRUE(f.modifiedAt);
    EXPECT_LT(std::chrono::abs(*f.modifiedAt - std::chrono::system_clock::now()), std::chrono::hours(1));

    EXPECT_TRUE(adapter->stat(folder).isDirectory);
    EXPECT_TRUE(adapter->stat(area).isDirectory);
    EXPECT_TRUE(adapter->stat(QMPath()).isDirectory);
}

TEST_P(AdapterContractTest, ListingPagesThroughAFolderLargerThanOnePage) {
    const int count = static_cast<int>(QMEnumeration::defaultPageSize) + 5;
    const QMPath dir = area.appending("many");
    adapter->mkdir(dir);
    const fs::path one = local("x");
    for (int i = 0; i < count; ++i) adapter->upload(dir.appending("f" + std::to_string(i)), one, std::nullopt);
    adapter->mkdir(dir.appending("zz-folder"));

    auto first = adapter->enumerate(dir, std::nullopt);
    EXPECT_GE(first.items.size(), static_cast<std::size_t>(QMEnumeration::defaultPageSize) - 1);
    EXPECT_TRUE(first.hasMore);
    const auto all = listAll(dir);
    std::set<std::string> seen;
    for (const auto& item : all) {
        EXPECT_EQ(item.path, dir.appending(item.name));
        EXPECT_EQ(item.isDirectory, item.name == "zz-folder") << item.name;
        if (!item.isDirectory) {
            EXPECT_EQ(item.size, 1) << item.name;
        }
        seen.insert(item.name);
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(count + 1)) << "no item twice, none left out";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count + 1));
}

TEST_P(AdapterContractTest, FetchGivesTheWholeFileOrTheRangeAsked) {
    std::string contents;
    for (int i = 0; i < 70000; ++i) contents += static_cast<char>('a' + i % 26);
    const QMPath file = area.appending("letters.bin");
    const auto put1 = put(file, contents);

    auto whole = adapter->fetch(file, std::nullopt);
    EXPECT_EQ(test::readFile(whole.temporaryURL), contents);
    EXPECT_EQ(fs::status(whole.temporaryURL).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(sameVersion(whole.version, put1.newVersion));
    fs::remove(whole.temporaryURL);

    EXPECT_EQ(read(file, ByteRange{65530, 65540}), contents.substr(65530, 10));
    EXPECT_EQ(read(file, ByteRange{0, 1}), contents.substr(0, 1));
    EXPECT_EQ(read(file, ByteRange{69990, 70000}), contents.substr(69990));
}

TEST_P(AdapterContractTest, UploadReplacesOnlyTheVersionItExpects) {
    const QMPath file = area.appending("doc.txt");
    const auto v1 = put(file, "first").newVersion;
    EXPECT_TRUE(sameVersion(adapter->stat(file).version, v1));

    const auto v2 = put(file, "second", v1).newVersion;
    EXPECT_FALSE(sameVersion(v2, v1));
    EXPECT_EQ(read(file), "second");

    // A writer that still expects the first version is refused, and nothing changes.
    EXPECT_EQ(contractCase([&] { put(file, "stale writer", v1); }), "changed");
    EXPECT_EQ(read(file), "second");
    EXPECT_TRUE(sameVersion(adapter->stat(file).version, v2));

    // Without an expectation the upload replaces whatever is there.
    put(file, "third");
    EXPECT_EQ(read(file), "third");
}

TEST_P(AdapterContractTest, UploadIfAbsentCreatesButNeverReplaces) {
    const QMPath file = area.appending("new.txt");
    const fs::path contents = local("fresh");
    auto created = adapter->uploadIfAbsent(file, contents);
    if (!created) GTEST_SKIP() << "this adapter has no quick creation; the caller checks by itself";
    EXPECT_EQ(created->name, "new.txt");
    EXPECT_EQ(created->size, 5);
    EXPECT_TRUE(sameVersion(created->version, adapter->stat(file).version));

    const fs::path other = local("other");
    EXPECT_EQ(contractCase([&] { adapter->uploadIfAbsent(file, other); }), "changed");
    EXPECT_EQ(read(file), "fresh");
}

TEST_P(AdapterContractTest, MoveRenamesAndReplacesAnExistingFile) {
    const QMPath a = area.appending("a.txt");
    const QMPath b = area.appending("b.txt");
    const QMPath c = area.appending("c.txt");
    put(a, "alpha");
    put(c, "gamma");

    adapter->move(a, b);
    EXPECT_EQ(read(b), "alpha");
    EXPECT_EQ(contractCase([&] { adapter->stat(a); }), "no such item");

    // Onto an existing file: it is replaced.
    adapter->move(b, c);
    EXPECT_EQ(read(c), "alpha");
    EXPECT_EQ(names(area), (std::set<std::string>{"c.txt"}));

    // Into another folder.
    const QMPath sub = area.appending("sub");
    adapter->mkdir(sub);
    adapter->move(c, sub.appending("c.txt"));
    EXPECT_EQ(read(sub.appending("c.txt")), "alpha");
}

TEST_P(AdapterContractTest, FoldersMoveWhereTheStoreHasThem) {
    const QMPath from = area.appending("from");
    const QMPath to = area.appending("to");
    adapter->mkdir(from);
    put(from.appending("inside.txt"), "in");
    if (!storesFolders()) {
        EXPECT_EQ(contractCase([&] { adapter->move(from, to); }), "not implemented");
        EXPECT_EQ(read(from.appending("inside.txt")), "in") << "a refused move touches nothing";
        return;
    }
    adapter->move(from, to);
    EXPECT_EQ(read(to.appending("inside.txt")), "in");
    EXPECT_EQ(contractCase([&] { adapter->stat(from); }), "no such item");

    // Onto a folder that holds something: refused, nothing moves.
    const QMPath other = area.appending("other");
    adapter->mkdir(other);
    put(other.appending("keep.txt"), "keep");
    EXPECT_EQ(contractCase([&] { adapter->move(to, other); }), "occupied");
    EXPECT_EQ(read(to.appending("inside.txt")), "in");
    EXPECT_EQ(read(other.appending("keep.txt")), "keep");
}

TEST_P(AdapterContractTest, MkdirAndDeleteOfFilesAndFolders) {
    const QMPath dir = area.appending("made");
    adapter->mkdir(dir);
    EXPECT_TRUE(adapter->stat(dir).isDirectory);
    const QMPath file = dir.appending("gone.txt");
    const auto v = put(file, "bye").newVersion;

    adapter->deleteItem(file, v);
    EXPECT_EQ(contractCase([&] { adapter->stat(file); }), "no such item");
    adapter->deleteItem(dir, std::nullopt);
    EXPECT_EQ(names(area), std::set<std::string>{});
}

TEST_P(AdapterContractTest, AMissingItemIsNoSuchItemForEveryCall) {
    const QMPath missing = area.appending("missing");
    const fs::path contents = local("x");
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"stat", [&] { adapter->stat(missing); }},
        {"fetch", [&] { adapter->fetch(missing, std::nullopt); }},
        {"fetch range", [&] { adapter->fetch(missing, ByteRange{0, 1}); }},
        {"delete", [&] { adapter->deleteItem(missing, std::nullopt); }},
        {"move", [&] { adapter->move(missing, area.appending("elsewhere")); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(contractCase(call), "no such item");
    }
    if (storesFolders()) {
        EXPECT_EQ(contractCase([&] { adapter->enumerate(missing, std::nullopt); }), "no such item");
        EXPECT_EQ(contractCase([&] { adapter->upload(missing.appending("f"), contents, std::nullopt); }),
                  "no such item");
    }
}

TEST_P(AdapterContractTest, NamesWithSpacesUnicodeAndURLCharactersRoundTrip) {
    const std::vector<std::string> names_ = {"with space.txt", "Ünïcödé ✓ 写真.txt", "100% sure", "#hash",
                                             "what?.txt", "-leading-dash", "a+b&c=d;e", "back\\slash",
                                             "star*colon:.txt", "<angle>|pipe\"quote\""};
    put(area.appending("plain.txt"), "plain");
    for (const auto& name : names_) {
        SCOPED_TRACE(name);
        const QMPath file = area.appending(name);
        if (!canName(name)) {
            // A name the server cannot take is refused as such, never lost, and the adapter goes on.
            EXPECT_EQ(contractCase([&] { put(file, "named " + name); }), "name refused");
            EXPECT_EQ(contractCase([&] { adapter->mkdir(file); }), "name refused");
            EXPECT_EQ(contractCase([&] { adapter->move(area.appending("plain.txt"), file); }), "name refused");
            EXPECT_EQ(read(area.appending("plain.txt")), "plain");
            EXPECT_EQ(names(area).count(name), 0u);
            continue;
        }
        put(file, "named " + name);
        EXPECT_EQ(adapter->stat(file).name, name);
        EXPECT_EQ(read(file), "named " + name);
        EXPECT_EQ(names(area).count(name), 1u);
        const QMPath renamed = area.appending("moved " + name);
        adapter->move(file, renamed);
        EXPECT_EQ(read(renamed), "named " + name);
        adapter->deleteItem(renamed, std::nullopt);
        EXPECT_EQ(contractCase([&] { adapter->stat(renamed); }), "no such item");
    }
    if (storesFolders()) {
        const QMPath dir = area.appending("folder #1 & 100%");
        adapter->mkdir(dir);
        put(dir.appending("inner file"), "inner");
        EXPECT_EQ(names(dir), (std::set<std::string>{"inner file"}));
    }
}

// A few MiB in uneven pieces, with a look from another client half-way.
constexpr std::size_t streamedSize = (5u << 20) + 12345;

TEST_P(AdapterContractTest, AStreamedUploadLandsWholeOnlyOnceTheWriterFinishes) {
    const std::string contents = patterned(streamedSize);
    const auto look = observer();
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing a file, with its version" : "a new file");
        const QMPath file = area.appending(existing ? "replaced.bin" : "new.bin");
        std::optional<Earlier> was;
        if (existing) was = Earlier{"the old bytes", put(file, "the old bytes").newVersion};
        const auto before = names(area);

        StreamedUpload upload(*adapter, file, was ? std::optional(was->version) : std::nullopt, localName());
        upload.write(contents, 0, streamedSize / 2);
        // Half-way: nothing new under the name, and a file there keeps its bytes and its version.
        expectAsItWas(file, was, *look);
        EXPECT_EQ(names(area, *look).count(file.name()), existing ? 1u : 0u);
        upload.write(contents, streamedSize / 2, streamedSize);
        upload.finish();
        const QMPutResult result = upload.result();

        EXPECT_TRUE(read(file) == contents) << "the whole bytes, in order";
        const auto now = adapter->stat(file);
        EXPECT_EQ(now.size, static_cast<std::int64_t>(streamedSize));
        EXPECT_TRUE(sameVersion(now.version, result.newVersion));
        auto after = before;
        after.insert(file.name());
        EXPECT_EQ(names(area), after) << "nothing left beside it";
    }
    look->disconnect();
}

TEST_P(AdapterContractTest, AStreamedUploadExpectingAStaleVersionIsRefusedAndChangesNothing) {
    const QMPath file = area.appending("doc.bin");
    const auto v1 = put(file, "first").newVersion;
    const auto v2 = put(file, "second", v1).newVersion;
    const std::string contents = patterned(streamedSize);

    StreamedUpload upload(*adapter, file, v1, localName());
    upload.write(contents, 0, streamedSize);
    upload.finish();
    EXPECT_EQ(contractCase([&] { upload.result(); }), "changed");
    EXPECT_EQ(read(file), "second");
    EXPECT_TRUE(sameVersion(adapter->stat(file).version, v2));
    EXPECT_EQ(names(area), std::set<std::string>{"doc.bin"});
}

TEST_P(AdapterContractTest, AnAbandonedStreamedUploadLeavesTheTargetAsItWasAndThrowsTheWritersReason) {
    const std::string contents = patterned(streamedSize);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over a file" : "a new name");
        const QMPath file = area.appending(existing ? "kept.bin" : "never.bin");
        std::optional<Earlier> was;
        if (existing) was = Earlier{"kept bytes", put(file, "kept bytes").newVersion};
        const auto namesBefore = names(area);

        StreamedUpload upload(*adapter, file, std::nullopt, localName());
        upload.write(contents, 0, streamedSize / 2);
        upload.abandon(std::make_exception_ptr(WriterGaveUp()));
        EXPECT_THROW(upload.result(), WriterGaveUp);

        expectAsItWas(file, was, *adapter);
        EXPECT_EQ(names(area), namesBefore) << "no sibling left behind";
    }
}

TEST_P(AdapterContractTest, AStreamedUploadCutOffHalfWayFailsAndLeavesTheTargetAsItWas) {
    test::TcpProxy relay(server.host, server.port);
    const auto through = throughRelay(relay, 5);
    const QMPath file = area.appending("cut.bin");
    const Earlier was{"before the cut", put(file, "before the cut").newVersion};
    const std::string contents = patterned(streamedSize);
    {
        StreamedUpload upload(*through, file, std::nullopt, localName());
        upload.write(contents, 0, streamedSize / 2);
        relay.setDown(true);  // the server goes away half-way
        upload.write(contents, streamedSize / 2, streamedSize);
        upload.finish();
        // A lost connection: a passing failure, kept and retried by the caller.
        const std::string answer = contractCase([&] { upload.result(); });
        EXPECT_TRUE(answer == "not connected" || answer == "timeout") << answer;
    }
    relay.setDown(false);
    expectAsItWas(file, was, *adapter);
    through->disconnect();
}

TEST_P(AdapterContractTest, AStreamedFetchGivesTheBytesAndTheVersionStatGives) {
    for (const std::size_t size : {streamedSize, std::size_t{0}}) {
        SCOPED_TRACE(size ? "a few MiB" : "an empty file");
        const QMPath file = area.appending("fetched-" + std::to_string(size));
        const std::string contents = patterned(size);
        put(file, contents);
        const fs::path local = localName();
        platform::GrowingFile into(local);
        auto reader = std::async(std::launch::async, [&] { return follow(into); });

        const QMVersion version = adapter->fetchStream(file, into);
        EXPECT_TRUE(reader.get() == contents) << "a reader following the file got the whole bytes";
        EXPECT_EQ(into.finalLength(), static_cast<std::int64_t>(size));
        EXPECT_TRUE(fs::exists(local) && test::readFile(local) == contents) << "the file itself is whole";
        EXPECT_TRUE(sameVersion(version, adapter->stat(file).version));
        fs::remove(local);
    }
}

TEST_P(AdapterContractTest, AStreamedFetchOfAMissingItemIsNoSuchItemAndAbandonsTheFile) {
    const fs::path local = localName();
    platform::GrowingFile into(local);
    auto reader = std::async(std::launch::async, [&] { return follow(into); });

    EXPECT_EQ(contractCase([&] { adapter->fetchStream(area.appending("missing"), into); }), "no such item");
    EXPECT_TRUE(into.abandoned());
    EXPECT_EQ(contractCase([&] { reader.get(); }), "no such item") << "a reader learns why";
    std::error_code ec;
    fs::remove(local, ec);
}

TEST_P(AdapterContractTest, AWrongSecretIsRefused) {
    auto wrong = MountAdapterFactory::makeAdapter(server.mount, server.secret + "-wrong",
                                                  MountAdapterFactory::EncryptionDecision::disabled());
    const std::string answer = contractCase([&] {
        wrong->connect();
        wrong->stat(area);
    });
    EXPECT_EQ(answer, "refused");
}

TEST_P(AdapterContractTest, EveryCallFailsWithinItsDeadlineWhenTheServerStopsAnswering) {
    test::TcpProxy relay(server.host, server.port);
    constexpr int seconds = 2;
    auto held = throughRelay(relay, seconds);
    const QMPath file = area.appending("held.txt");
    put(file, "contents");
    EXPECT_EQ(held->stat(file).size, 8);

    const fs::path src = local(std::string(1 << 20, 'h'));
    test::expectDeadlinesAndRecovery(
        relay,
        {[&] { held->stat(file); }, [&] { held->enumerate(area, std::nullopt); },
         [&] { held->fetch(file, std::nullopt); }, [&] { held->upload(area.appending("up.bin"), src, std::nullopt); },
         [&] { held->mkdir(area.appending("held-dir")); },
         [&] { held->deleteItem(area.appending("nothing"), std::nullopt); },
         [&] { held->move(area.appending("nothing"), area.appending("nowhere")); }},
        seconds, [&] { held->stat(file); });
    held->disconnect();
}

std::vector<Target> targets() {
    return {{"smb", "smb", false},
            {"sftp", "sftp", false},
            {"webdav", "webdav", false},
            {"s3", "s3", false},
            {"sftp+cryptomator", "sftp", true}};
}

INSTANTIATE_TEST_SUITE_P(Servers, AdapterContractTest, ::testing::ValuesIn(targets()), targetName);

}  // namespace
