// Mount records as the mount wizard writes them, with their secrets in the keychain, become adapters
// that connect to the real test servers; the content-encryption wrapper round-trips over each of them
// and refuses blocks altered on the server. What the server stores is looked at through the bare
// adapter of the same record.

#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereProtocols/Encryption/CryptomatorAdapter.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "support/ServerMounts.hpp"
#include "support/ProcessHome.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qm;
namespace fs = std::filesystem;

namespace {

// The known-hosts location is fixed once per process and fetches write into TMPDIR: one private home
// for the whole program.
[[maybe_unused]] auto* const privateHome = test::useProcessHome();

using Server = test::ServerMount;
std::vector<Server> servers() { return test::serverMounts(); }

std::string randomText(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::size_t temporaryFiles() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(test::processHome()->tmp())) ++n;
    return n;
}

TEST(FactoryServerTest, WizardRecordsConnectWithTheirStoredSecrets) {
    for (auto& s : servers()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(CredentialStore::setPassword(s.secret, s.mount.uuid));
        auto adapter =
            MountAdapterFactory::connectedAdapter(s.mount, MountAdapterFactory::EncryptionDecision::disabled());
        auto root = adapter->stat(QMPath());
        EXPECT_TRUE(root.isDirectory);
        adapter->disconnect();

        // A wrong stored secret: connecting or the first request is refused, never silently accepted.
        ASSERT_TRUE(CredentialStore::setPassword(s.secret + "-wrong", s.mount.uuid));
        EXPECT_ANY_THROW({
            auto refused =
                MountAdapterFactory::connectedAdapter(s.mount, MountAdapterFactory::EncryptionDecision::disabled());
            refused->stat(QMPath());
        });
        CredentialStore::deletePassword(s.mount.uuid);
    }
}

TEST(FactoryServerTest, EncryptedContentRoundTripsOverEveryRealAdapter) {
    const Bytes key = CryptomatorAdapter::deriveKey("vault passphrase", CryptomatorAdapter::generateSalt());
    unsigned seed = 1;
    for (auto& s : servers()) {
        SCOPED_TRACE(s.name);
        s.mount.encryption = MountEncryption::cryptomator;
        auto adapter = MountAdapterFactory::makeAdapter(s.mount, s.secret, {true, key});
        ASSERT_TRUE(std::dynamic_pointer_cast<CryptomatorAdapter>(adapter));
        adapter->connect();
        auto bare =
            MountAdapterFactory::makeAdapter(s.mount, s.secret, MountAdapterFactory::EncryptionDecision::disabled());
        bare->connect();
        auto storedBytes = [&](const QMPath& p) {
            auto r = bare->fetch(p, std::nullopt);
            std::string bytes = test::readFile(r.temporaryURL);
            fs::remove(r.temporaryURL);
            return bytes;
        };

        const std::string folder = std::string("qm-factory-") + UUID::random().uuidString();
        const QMPath dir = s.rootPath.appending(folder);
        const QMPath file = dir.appending("report.bin");
        adapter->mkdir(dir);
        const std::string plain = randomText(300000, seed++);
        const fs::path local = test::processHome()->root() / "plain.bin";
        test::writeFile(local, plain);
        adapter->upload(file, local, std::nullopt);

        // The server holds one block: 28 bytes longer, and not the plaintext.
        const std::string stored = storedBytes(file);
        EXPECT_EQ(stored.size(), plain.size() + 28);
        EXPECT_EQ(stored.find(plain.substr(1000, 64)), std::string::npos);
        // Above the wrapper the file has the size of what it holds.
        EXPECT_EQ(adapter->stat(file).size, static_cast<std::int64_t>(plain.size()));

        auto whole = adapter->fetch(file, std::nullopt);
        EXPECT_EQ(test::readFile(whole.temporaryURL), plain);
        fs::remove(whole.temporaryURL);
        auto part = adapter->fetch(file, ByteRange{100, 200});
        EXPECT_EQ(test::readFile(part.temporaryURL), plain.substr(100, 100));
        fs::remove(part.temporaryURL);

        // Altered on the server: refused, and nothing is left behind.
        std::string altered = stored;
        altered[5000] = static_cast<char>(altered[5000] ^ 0x20);
        const fs::path alteredFile = test::processHome()->root() / "altered.bin";
        test::writeFile(alteredFile, altered);
        bare->upload(file, alteredFile, std::nullopt);
        EXPECT_THROW(adapter->fetch(file, std::nullopt), CipherError);
        EXPECT_EQ(temporaryFiles(), 0u);

        adapter->deleteItem(file, std::nullopt);
        adapter->deleteItem(dir, std::nullopt);
        adapter->disconnect();
        bare->disconnect();
    }
}

}  // namespace
