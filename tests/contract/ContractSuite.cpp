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

    std::vector<QMItemMetadata> listAll(const QMPath& dir) {
        std::vector<QMItemMetadata> all;
        std::optional<QMCursor> cursor;
        do {
            auto page = adapter->enumerate(dir, cursor);
            EXPECT_LE(page.items.size(), static_cast<std::size_t>(QMEnumeration::defaultPageSize));
            all.insert(all.end(), page.items.begin(), page.items.end());
            cursor = page.hasMore ? page.nextCursor : std::nullopt;
            EXPECT_EQ(page.hasMore, page.nextCursor.has_value());
        } while (cursor);
        return all;
    }

    std::set<std::string> names(const QMPath& dir) {
        std::set<std::string> out;
        for (const auto& item : listAll(dir)) out.insert(item.name);
        return out;
    }

    fs::path local(const std::string& contents) {
        const fs::path p = test::processHome()->root() / ("local-" + UUID::random().uuidString());
        test::writeFile(p, contents);
        return p;
    }

    QMPutResult put(const QMPath& path, const std::string& contents,
                    const std::optional<QMVersion>& expected = std::nullopt) {
        const fs::path p = local(contents);
        auto result = adapter->upload(path, p, expected);
        fs::remove(p);
        return result;
    }

    std::string read(const QMPath& path, const std::optional<ByteRange>& range = std::nullopt) {
        auto r = adapter->fetch(path, range);
        std::string bytes = test::readFile(r.temporaryURL);
        fs::remove(r.temporaryURL);
        return bytes;
    }

    bool storesFolders() const { return GetParam().protocol != "s3"; }
    // Listings and stat give the stored size: an encrypted file is one block, 28 bytes longer.
    std::int64_t storedSize(std::int64_t plain) const { return GetParam().encrypted ? plain + 28 : plain; }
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
    EXPECT_EQ(f.size, storedSize(12));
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
            EXPECT_EQ(item.size, storedSize(1)) << item.name;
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
    EXPECT_EQ(fs::status(whole.temporaryURL).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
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
    EXPECT_EQ(created->size, storedSize(5));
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
                                             "what?.txt", "-leading-dash", "a+b&c=d;e", "back\\slash"};
    for (const auto& name : names_) {
        SCOPED_TRACE(name);
        const QMPath file = area.appending(name);
        if (!canName(name)) {
            EXPECT_NE(contractCase([&] { put(file, "named " + name); }), "success") << "refused, never lost";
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

TEST_P(AdapterContractTest, AWrongSecretIsRefused) {
    auto wrong = MountAdapterFactory::makeAdapter(server.mount, server.secret + "-wrong",
                                                  MountAdapterFactory::EncryptionDecision::disabled());
    const std::string answer = contractCase([&] {
        wrong->connect();
        wrong->stat(area);
    });
    if (GetParam().protocol == "smb") {
        // The SMB adapter reports a share it could not open, for whatever reason, as a network error.
        EXPECT_EQ(answer.rfind("SMB error: ", 0), 0u) << answer;
    } else {
        EXPECT_EQ(answer, "refused");
    }
}

TEST_P(AdapterContractTest, EveryCallFailsWithinItsDeadlineWhenTheServerStopsAnswering) {
    test::TcpProxy relay(server.host, server.port);
    Mount through = test::throughPort(server, relay.port());
    constexpr int seconds = 2;
    platform::Defaults::suite(MountAdvancedSettings::appGroupSuite)
        ->setInteger("connectionTimeout_" + through.uuid.uuidString(), seconds);
    auto held = build(through);
    held->connect();
    const QMPath file = area.appending("held.txt");
    put(file, "contents");
    EXPECT_EQ(held->stat(file).size, storedSize(8));

    const fs::path src = local(std::string(1 << 20, 'h'));
    test::expectDeadlinesAndRecovery(
        relay,
        {[&] { held->stat(file); }, [&] { held->enumerate(area, std::nullopt); },
         [&] { held->fetch(file, std::nullopt); }, [&] { held->upload(area.appending("up.bin"), src, std::nullopt); },
         [&] { held->mkdir(area.appending("held-dir")); }, [&] { held->deleteItem(area.appending("nothing"), std::nullopt); },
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
