// The known-hosts file, the fingerprint text and the trust-on-first-use check, without a server.

#include "Platform/Paths.hpp"
#include "QuillmereProtocols/SFTP/HostKeyTrust.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "support/ProcessHome.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstdio>
#include <memory>

using namespace qm;
using qm::test::readFile;
using qm::test::TempDir;
using qm::test::writeFile;
namespace fs = std::filesystem;

namespace {

// The known-hosts location is fixed once per process: give the whole program one private home.
[[maybe_unused]] auto* const privateHome = qm::test::useProcessHome();

std::string commandOutput(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

const std::string kFP1 = "SHA256:Z9aAkwPr5CIlb2KAVaRk//yCp9nsTfe6qg+OdY9yPgI";
const std::string kFP2 = "SHA256:W7xLqzKGO44WK6oC4A8z3rP1YhdBGsqUbCVW0H6V4ps";

}  // namespace

TEST(FingerprintTest, MatchesSshKeygenForEveryKeyType) {
    TempDir dir;
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        fs::path key = dir.path() / type;
        ASSERT_EQ(std::system(("ssh-keygen -q -t " + std::string(type) + " -N '' -f " + key.string()).c_str()), 0);
        // "256 SHA256:... comment (ED25519)": the second field.
        std::string line = commandOutput("ssh-keygen -l -f " + key.string() + ".pub");
        std::string expected = line.substr(line.find(' ') + 1);
        expected = expected.substr(0, expected.find(' '));

        ssh_key pub = nullptr;
        ASSERT_EQ(ssh_pki_import_pubkey_file((key.string() + ".pub").c_str(), &pub), SSH_OK);
        std::string fp = sha256Fingerprint(pub);
        ssh_key_free(pub);
        EXPECT_EQ(fp, expected) << type;
        EXPECT_EQ(fp.size(), 7u + 43u) << type;
        EXPECT_EQ(fp.find('='), std::string::npos) << type;
    }
}

TEST(FingerprintTest, IsTheBase64OfTheSha256OfTheBlob) {
    // SHA-256 of the empty input, Base64 without padding.
    EXPECT_EQ(sha256Fingerprint(Bytes{}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(HostKeyStoreTest, LookUpReadsTheFirstEntryOfAHostKey) {
    TempDir dir;
    QMHostKeyStore store{dir.path() / "known_hosts"};
    EXPECT_EQ(store.storedFingerprint("h:22"), std::nullopt) << "missing file";

    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"h:22 A\n", "h:22", "A"},
        {"h:22 A\nh:22 B\n", "h:22", "A"},                  // the first line counts
        {"x:22 X\nh:22 A", "h:22", "A"},                    // no final newline
        {"   h:22 A\n", "h:22", "A"},                       // leading spaces skipped
        {"h:22  A B\n", "h:22", " A B"},                    // the rest after one space, as it is
        {"h:22 A\r\n", "h:22", "A\r"},                      // a carriage return stays
        {"h:22\nh:22 \nh:22 A\n", "h:22", "A"},             // lines without a fingerprint are no entries
        {"H:22 A\nh:2222 B\n", "h:22", std::nullopt},       // another case, another port
        {"\xff\xfe garbage\nh:22 A\n", "h:22", "A"},        // bytes that are not UTF-8 hide nothing
        {"", "h:22", std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(store.fileURL, c.text);
        EXPECT_EQ(store.storedFingerprint(c.key), c.expected) << c.text;
    }
}

TEST(HostKeyStoreTest, AnUnreadableFileIsNoEntryButTheStrictLookUpFails) {
    TempDir dir;
    QMHostKeyStore store{dir.path() / "known_hosts"};
    fs::create_directory(store.fileURL);  // exists, cannot be read as a file
    EXPECT_EQ(store.storedFingerprint("h:22"), std::nullopt);
    EXPECT_THROW(store.storedFingerprintOrThrow("h:22"), std::system_error);
    EXPECT_EQ(QMHostKeyStore{dir.path() / "missing"}.storedFingerprintOrThrow("h:22"), std::nullopt);
}

TEST(HostKeyStoreTest, StoreCreatesFolderAndFileThenAppends) {
    TempDir dir;
    QMHostKeyStore store{dir.path() / "a" / "b" / "known_hosts"};
    store.store(kFP1, "h:22");
    EXPECT_EQ(readFile(store.fileURL), "h:22 " + kFP1 + "\n");
    store.store(kFP2, "h:2222");
    EXPECT_EQ(readFile(store.fileURL), "h:22 " + kFP1 + "\nh:2222 " + kFP2 + "\n");

    // A file edited by hand without a final newline: the new entry still gets a line of its own.
    writeFile(store.fileURL, "x:22 X");
    store.store(kFP1, "h:22");
    EXPECT_EQ(readFile(store.fileURL), "x:22 X\nh:22 " + kFP1 + "\n");
    EXPECT_EQ(store.storedFingerprint("x:22"), "X");
}

TEST(HostKeyStoreTest, StoreFailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    writeFile(dir.path() / "file", "");
    QMHostKeyStore store{dir.path() / "file" / "known_hosts"};
    EXPECT_ANY_THROW(store.store(kFP1, "h:22"));
}

TEST(HostKeyStoreTest, RemoveDropsEveryLineOfTheKeyAndEmptyLines) {
    TempDir dir;
    QMHostKeyStore store{dir.path() / "known_hosts"};
    struct Case {
        const char* before;
        bool found;
        const char* after;  // nullptr: byte for byte as before
    };
    const Case cases[] = {
        {"h:22 A\n", true, ""},
        {"x:22 X\n\nh:22 A\n# note\nh:22 B\n\ny:1 Y\n", true, "x:22 X\n# note\ny:1 Y\n"},
        {"x:22 X\n\n\ny:1 Y", false, nullptr},  // nothing of h:22: untouched, empty lines and all
        {"h:22\n", false, nullptr},             // a first field without fingerprint is no entry
        {"h:2222 A\n", false, nullptr},
    };
    for (const auto& c : cases) {
        writeFile(store.fileURL, c.before);
        EXPECT_EQ(store.remove("h", 22), c.found) << c.before;
        EXPECT_EQ(readFile(store.fileURL), c.after ? c.after : c.before) << c.before;
    }
    fs::remove(store.fileURL);
    EXPECT_FALSE(store.remove("h", 22));
    EXPECT_FALSE(fs::exists(store.fileURL));
}

TEST(TOFUValidatorTest, RecordsOnFirstUseAcceptsTheSameKeyAndRefusesAnother) {
    TempDir dir;
    QMHostKeyStore store{dir.path() / "Quillmere" / "known_hosts"};
    QMTOFUHostKeyValidator validator(store, "example.org", 2222);
    EXPECT_EQ(validator.hostKey(), "example.org:2222");

    EXPECT_NO_THROW(validator.validateFingerprint(kFP1));
    const std::string recorded = "example.org:2222 " + kFP1 + "\n";
    EXPECT_EQ(readFile(store.fileURL), recorded);

    EXPECT_NO_THROW(validator.validateFingerprint(kFP1));
    EXPECT_EQ(readFile(store.fileURL), recorded);

    try {
        validator.validateFingerprint(kFP2);
        FAIL() << "a changed key was accepted";
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::serverError(
                         -1, "SSH host key fingerprint mismatch for example.org:2222. Expected " + kFP1 + ", got " +
                                 kFP2 + ". If the server key legitimately changed, remove the entry from " +
                                 store.fileURL.string() + "."));
    }
    EXPECT_EQ(readFile(store.fileURL), recorded) << "the file is left unchanged";

    // Another port or another spelling of the host is another entry.
    QMTOFUHostKeyValidator(store, "example.org", 22).validateFingerprint(kFP2);
    QMTOFUHostKeyValidator(store, "EXAMPLE.org", 2222).validateFingerprint(kFP2);
    EXPECT_EQ(readFile(store.fileURL),
              recorded + "example.org:22 " + kFP2 + "\nEXAMPLE.org:2222 " + kFP2 + "\n");
}

TEST(TOFUValidatorTest, AcceptsWhenTheFirstKeyCannotBeRecorded) {
    TempDir dir;
    writeFile(dir.path() / "file", "");
    QMTOFUHostKeyValidator validator(QMHostKeyStore{dir.path() / "file" / "known_hosts"}, "h", 22);
    EXPECT_NO_THROW(validator.validateFingerprint(kFP1));
}

TEST(TOFUValidatorTest, AnUnreadableKnownHostsFileFailsTheCheck) {
    TempDir dir;
    QMHostKeyStore store{dir.path() / "known_hosts"};
    fs::create_directory(store.fileURL);
    QMTOFUHostKeyValidator validator(store, "h", 22);
    try {
        validator.validateFingerprint(kFP1);
        FAIL() << "a key was trusted without reading the recorded ones";
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e.kind(), QMAdapterError::Case::serverError);
        EXPECT_EQ(e.code(), -1);
        EXPECT_NE(e.text().find("cannot be read"), std::string::npos) << e.text();
    }
    EXPECT_TRUE(fs::is_directory(store.fileURL));
    EXPECT_TRUE(fs::is_empty(store.fileURL));
}

TEST(KnownHostsTest, LivesInTheGroupContainerAndForgetsEntries) {
    const fs::path url = SFTPAdapter::knownHostsURL();
    EXPECT_EQ(url, qm::platform::groupContainer() / "Quillmere" / "known_hosts");
    {
        // Computed once per process: a later change of the environment does not move it.
        qm::test::ScopedEnv elsewhere("XDG_DATA_HOME", "/nonexistent");
        EXPECT_EQ(SFTPAdapter::knownHostsURL(), url);
    }

    EXPECT_FALSE(QMKnownHosts::hasEntry("h", 22));
    EXPECT_FALSE(QMKnownHosts::forget("h", 22));
    QMTOFUHostKeyValidator(QMHostKeyStore{url}, "h", 22).validateFingerprint(kFP1);
    QMTOFUHostKeyValidator(QMHostKeyStore{url}, "h", 23).validateFingerprint(kFP1);
    EXPECT_TRUE(QMKnownHosts::hasEntry("h", 22));
    EXPECT_TRUE(QMKnownHosts::forget("h", 22));
    EXPECT_FALSE(QMKnownHosts::hasEntry("h", 22));
    EXPECT_TRUE(QMKnownHosts::hasEntry("h", 23));
    EXPECT_EQ(readFile(url), "h:23 " + kFP1 + "\n");
}
