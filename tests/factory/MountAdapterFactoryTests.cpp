#include "QuillmereProtocols/Encryption/AgeAdapter.hpp"
#include "QuillmereProtocols/Encryption/CryptomatorAdapter.hpp"
#include "QuillmereProtocols/Encryption/EncryptingAdapterFactory.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/MountAdvancedSettings.hpp"

#include "Platform/Defaults.hpp"

#include "encryption/LocalFolderAdapter.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;

namespace {

Mount mount(const std::string& protocol, const std::string& host, std::optional<std::int64_t> port,
            const std::string& sharePath, bool useTLS = true) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = "test";
    m.protocolType = protocol;
    m.host = host;
    m.port = port;
    m.sharePath = sharePath;
    m.useTLS = useTLS;
    return m;
}

QMAdapterError invalidFor(const char* what, const std::string& host) {
    return QMAdapterError::invalidConfiguration(std::string("could not build ") + what + " URL for host " + host);
}

TEST(MountAdapterFactoryTest, WebDAVBaseURL) {
    struct Case {
        std::string host;
        std::optional<std::int64_t> port;
        std::string sharePath;
        bool tls;
        std::string url;
    };
    const Case cases[] = {
        {"nas.local", {}, "/dav/", true, "https://nas.local/dav/"},
        {"nas.local", 8080, "", false, "http://nas.local:8080"},
        {"nas.local", {}, "/", true, "https://nas.local/"},
        {"nas.local", {}, "dav", true, "https://nas.local/dav"},
        {"nas.local", {}, "/dav/My Files", true, "https://nas.local/dav/My%20Files"},
        {"nas.local", {}, "/Über/a//b/", true, "https://nas.local/%C3%9Cber/a//b/"},
        {"nas.local", {}, "/a%b/c:d@e+f?g#h", true, "https://nas.local/a%25b/c:d@e+f%3Fg%23h"},
        {"127.0.0.1", 8443, "/", true, "https://127.0.0.1:8443/"},
        {"::1", 8080, "/dav", false, "http://[::1]:8080/dav"},
        // As the wizard stores it: the whole URL in the host, no port, share path "/".
        {"https://nas/dav", {}, "/", true, "https://nas/dav/"},
        {"http://127.0.0.1:8080/dav/", {}, "/", false, "http://127.0.0.1:8080/dav/"},
        {"HTTP://nas", {}, "/", false, "http://nas/"},
        {"https://nas/My Files%20x", {}, "", true, "https://nas/My%20Files%20x"},
        {"https://nas/100%", {}, "", true, "https://nas/100%25"},
        {"https://nas", 8443, "/dav", true, "https://nas:8443/dav"},
        {"https://[::1]:9000/x", 8443, "/", true, "https://[::1]:9000/x/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MountAdapterFactory::webDAVBaseURL(mount("webdav", c.host, c.port, c.sharePath, c.tls)), c.url)
            << c.host << " " << c.sharePath;
    }
}

TEST(MountAdapterFactoryTest, HostsThatCannotFormAURLAreRefused) {
    const std::pair<std::string, std::optional<std::int64_t>> bad[] = {
        {"", {}},
        {"nas/dav", {}},
        {"evil.com/x?", {}},
        {"nas#frag", {}},
        {"nas?q", {}},
        {"nas local", {}},
        {"nas\tlocal", {}},
        {"user@nas", {}},
        {"ftp://nas/dav", {}},
        {"https://", {}},
        {"https://nas/dav?x=1", {}},
        {"https://nas/dav#top", {}},
        {"https://user:pw@nas/dav", {}},
        {"https://na s/dav", {}},
        {"nas", 0},
        {"nas", 65536},
    };
    for (const auto& [host, port] : bad) {
        const auto m = mount("webdav", host, port, "/");
        // User information (perhaps a password) never reaches the message.
        const std::string shown = host == "https://user:pw@nas/dav" ? "https://nas/dav"
                                  : host == "user@nas"              ? "nas"
                                                                    : host;
        try {
            MountAdapterFactory::webDAVBaseURL(m);
            ADD_FAILURE() << host;
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e, invalidFor("WebDAV base", shown)) << host;
        }
        if (!host.empty()) {
            EXPECT_THROW(MountAdapterFactory::s3Endpoint(mount("s3", host, port, "bucket")), QMAdapterError) << host;
        }
    }
}

TEST(MountAdapterFactoryTest, S3Endpoint) {
    struct Case {
        std::string host;
        std::optional<std::int64_t> port;
        bool tls;
        std::optional<std::string> endpoint;
    };
    const Case cases[] = {
        {"", {}, true, {}},
        {"s3.amazonaws.com", {}, true, {}},
        {"S3.AmazonAWS.com", 443, false, {}},
        {"minio.local", {}, true, "https://minio.local"},
        {"minio.local", 9000, false, "http://minio.local:9000"},
        {"127.0.0.1", 7480, false, "http://127.0.0.1:7480"},
        {"http://127.0.0.1:7480", {}, true, "http://127.0.0.1:7480"},
        {"https://storage.example.com/", {}, true, "https://storage.example.com"},
        {"http://gw.local/s3/", 8000, true, "http://gw.local:8000/s3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MountAdapterFactory::s3Endpoint(mount("s3", c.host, c.port, "bucket", c.tls)), c.endpoint) << c.host;
    }
}

// Records as the mount wizard writes them, and the configuration each one yields.
TEST(MountAdapterFactoryTest, ConfigurationOfEachProtocol) {
    test::ScopedHome home;
    using Config = MountAdapterFactory::AdapterConfiguration;

    auto smbMount = mount("smb", "nas.local", {}, "Public");
    smbMount.username = "alice";
    auto smb = std::get<SMBAdapter::Config>(MountAdapterFactory::configuration(smbMount, "pw"));
    EXPECT_EQ(smb.host, "nas.local");
    EXPECT_EQ(smb.port, 445);
    EXPECT_EQ(smb.share, "Public");
    EXPECT_EQ(smb.username, "alice");
    EXPECT_EQ(smb.password, "pw");
    EXPECT_EQ(smb.domain, "WORKGROUP");
    EXPECT_EQ(smb.timeout, 30.0);

    auto suite = platform::Defaults::suite(MountAdvancedSettings::appGroupSuite);
    const std::string timeoutKey = "connectionTimeout_" + smbMount.uuid.uuidString();
    for (auto [stored, timeout] : {std::pair<std::int64_t, double>{900, 30.0}, {120, 120.0}}) {
        suite->setInteger(timeoutKey, stored);
        EXPECT_EQ(std::get<SMBAdapter::Config>(MountAdapterFactory::configuration(smbMount, "pw")).timeout, timeout);
    }
    auto smb139 = mount("smb", "10.0.0.2", 139, "/");
    auto smb2 = std::get<SMBAdapter::Config>(MountAdapterFactory::configuration(smb139, ""));
    EXPECT_EQ(smb2.port, 139);
    EXPECT_EQ(smb2.share, "/");
    EXPECT_EQ(smb2.username, "");

    auto sftpMount = mount("sftp", "build.example", 22, "/");
    sftpMount.username = "deploy";
    auto sftp = std::get<SFTPAdapter::Config>(MountAdapterFactory::configuration(sftpMount, "secret"));
    EXPECT_EQ(sftp.host, "build.example");
    EXPECT_EQ(sftp.port, 22);
    EXPECT_EQ(sftp.username, "deploy");
    EXPECT_EQ(std::get<SFTPAdapter::Config::Password>(sftp.authMethod).password, "secret");
    EXPECT_EQ(std::get<SFTPAdapter::Config>(MountAdapterFactory::configuration(mount("sftp", "h", {}, "/"), "")).port,
              22);
    EXPECT_EQ(std::get<SFTPAdapter::Config>(MountAdapterFactory::configuration(mount("sftp", "h", 2222, "/"), "")).port,
              2222);

    auto davMount = mount("webdav", "https://nas/dav", {}, "/");
    davMount.username = "bob";
    auto dav = std::get<WebDAVAdapter::Config>(MountAdapterFactory::configuration(davMount, "pw"));
    EXPECT_EQ(dav.baseURL, "https://nas/dav/");
    EXPECT_EQ(dav.username, "bob");
    EXPECT_EQ(dav.password, "pw");
    EXPECT_EQ(dav.serverFlavor, WebDAVAdapter::Config::ServerFlavor::generic);

    auto s3Mount = mount("s3", "s3.amazonaws.com", {}, "photos");
    s3Mount.username = "AKIAEXAMPLE";
    auto s3 = std::get<S3Adapter::Config>(MountAdapterFactory::configuration(s3Mount, "s3-secret"));
    EXPECT_EQ(s3.bucket, "photos");
    EXPECT_EQ(s3.accessKeyID, "AKIAEXAMPLE");
    EXPECT_EQ(s3.secretAccessKey, "s3-secret");
    EXPECT_EQ(s3.region, "us-east-1");
    EXPECT_EQ(s3.endpoint, std::nullopt);
    EXPECT_FALSE(s3.forcePathStyle);
    auto gateway = mount("s3", "http://127.0.0.1:7480", {}, "");
    auto s3Gateway = std::get<S3Adapter::Config>(MountAdapterFactory::configuration(gateway, ""));
    EXPECT_EQ(s3Gateway.endpoint, "http://127.0.0.1:7480");
    EXPECT_EQ(s3Gateway.bucket, "");
    EXPECT_EQ(s3Gateway.accessKeyID, "");
    EXPECT_EQ(s3Gateway.region, "us-east-1");

    struct Refusal {
        Mount mount;
        QMAdapterError error;
    };
    const Refusal refused[] = {
        {mount("SMB", "nas", {}, "x"), QMAdapterError::unsupportedProtocol("SMB")},
        {mount("ftp", "nas", {}, "x"), QMAdapterError::unsupportedProtocol("ftp")},
        {mount("", "nas", {}, "x"), QMAdapterError::unsupportedProtocol("")},
        {mount("webdav", "nas/dav", {}, "/"), invalidFor("WebDAV base", "nas/dav")},
        {mount("sftp", "h", 70000, "/"), QMAdapterError::invalidConfiguration("invalid SFTP port 70000")},
        {mount("s3", "minio local", {}, "b"), invalidFor("S3 endpoint", "minio local")},
    };
    for (const auto& r : refused) {
        for (int viaMakeAdapter = 0; viaMakeAdapter < 2; ++viaMakeAdapter) {
            try {
                if (viaMakeAdapter)
                    MountAdapterFactory::makeAdapter(r.mount, "", MountAdapterFactory::EncryptionDecision::disabled());
                else
                    (void)Config(MountAdapterFactory::configuration(r.mount, ""));
                ADD_FAILURE() << r.mount.protocolType;
            } catch (const QMAdapterError& e) {
                EXPECT_EQ(e, r.error) << e.what();
            }
        }
    }
}

// The adapter kind, and the wrapper the caller's decision and the mount's setting ask for.
TEST(MountAdapterFactoryTest, MakeAdapterWrapsAsDecided) {
    test::ScopedHome home;
    using Decision = MountAdapterFactory::EncryptionDecision;
    auto bareOf = [](const std::shared_ptr<QMProtocolAdapter>& a) {
        auto w = std::dynamic_pointer_cast<ForwardingAdapter>(a);
        return w ? w->wrapped() : nullptr;
    };
    EXPECT_TRUE(std::dynamic_pointer_cast<SMBAdapter>(
        MountAdapterFactory::makeAdapter(mount("smb", "nas", {}, "s"), "", Decision::disabled())));
    EXPECT_TRUE(std::dynamic_pointer_cast<SFTPAdapter>(
        MountAdapterFactory::makeAdapter(mount("sftp", "nas", {}, "/"), "", Decision::disabled())));
    EXPECT_TRUE(std::dynamic_pointer_cast<WebDAVAdapter>(
        MountAdapterFactory::makeAdapter(mount("webdav", "http://nas/dav", {}, "/"), "", Decision::disabled())));
    EXPECT_TRUE(std::dynamic_pointer_cast<S3Adapter>(
        MountAdapterFactory::makeAdapter(mount("s3", "", {}, "bucket"), "", Decision::disabled())));

    auto crypt = mount("smb", "nas", {}, "s");
    crypt.encryption = MountEncryption::cryptomator;
    EXPECT_TRUE(
        std::dynamic_pointer_cast<SMBAdapter>(MountAdapterFactory::makeAdapter(crypt, "", Decision::disabled())));
    auto wrapped = MountAdapterFactory::makeAdapter(crypt, "", Decision{true, Bytes(32, 1)});
    EXPECT_TRUE(std::dynamic_pointer_cast<CryptomatorAdapter>(wrapped));
    EXPECT_TRUE(std::dynamic_pointer_cast<SMBAdapter>(bareOf(wrapped)));
    for (const auto& key : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}}) {
        EXPECT_THROW(MountAdapterFactory::makeAdapter(crypt, "", Decision{true, key}), QMAdapterError);
    }

    auto age = mount("webdav", "http://nas/dav", {}, "/");
    age.encryption = MountEncryption::age;
    auto ageAdapter = MountAdapterFactory::makeAdapter(age, "", Decision{true, std::nullopt});
    EXPECT_TRUE(std::dynamic_pointer_cast<AgeAdapter>(ageAdapter));
    EXPECT_TRUE(std::dynamic_pointer_cast<WebDAVAdapter>(bareOf(ageAdapter)));

    auto plain = mount("sftp", "nas", {}, "/");
    EXPECT_TRUE(std::dynamic_pointer_cast<SFTPAdapter>(
        MountAdapterFactory::makeAdapter(plain, "", Decision{true, Bytes(32, 1)})));
    EXPECT_FALSE(Decision::disabled().applyEncryption);
    EXPECT_FALSE(Decision::disabled().vaultKey);
}

TEST(EncryptingAdapterFactoryTest, WrapsByMode) {
    test::ScopedHome home;
    auto bare = std::make_shared<test::LocalFolderAdapter>(home.root() / "remote");
    using Mode = EncryptingAdapterFactory::Mode;
    EXPECT_EQ(EncryptingAdapterFactory::mode(MountEncryption::none), Mode::none);
    EXPECT_EQ(EncryptingAdapterFactory::mode(MountEncryption::cryptomator), Mode::cryptomator);
    EXPECT_EQ(EncryptingAdapterFactory::mode(MountEncryption::age), Mode::age);

    EXPECT_EQ(EncryptingAdapterFactory::wrap(bare, Mode::none, Bytes{1}), bare);

    auto age = std::dynamic_pointer_cast<AgeAdapter>(EncryptingAdapterFactory::wrap(bare, Mode::age, std::nullopt));
    ASSERT_TRUE(age);
    EXPECT_EQ(age->wrapped(), bare);
    EXPECT_EQ(age->recipientsFileURL(), AgeAdapter::defaultRecipientsFileURL());

    auto crypt = std::dynamic_pointer_cast<CryptomatorAdapter>(
        EncryptingAdapterFactory::wrap(bare, Mode::cryptomator, Bytes(32, 5)));
    ASSERT_TRUE(crypt);
    EXPECT_EQ(crypt->wrapped(), bare);

    const auto refusal = QMAdapterError::localIOError(
        "EncryptingAdapterFactory: cryptomator mount is missing its vault key; refusing to return a plaintext adapter");
    for (const auto& key : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}}) {
        try {
            EncryptingAdapterFactory::wrap(bare, Mode::cryptomator, key);
            ADD_FAILURE();
        } catch (const QMAdapterError& e) {
            EXPECT_EQ(e, refusal);
        }
    }
}

}  // namespace
