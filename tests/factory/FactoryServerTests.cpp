// Mount records as the mount wizard writes them, with their secrets in the keychain, become adapters
// that connect to the real test servers; the content-encryption wrapper round-trips over each of them
// and refuses blocks altered on the server. What the server stores is looked at through the bare
// adapter of the same record.

#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereProtocols/CryptomatorAdapter.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qm;
namespace fs = std::filesystem;

namespace {

// The known-hosts location is fixed once per process and fetches write into TMPDIR: one private home
// for the whole program.
test::ScopedHome* gHome = nullptr;
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override { gHome = new test::ScopedHome(); }
    void TearDown() override {
        delete gHome;
        gHome = nullptr;
    }
};
[[maybe_unused]] auto* const privateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

struct Server {
    const char* name;
    Mount mount;         // as the wizard writes it
    std::string secret;  // what the wizard puts into the keychain
    QMPath rootPath;     // a folder the adapter may write below
};

// A bucket of this program's own, made once.
std::string bucket(const std::map<std::string, std::string>& env) {
    static const std::string name = [&] {
        std::string b = "qm-factory-" + UUID::random().uuidString().substr(0, 8);
        for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s3::S3Client admin(
            s3::ClientConfig{env.at("REGION"), env.at("ENDPOINT"), false, {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}});
        s3::Call create;
        create.method = "PUT";
        create.bucket = b;
        admin.send(create);
        return b;
    }();
    return name;
}

Mount wizardRecord(const std::string& protocol) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = protocol + " test server";
    m.protocolType = protocol;
    m.createdAt = std::chrono::system_clock::now();
    return m;
}

std::vector<Server> servers() {
    std::vector<Server> out;
    {
        auto env = test::serverEnv("smb");
        Server s{"smb", wizardRecord("smb"), env.at("SMB_PASSWORD"), QMPath()};
        s.mount.host = env.at("SMB_HOST");
        s.mount.port = std::stoll(env.at("SMB_PORT"));
        s.mount.sharePath = env.at("SMB_SHARE");
        s.mount.username = env.at("SMB_USER");
        out.push_back(s);
    }
    {
        auto env = test::serverEnv("sshd");
        Server s{"sftp", wizardRecord("sftp"), env.at("PASSWORD"), QMPath::fromString(env.at("ROOT"))};
        s.mount.host = env.at("HOST");
        s.mount.port = std::stoll(env.at("PORT"));
        s.mount.sharePath = "/";
        s.mount.username = env.at("USER");
        out.push_back(s);
    }
    {
        auto env = test::serverEnv("webdav");
        Server s{"webdav", wizardRecord("webdav"), env.at("password"), QMPath()};
        s.mount.host = env.at("base_url");  // the whole URL the user typed
        s.mount.sharePath = "/";
        s.mount.username = env.at("user");
        s.mount.useTLS = s.mount.host.rfind("https", 0) == 0;
        out.push_back(s);
    }
    {
        auto env = test::serverEnv("s3");
        Server s{"s3", wizardRecord("s3"), env.at("SECRET_KEY"), QMPath()};
        s.mount.host = env.at("ENDPOINT");  // the endpoint field as typed, "http://127.0.0.1:<port>"
        s.mount.sharePath = bucket(env);
        s.mount.username = env.at("ACCESS_KEY");
        out.push_back(s);
    }
    return out;
}

std::string randomText(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::size_t temporaryFiles() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(gHome->tmp())) ++n;
    return n;
}

TEST(FactoryServerTest, WizardRecordsConnectWithTheirStoredSecrets) {
    for (auto& s : servers()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(CredentialStore::setPassword(s.secret, s.mount.uuid));
        auto adapter = MountAdapterFactory::connectedAdapter(s.mount, MountAdapterFactory::EncryptionDecision::disabled());
        auto root = adapter->stat(QMPath());
        EXPECT_TRUE(root.isDirectory);
        adapter->disconnect();

        // A wrong stored secret: connecting or the first request is refused, never silently accepted.
        ASSERT_TRUE(CredentialStore::setPassword(s.secret + "-wrong", s.mount.uuid));
        EXPECT_ANY_THROW({
            auto refused = MountAdapterFactory::connectedAdapter(s.mount, MountAdapterFactory::EncryptionDecision::disabled());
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
        auto bare = MountAdapterFactory::makeAdapter(s.mount, s.secret, MountAdapterFactory::EncryptionDecision::disabled());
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
        const fs::path local = gHome->root() / "plain.bin";
        test::writeFile(local, plain);
        adapter->upload(file, local, std::nullopt);

        // The server holds one block: 28 bytes longer, and not the plaintext.
        const std::string stored = storedBytes(file);
        EXPECT_EQ(stored.size(), plain.size() + 28);
        EXPECT_EQ(stored.find(plain.substr(1000, 64)), std::string::npos);
        EXPECT_EQ(adapter->stat(file).size, static_cast<std::int64_t>(plain.size() + 28));

        auto whole = adapter->fetch(file, std::nullopt);
        EXPECT_EQ(test::readFile(whole.temporaryURL), plain);
        fs::remove(whole.temporaryURL);
        auto part = adapter->fetch(file, ByteRange{100, 200});
        EXPECT_EQ(test::readFile(part.temporaryURL), plain.substr(100, 100));
        fs::remove(part.temporaryURL);

        // Altered on the server: refused, and nothing is left behind.
        std::string altered = stored;
        altered[5000] = static_cast<char>(altered[5000] ^ 0x20);
        const fs::path alteredFile = gHome->root() / "altered.bin";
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
