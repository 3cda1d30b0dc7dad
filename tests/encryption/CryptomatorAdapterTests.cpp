/*
 * Checks an encrypting wrapper against a folder-backed inner adapter that records what it was
 * given. Each stored object is one AES-GCM block, 28 bytes longer than its plaintext, and most
 * tests rest on that difference. Files go in through the wrapper, the stored bytes are read,
 * replaced or damaged through the inner adapter, and the result is fetched back through the
 * wrapper. The fixture supplies a connected pair sharing one key, and tests count the files in the
 * scoped temporary directory to prove that nothing is left behind. Key derivation is tested apart,
 * against OpenSSL's scrypt.
 */
#include "QuillmereProtocols/Encryption/CryptomatorAdapter.hpp"

#include "Platform/GrowingFile.hpp"
#include "encryption/LocalFolderAdapter.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <thread>

using namespace qm;
using qm::test::LocalFolderAdapter;

namespace {

constexpr std::size_t kChunk = 1 << 20;  // the wrapper's chunk size, to test around its edges

// The same seed gives the same bytes on each run, so a failure can be repeated. The text may hold
// zero bytes and is to be handled by length, not as a C string.
std::string randomText(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Opens a stored block with OpenSSL directly: nonce (12), ciphertext, tag (16).
std::optional<std::string> openBlock(const Bytes& key, const std::string& block) {
    // 12 bytes of nonce and 16 of tag make 28, so a shorter block cannot be split, while one of
    // exactly 28 holds an empty plaintext.
    if (block.size() < 28) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(block.size() - 28, '\0');
    int len = 0;
    // The nonce length is left unset because OpenSSL's default for GCM is the 12 bytes used here.
    // The tag has to be set before the final call, which is the one that checks it; until then the
    // decrypted bytes are unverified. The chain stops at the first failure, and the context is
    // freed below either way.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(),
                                 reinterpret_cast<const unsigned char*>(block.data())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                reinterpret_cast<const unsigned char*>(block.data() + 12),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<char*>(block.data() + block.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional(plain) : std::nullopt;
}

// Gives the permission bits without the file type. If the path cannot be read the zeroed struct
// yields 0, which fails a comparison with 0600.
unsigned fileMode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Shared setup: a connected wrapper over a versioned folder adapter. The home is declared before
// the adapters and so outlives them, as members are destroyed in reverse order.
class CryptomatorAdapterTest : public ::testing::Test {
protected:
    CryptomatorAdapterTest() {
        inner = std::make_shared<LocalFolderAdapter>(home.root() / "remote", /*versioning=*/true);
        adapter = std::make_shared<CryptomatorAdapter>(inner, key);
        adapter->connect();
    }

    // Writes an upload source under a new name each time. It lies directly in the home's root
    // rather than in its temporary directory, so it does not disturb the count made by
    // temporaryFiles().
    std::filesystem::path localFile(const std::string& bytes) {
        auto p = home.root() / ("local-" + std::to_string(counter++));
        test::writeFile(p, bytes);
        return p;
    }
    // The temporary directory holds nothing: no plaintext, no stored copies left behind.
    std::size_t temporaryFiles() const {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.tmp())) ++n;
        return n;
    }
    QMPath path(const char* p) { return QMPath::fromString(p); }

    test::ScopedHome home;
    // 32 bytes selects AES-256, the only variant openBlock() can open.
    Bytes key = Bytes(32, 0x42);
    std::shared_ptr<LocalFolderAdapter> inner;
    std::shared_ptr<CryptomatorAdapter> adapter;
    int counter = 0;
};

// Sizes around the chunk boundaries: the stored block is nonce + ciphertext + tag that OpenSSL opens
// independently, and a fetch gives back the plaintext in the wrapped adapter's own temporary file.
TEST_F(CryptomatorAdapterTest, RoundTripsFilesOfEverySize) {
    // Zero gives a block of 28 bytes with no ciphertext. The sizes one below, at and one above a
    // chunk catch a lost or doubled byte at the edge, and the last one ends in a partial chunk of
    // 5 bytes after three full ones.
    for (std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{100}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
        SCOPED_TRACE(n);
        const std::string plain = randomText(n, static_cast<unsigned>(n));
        adapter->upload(path("/f.bin"), localFile(plain), std::nullopt);

        const std::string stored = inner->storedBytes(path("/f.bin"));
        ASSERT_EQ(stored.size(), n + 28);
        EXPECT_EQ(openBlock(key, stored), plain);

        auto fetched = adapter->fetch(path("/f.bin"), std::nullopt);
        EXPECT_EQ(fetched.temporaryURL, inner->lastFetchFile());
        // The version belongs to the stored object, so a caller can hand it back as the expected
        // version of a later upload.
        EXPECT_EQ(fetched.version, inner->stat(path("/f.bin")).version);
        EXPECT_EQ(test::readFile(fetched.temporaryURL), plain);
        EXPECT_EQ(fileMode(fetched.temporaryURL), 0600u);
        std::filesystem::remove(fetched.temporaryURL);
        EXPECT_EQ(temporaryFiles(), 0u);
    }
}

// Reusing a nonce under one key would break GCM's protection, so two uploads of the same file must
// store different bytes. Both still open, because each block carries its own nonce in front.
TEST_F(CryptomatorAdapterTest, EveryUploadUsesAFreshNonce) {
    auto src = localFile("same plaintext");
    adapter->upload(path("/a"), src, std::nullopt);
    adapter->upload(path("/b"), src, std::nullopt);
    EXPECT_NE(inner->storedBytes(path("/a")), inner->storedBytes(path("/b")));
    for (const char* p : {"/a", "/b"}) {
        auto r = adapter->fetch(path(p), std::nullopt);
        EXPECT_EQ(test::readFile(r.temporaryURL), "same plaintext");
        std::filesystem::remove(r.temporaryURL);
    }
}

// Altered, truncated, foreign or short blocks never reach the caller, and leave no file behind.
TEST_F(CryptomatorAdapterTest, RefusesBlocksThatDoNotVerify) {
    // One full chunk plus 300 bytes, so that damage can be placed in the first or the last chunk.
    // The good block is 1048576 + 300 + 28 = 1048904 bytes long.
    const std::string plain = randomText(kChunk + 300, 7);
    adapter->upload(path("/f"), localFile(plain), std::nullopt);
    const std::string good = inner->storedBytes(path("/f"));
    // Flips a single bit in a copy of the good block. Bytes 0 to 11 are the nonce and the
    // ciphertext starts at 12; the last 16 bytes are the tag, so size - 17 is the last ciphertext
    // byte.
    auto flip = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    enum Expect { tooShort, authentication };
    struct Case {
        const char* what;
        std::string stored;
        Expect expect;
    };
    // Below 28 bytes the length check answers; from 28 on, only the tag can tell. Cutting or
    // adding a byte shifts which 16 bytes are taken as the tag. The cut at a chunk boundary keeps
    // the nonce, one whole chunk and the original tag, so it catches a reader that verifies chunk
    // by chunk without noticing the missing 300 bytes.
    const Case cases[] = {
        {"empty object", "", tooShort},
        {"27 bytes", good.substr(0, 27), tooShort},
        {"28 bytes never written by the wrapper", std::string(28, '\0'), authentication},
        {"plain file", plain, authentication},
        {"nonce altered", flip(3), authentication},
        {"first chunk altered", flip(12), authentication},
        {"last chunk altered", flip(good.size() - 17), authentication},
        {"tag altered", flip(good.size() - 1), authentication},
        {"one byte cut off", good.substr(0, good.size() - 1), authentication},
        {"cut at a chunk boundary", good.substr(0, 12 + kChunk) + good.substr(good.size() - 16), authentication},
        {"one byte appended", good + "x", authentication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inner->storeBytes(path("/f"), c.stored);
        // The ten-byte range lies at the start of the first chunk. Damage in the last chunk must
        // still make it fail, so a range may not be served before the whole block has been
        // verified.
        for (auto range : {std::optional<ByteRange>{}, std::optional<ByteRange>{ByteRange{0, 10}}}) {
            try {
                adapter->fetch(path("/f"), range);
                ADD_FAILURE() << "fetch succeeded";
            } catch (const QMAdapterError& e) {
                EXPECT_EQ(c.expect, tooShort);
                EXPECT_EQ(e, QMAdapterError::localIOError("CryptomatorAdapter: ciphertext too short"));
            } catch (const CipherError& e) {
                EXPECT_EQ(c.expect, authentication);
                EXPECT_EQ(e, CipherError::authenticationFailure());
            }
            EXPECT_EQ(temporaryFiles(), 0u);
        }
    }

    // The same good block under another key does not verify either.
    inner->storeBytes(path("/f"), good);
    // This wrapper needs no connect() of its own, as the inner adapter it shares was connected by
    // the fixture.
    CryptomatorAdapter other(inner, Bytes(32, 0x43));
    EXPECT_THROW(other.fetch(path("/f"), std::nullopt), CipherError);
    EXPECT_EQ(temporaryFiles(), 0u);
}

// A range of the plaintext: the whole block is fetched and verified, then the range is cut.
// A stored file arrives as the wrapped adapter streams it, in a side file held to the plain size the
// reader expects plus the block's overhead: a server that keeps sending, or a reader that gave up,
// stops the download there, and nothing stays behind. Within the limit the reader gets the plaintext.
TEST_F(CryptomatorAdapterTest, AStreamedFetchStopsAtTheExpectedSizeOrWhenTheReaderGivesUp) {
    // Serves a stored object in pieces of 4096 bytes, or sends filler without end when endless is
    // set. In that mode the loop can be left only by an exception, from append() or from the hook,
    // so the test would hang if the wrapper did not stop it.
    struct Streaming : LocalFolderAdapter {
        using LocalFolderAdapter::LocalFolderAdapter;
        std::function<void(std::int64_t)> afterChunk;
        std::int64_t taken = 0;
        bool endless = false;
        bool streamsFetches() const override { return true; }
        QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override {
            const std::string stored = storedBytes(path);
            try {
                for (std::size_t at = 0; endless || at < stored.size(); at += 4096) {
                    const std::string chunk = endless ? std::string(4096, 'x') : stored.substr(at, 4096);
                    into.append(chunk.data(), chunk.size());
                    // Counted only after append() has returned, so a refused piece is not
                    // included.
                    taken += static_cast<std::int64_t>(chunk.size());
                    if (afterChunk) afterChunk(taken);
                }
            } catch (...) {
                // The file is marked as abandoned before the error is passed on, so that both the
                // file's reader and the caller learn of the failure.
                into.abandon(std::current_exception());
                throw;
            }
            into.finish();
            return stat(path).version;
        }
    };
    auto streaming = std::make_shared<Streaming>(home.root() / "remote", true);
    CryptomatorAdapter wrapper(streaming, key);
    wrapper.connect();
    const std::string plain = randomText(100000, 7);
    wrapper.upload(path("/f.bin"), localFile(plain), std::nullopt);

    platform::GrowingFile whole(home.root() / "whole");
    // The limit is that of the plaintext. The stored object is 100028 bytes, so applying 100000 to
    // the download itself would refuse a good file.
    whole.limitTo(static_cast<std::int64_t>(plain.size()));
    wrapper.fetchStream(path("/f.bin"), whole);
    EXPECT_EQ(test::readFile(whole.path()), plain);
    EXPECT_EQ(whole.finalLength(), static_cast<std::int64_t>(plain.size()));

    streaming->endless = true;
    streaming->taken = 0;
    platform::GrowingFile capped(home.root() / "capped");
    capped.limitTo(50000);
    try {
        wrapper.fetchStream(path("/f.bin"), capped);
        ADD_FAILURE() << "a download past its size was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO) << e.what();
    }
    // The side file may hold 50028 bytes. Twelve pieces make 49152 and fit; a thirteenth would
    // make 53248 and must be refused.
    EXPECT_LE(streaming->taken, 50000 + 28);
    // The failure has to reach the reader's own file too, not just the side file the download went
    // into.
    EXPECT_TRUE(capped.abandoned());

    streaming->taken = 0;
    platform::GrowingFile givenUp(home.root() / "given-up");
    // No limit is set on this file, so giving up is all that can end the endless download. The
    // hook fires after the second piece, at 2 * 4096 = 8192 bytes, and the next append must
    // already fail.
    streaming->afterChunk = [&](std::int64_t taken) {
        if (taken >= 8192) givenUp.abandon();
    };
    EXPECT_THROW(wrapper.fetchStream(path("/f.bin"), givenUp), std::exception);
    EXPECT_LE(streaming->taken, 8192);
    EXPECT_EQ(temporaryFiles(), 0u);
}

// The range is cut only after decryption, because the tag covers the whole block and cannot vouch
// for a part of it.
TEST_F(CryptomatorAdapterTest, RangedFetchCutsTheVerifiedPlaintext) {
    const std::int64_t n = 2 * kChunk + 10;
    const std::string plain = randomText(static_cast<std::size_t>(n), 3);
    adapter->upload(path("/f"), localFile(plain), std::nullopt);
    const std::int64_t c = kChunk;
    struct Case {
        std::int64_t lo, hi;
    };
    // The plaintext has 2097162 bytes. The ranges cover the start, both sides of a chunk edge, an
    // end past the file (the last 3 bytes remain), a start past it and an empty range (both give
    // nothing), the whole file, and a negative start, where -4..3 gives the first 3 bytes.
    for (auto [lo, hi] : {Case{0, 10}, Case{c - 5, c + 5}, Case{n - 3, n + 100}, Case{n + 5, n + 10}, Case{10, 10},
                          Case{0, n}, Case{-4, 3}}) {
        SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
        auto r = adapter->fetch(path("/f"), ByteRange{lo, hi});
        // The inner adapter must have been asked for the whole object, with no range.
        EXPECT_FALSE(inner->lastFetchRange());
        // Both ends are clamped to the file's length first, so n + 5..n + 10 becomes n..n and
        // substr() gets a valid start with length 0.
        const auto from = static_cast<std::size_t>(std::clamp<std::int64_t>(lo, 0, n));
        const auto to = static_cast<std::size_t>(std::clamp<std::int64_t>(hi, 0, n));
        EXPECT_EQ(test::readFile(r.temporaryURL), plain.substr(from, to > from ? to - from : 0));
        std::filesystem::remove(r.temporaryURL);
    }
}

// The upload's encrypted copy is a private file that is gone afterwards, whatever happened.
TEST_F(CryptomatorAdapterTest, UploadTemporaryFileIsPrivateAndAlwaysRemoved) {
    const QMVersion expected{std::string("etag-1"), std::nullopt};
    // The inner adapter refuses one upload but still records it, which allows a look at the
    // encrypted copy on the failure path.
    inner->failNextUpload(QMAdapterError::serverError(503, "busy"));
    try {
        adapter->upload(path("/f"), localFile("secret"), expected);
        ADD_FAILURE() << "upload succeeded";
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::serverError(503, "busy"));
    }
    auto failed = inner->lastUpload();
    ASSERT_TRUE(failed);
    // Presence and mode were noted while the upload was running; they cannot be read now, as the
    // copy has been removed.
    EXPECT_TRUE(failed->existed);
    EXPECT_EQ(failed->mode, 0600u);
    EXPECT_EQ(failed->contents.parent_path(), home.tmp());
    EXPECT_EQ(failed->modifyVersion, expected);
    EXPECT_FALSE(std::filesystem::exists(failed->contents));

    auto put = adapter->upload(path("/f"), localFile("secret"), std::nullopt);
    EXPECT_EQ(put.newVersion, inner->stat(path("/f")).version);
    EXPECT_FALSE(std::filesystem::exists(inner->lastUpload()->contents));
    // A new name for each upload keeps one from overwriting another's copy.
    EXPECT_NE(inner->lastUpload()->contents, failed->contents);
    EXPECT_EQ(temporaryFiles(), 0u);

    // The wrapped adapter's version check applies to the stored object.
    auto stale = QMVersion{std::string("stale"), std::nullopt};
    EXPECT_THROW(adapter->upload(path("/f"), localFile("newer"), stale), QMAdapterError);
    EXPECT_EQ(temporaryFiles(), 0u);
}

// Errors found on this side, an unreadable source or an unusable key, must surface before the
// inner adapter is asked to upload.
TEST_F(CryptomatorAdapterTest, LocalFailuresAndBadKeysUploadNothing) {
    try {
        adapter->upload(path("/f"), home.root() / "missing", std::nullopt);
        ADD_FAILURE();
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e.kind(), QMAdapterError::Case::localIOError);
        EXPECT_NE(e.text().find("missing"), std::string::npos);
    }
    EXPECT_FALSE(inner->lastUpload());

    // AES takes 16, 24 or 32 bytes. The constructor accepts other lengths, and the error comes
    // with the first upload.
    for (std::size_t len : {std::size_t{0}, std::size_t{15}, std::size_t{33}}) {
        CryptomatorAdapter bad(inner, Bytes(len, 1));
        EXPECT_THROW(bad.upload(path("/f"), localFile("x"), std::nullopt), CipherError) << len;
    }
    EXPECT_FALSE(inner->lastUpload());
    EXPECT_EQ(temporaryFiles(), 0u);

    // AES-128 and AES-192 keys work as well.
    for (std::size_t len : {std::size_t{16}, std::size_t{24}}) {
        CryptomatorAdapter ok(inner, Bytes(len, 9));
        ok.upload(path("/k"), localFile("short key"), std::nullopt);
        auto r = ok.fetch(path("/k"), std::nullopt);
        EXPECT_EQ(test::readFile(r.temporaryURL), "short key");
        std::filesystem::remove(r.temporaryURL);
    }
}

// Names, listings, moves and errors pass through, sizes as those of the plain files; versions of the
// stored bytes are hidden.
TEST_F(CryptomatorAdapterTest, ForwardsEverythingElse) {
    adapter->upload(path("/dir/hundred.txt"), localFile(std::string(100, 'h')), std::nullopt);
    auto listing = adapter->enumerate(path("/dir"), std::nullopt);
    ASSERT_EQ(listing.items.size(), 1u);
    EXPECT_EQ(listing.items[0].name, "hundred.txt");
    EXPECT_EQ(listing.items[0].size, 100);  // the size of the file it holds
    EXPECT_EQ(adapter->stat(path("/dir/hundred.txt")).size, 100);

    adapter->mkdir(path("/other"));
    adapter->move(path("/dir/hundred.txt"), path("/other/moved.txt"));
    // 100 bytes of plaintext plus 28 of overhead: the move carried the encrypted block over as it
    // was.
    EXPECT_EQ(inner->storedBytes(path("/other/moved.txt")).size(), 128u);
    adapter->deleteItem(path("/other/moved.txt"), std::nullopt);
    try {
        adapter->stat(path("/other/moved.txt"));
        ADD_FAILURE();
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError);
        EXPECT_EQ(e.code(), 404);
    }

    EXPECT_EQ(adapter->capabilities(), LocalFolderAdapter::testCapabilities());
    EXPECT_EQ(adapter->watch().next()->path, path("/watched"));
    // The inner adapter does keep versions, so the refusals below come from the wrapper and not
    // from a lack of support underneath.
    EXPECT_TRUE(inner->supportsVersioning());
    EXPECT_FALSE(adapter->supportsVersioning());
    EXPECT_TRUE(adapter->listVersions(path("/f")).empty());
    try {
        adapter->downloadVersion(path("/f"), "v1");
        ADD_FAILURE();
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::notImplemented("versioning not supported by this adapter"));
    }

    adapter->disconnect();
    EXPECT_THROW(adapter->fetch(path("/f"), std::nullopt), QMAdapterError);
    adapter->connect();
    // One connect() from the fixture and one from here, each forwarded to the inner adapter.
    EXPECT_EQ(inner->connectCount(), 2);
    EXPECT_EQ(adapter->wrapped(), inner);
}

// A listing and a look-up give the size of the file a block holds (what a fetch returns), so that
// whoever reads exactly that many bytes reads the whole file; folders keep theirs.
TEST_F(CryptomatorAdapterTest, ListingsAndLookUpsGiveThePlainSize) {
    struct Case {
        const char* name;
        std::string stored;  // written past the wrapper, as another client of the vault would
        std::int64_t shown;
    };
    // The shown size is the stored size less 28, never below zero: 27 would give -1 and shows as
    // 0, and 5028 shows as 5000. These bytes are no real blocks, so the size has to come from the
    // length alone, without decrypting.
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"too short for a block", std::string(27, 's'), 0},
        {"an empty file's block", std::string(28, 'e'), 0},
        {"a hundred bytes", std::string(128, 'h'), 100},
        {"five thousand bytes", std::string(5028, 'f'), 5000},
    };
    adapter->mkdir(path("/sizes"));
    adapter->mkdir(path("/sizes/folder"));
    // Taken from the inner adapter, since a folder is no block and must not have 28 taken off its
    // size.
    const auto folderSize = inner->stat(path("/sizes/folder")).size;
    for (const auto& c : cases) {
        inner->storeBytes(QMPath::fromString(std::string("/sizes/") + c.name), c.stored);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adapter->stat(QMPath::fromString(std::string("/sizes/") + c.name)).size, c.shown);
    }
    const auto listing = adapter->enumerate(path("/sizes"), std::nullopt);
    // The extra item is the folder made above.
    ASSERT_EQ(listing.items.size(), cases.size() + 1);
    for (const auto& item : listing.items) {
        SCOPED_TRACE(item.name);
        if (item.isDirectory) {
            EXPECT_EQ(item.size, folderSize);
            continue;
        }
        // Items are matched by name, so the test does not depend on the order of the listing.
        auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return item.name == k.name; });
        ASSERT_NE(c, cases.end());
        EXPECT_EQ(item.size, c->shown);
    }
    // A file uploaded through the wrapper lists with the size a fetch of it returns.
    const std::string plain = randomText(kChunk + 3, 7);
    adapter->upload(path("/sizes/round.bin"), localFile(plain), std::nullopt);
    const auto fetched = adapter->fetch(path("/sizes/round.bin"), std::nullopt);
    EXPECT_EQ(test::readFile(fetched.temporaryURL), plain);
    std::filesystem::remove(fetched.temporaryURL);
    EXPECT_EQ(adapter->stat(path("/sizes/round.bin")).size, static_cast<std::int64_t>(plain.size()));
}

// A key must depend on both password and salt and come out the same each time, or files stored
// earlier could not be opened again.
TEST(CryptomatorKeyDerivationTest, SaltsAndKeys) {
    auto s1 = CryptomatorAdapter::generateSalt();
    auto s2 = CryptomatorAdapter::generateSalt();
    EXPECT_EQ(s1.size(), 16u);
    EXPECT_NE(s1, s2);

    auto k = CryptomatorAdapter::deriveKey("correct horse", s1);
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(CryptomatorAdapter::deriveKey("correct horse", s1), k);
    EXPECT_NE(CryptomatorAdapter::deriveKey("correct horse", s2), k);
    EXPECT_EQ(CryptomatorAdapter::deriveKey("", s1).size(), 32u);

    Bytes expected(32);
    const std::string pass = "correct horse";
    ASSERT_EQ(
        EVP_PBE_scrypt(pass.data(), pass.size(), s1.data(), s1.size(), 32768, 8, 1, 64u << 20, expected.data(), 32), 1);
    EXPECT_EQ(k, expected);

    // Offloaded derivations give the same keys, also when several callers wait at once.
    std::vector<Bytes> results(3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own slot of a vector that is not resized, so no lock is
        // needed. The index is captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] { results[i] = CryptomatorAdapter::deriveKeyOffloaded("correct horse", s1); });
    }
    // All threads must have ended before the results are read.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, k);
}

}  // namespace
