/*
 * Builds mounts and buckets on the test servers from each server's environment values, and gives
 * tests ways to watch adapters and wait for results. Each mount starts in record(), which brings
 * up the private home before it stores the secret under the mount's new UUID. A bucket carries two
 * routes to the same data: its mount, which may pass through a proxy, and an admin client that
 * goes straight to the server. RecordingSource keeps the adapters it hands out under a mutex, so a
 * test can inspect them while other threads ask for more. Both wait functions keep the event loop
 * running.
 */
#include "ui/files/FileViewsTestSupport.hpp"
#include "support/ServerMounts.hpp"

#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountStore.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <chrono>

namespace qm::ui::test {

qm::test::ScopedHome& home() {
    // Made on the first call and kept until the process ends, so every caller shares the same
    // home.
    static qm::test::ScopedHome h;
    return h;
}

std::vector<std::filesystem::path> temporaryFiles() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home().tmp())) out.push_back(e.path());
    return out;
}

namespace {
Mount record(const std::string& protocol, const std::string& secret) {
    // The home must exist before setPassword runs, or the secret would be written outside the
    // private one.
    home();
    Mount m;
    m.uuid = UUID::random();
    m.displayName = protocol + " server";
    m.protocolType = protocol;
    m.createdAt = std::chrono::system_clock::now();
    CredentialStore::setPassword(secret, m.uuid);
    return m;
}
}  // namespace

Mount sftpMount(const std::string& password) {
    const auto env = qm::test::serverEnv("sshd");
    // An empty argument selects the server's real password, so a login with an empty password
    // can't be requested here.
    Mount m = record("sftp", password.empty() ? env.at("PASSWORD") : password);
    m.host = env.at("HOST");
    m.port = std::stoll(env.at("PORT"));
    m.sharePath = "/";
    m.username = env.at("USER");
    return m;
}

std::filesystem::path sftpRoot() { return qm::test::serverEnv("sshd").at("ROOT"); }

std::string s3Endpoint() { return qm::test::serverEnv("s3").at("ENDPOINT"); }

void Bucket::put(const std::string& key, const std::string& body) const {
    s3::Body b;
    b.data = body;
    admin->putObject(name, key, b, std::nullopt);
}

std::string Bucket::get(const std::string& key, const std::string& versionID) const {
    // The download goes under root() and not tmp(), so it doesn't show up in temporaryFiles()
    // while a test checks for leftovers.
    const auto file = home().root() / ("get-" + UUID::random().uuidString());
    admin->getObject(name, key, file, std::nullopt,
                     versionID.empty() ? std::nullopt : std::optional<std::string>(versionID));
    std::string body = qm::test::readFile(file);
    std::filesystem::remove(file);
    return body;
}

Bucket makeBucket(const std::string& versioning, const std::string& endpoint) {
    const auto env = qm::test::serverEnv("s3");
    Bucket b;
    b.name = "qm-files-" + UUID::random().uuidString().substr(0, 8);
    // S3 bucket names must be lower case. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    for (auto& c : b.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The admin client takes the server's own endpoint even when the mount is given another, so
    // put() and get() still work while a proxy is slowed or down.
    b.admin = std::make_shared<s3::S3Client>(
        s3::ClientConfig{env.at("REGION"), env.at("ENDPOINT"), false, {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}});
    // A PUT that names a bucket and no key creates the bucket. This comes first, since versioning
    // can only be set on an existing one.
    s3::Call create;
    create.method = "PUT";
    create.bucket = b.name;
    b.admin->send(create);
    if (!versioning.empty()) qm::test::setBucketVersioning(*b.admin, b.name, versioning);
    b.mount = record("s3", env.at("SECRET_KEY"));
    b.mount.host = endpoint.empty() ? env.at("ENDPOINT") : endpoint;
    b.mount.sharePath = b.name;
    b.mount.username = env.at("ACCESS_KEY");
    b.mount.displayName = "Archive";
    return b;
}

Mount webdavMount() {
    const auto env = qm::test::serverEnv("webdav");
    Mount m = record("webdav", env.at("password"));
    m.host = env.at("base_url");
    m.sharePath = "/";
    m.username = env.at("user");
    // rfind with position 0 is a prefix test: only a base URL that begins with "https" turns TLS
    // on.
    m.useTLS = m.host.rfind("https", 0) == 0;
    return m;
}

Mount smbMount() {
    const auto env = qm::test::serverEnv("smb");
    Mount m = record("smb", env.at("SMB_PASSWORD"));
    m.host = env.at("SMB_HOST");
    m.port = std::stoll(env.at("SMB_PORT"));
    m.sharePath = env.at("SMB_SHARE");
    m.username = env.at("SMB_USER");
    return m;
}

AdapterSource RecordingSource::source() {
    // The returned function keeps a pointer to this object, so the RecordingSource must outlive
    // whatever uses it.
    return [this](const Mount& mount) {
        std::shared_ptr<qm::test::FaultyAdapter> adapter;
        int nth = 0;
        {
            std::lock_guard lock(mutex);
            nth = static_cast<int>(adapters.size()) + 1;
        }
        // Building and preparing happen outside the lock, so a slow factory doesn't block count(),
        // and a prepare that calls back into this object doesn't deadlock. The adapter is listed
        // only once armed: a test that sees count() reach 2 knows the second is ready. Note that
        // nth starts at 1 while adapter(i) starts at 0.
        adapter = std::make_shared<qm::test::FaultyAdapter>(factoryAdapterSource()(mount));
        if (prepare) prepare(*adapter, nth);
        std::lock_guard lock(mutex);
        adapters.push_back(adapter);
        return std::shared_ptr<QMProtocolAdapter>(adapter);
    };
}

std::shared_ptr<qm::test::FaultyAdapter> RecordingSource::adapter(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < adapters.size() ? adapters[i] : nullptr;
}

std::size_t RecordingSource::count() {
    std::lock_guard lock(mutex);
    return adapters.size();
}

int RecordingSource::disconnects() {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& a : adapters) n += a->disconnects();
    return n;
}

// The count is cumulative since the spy was made: to wait for a second signal, pass 2. Each inner
// wait lasts at most 200 ms, so the 60 second bound is checked regularly.
bool waitFor(QSignalSpy& spy, int count) {
    QElapsedTimer t;
    t.start();
    while (spy.count() < count && t.elapsed() < 60000) spy.wait(200);
    return spy.count() >= count;
}

bool waitUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000) QTest::qWait(20);
    // Asked once more, so a condition that became true during the last wait still counts.
    return done();
}

}  // namespace qm::ui::test
