/*
 * Sets up a mount, its domain and an extension for each test, then turns the extension's callback
 * requests into calls that return an answer. Requests pass through the adapter cache to one
 * fault-injecting wrapper around the in-memory remote, and failed operations can go to the test's
 * own queue and engine. A Probe collects each completion and checks the number of calls. The
 * stores are shared by the whole program, so tests are kept apart by a random mount UUID, and the
 * process-wide hooks set in SetUp must be cleared in TearDown.
 */
#include "fileprovider/Harness.hpp"

#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"

namespace qm::test {

namespace {

// One private home for the whole program: the shared stores open once and stay open.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { home = std::make_unique<ScopedHome>(); }
    void TearDown() override {
        // Background work may still use files in the home, so it has to finish before the
        // directory goes away.
        platform::TaskPool::shared().waitIdle();
        home.reset();
    }
    std::unique_ptr<ScopedHome> home;
};
// Registered during static initialisation, before the tests run. The test framework takes
// ownership of the environment and deletes it.
[[maybe_unused]] auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace

std::optional<fp::ErrorCode> codeOf(const std::exception_ptr& e) { return fp::fileProviderErrorCode(e); }

std::string describe(const std::exception_ptr& e) { return e ? SyncEngine::errorDescription(e) : "no error"; }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

void FileProviderHarness::SetUp() {
    // A fresh UUID separates this test's records, identifiers and queue rows from those of earlier
    // tests. The stored mount is not deleted in TearDown.
    mount.uuid = UUID::random();
    mount.displayName = "Harness";
    mount.protocolType = "sftp";
    mount.host = "127.0.0.1";
    mount.createdAt = std::chrono::system_clock::now();
    MountStore::shared().open();
    MountStore::shared().upsert(mount);
    domain = MountRegistrar::domain(mount);
    mountText = mount.uuid.uuidString();
    FileProviderIdentityStore::shared().open();

    remote = std::make_shared<FakeAdapter>();
    faulty = std::make_shared<FaultyAdapter>(remote);
    // Each build returns the same wrapper, so faults set through faulty and contents put into
    // remote apply even after the cache builds again. builds shows how often that happened. The
    // lambda captures this and must not outlive the fixture.
    AdapterCache::shared().setAdapterMaker([this](const Mount&, const std::string&, const std::optional<Bytes>&) {
        ++builds;
        return faulty;
    });
    queue = SyncQueue::makeForTesting();
    SyncEngine::Options options;
    // The engine gets a plain pointer, so the queue is created first. Members are destroyed in
    // reverse order of declaration, which ends the extension, then the engine, then the queue.
    options.retryQueue = queue.get();
    engine = SyncEngine::makeForTesting(options);
    FileProviderExtension::setRetryTargetForTesting(queue.get(), engine.get());
    ext = std::make_unique<FileProviderExtension>(domain);
}

void FileProviderHarness::TearDown() {
    // Running tasks could still reach the adapter maker, the queue or the engine, so both pools
    // are drained before those hooks are removed.
    platform::TaskPool::transfers().waitIdle();
    platform::TaskPool::shared().waitIdle();
    AdapterCache::shared().invalidate(domain.identifier);
    AdapterCache::shared().setAdapterMaker(nullptr);
    FileProviderExtension::setRetryTargetForTesting(nullptr, nullptr);
}

ItemAnswer FileProviderHarness::lookup(const fp::ItemIdentifier& identifier) {
    Probe<fp::ItemPtr, std::exception_ptr> probe;
    EXPECT_TRUE(ext->item(identifier, {}, probe.handler()));
    // Waits up to 30 seconds for the first completion and then drains both task pools, so a
    // second, late call is counted as well.
    auto [item, error] = probe.wait();
    return {item, error};
}

FetchAnswer FileProviderHarness::fetch(const fp::ItemIdentifier& identifier) {
    Probe<std::optional<std::filesystem::path>, fp::ItemPtr, std::exception_ptr> probe;
    EXPECT_TRUE(ext->fetchContents(identifier, std::nullopt, {}, probe.handler()));
    auto [file, item, error] = probe.wait();
    return {file, item, error};
}

FetchAnswer FileProviderHarness::fetchInto(const fp::ItemIdentifier& identifier, std::optional<std::int64_t> limit) {
    // The random name keeps concurrent or repeated downloads from sharing a file in the system's
    // temporary directory.
    auto into = std::make_shared<platform::GrowingFile>(std::filesystem::temp_directory_path() /
                                                        ("qm-into-" + UUID::random().uuidString()));
    if (limit) into->limitTo(*limit);
    Probe<fp::ItemPtr, std::exception_ptr> probe;
    EXPECT_TRUE(ext->fetchContentsInto(identifier, std::nullopt, {}, into, probe.handler()));
    auto [item, error] = probe.wait();
    if (error) {
        std::error_code ec;
        // Removes what a failed download left behind. The error-code overload keeps a missing file
        // from throwing and hiding the download's own error.
        std::filesystem::remove(into->path(), ec);
        return {std::nullopt, item, error, into->abandoned()};
    }
    // The announced length must match the bytes on disk. The file then stays in place for the test
    // to read.
    EXPECT_EQ(into->finalLength(), static_cast<std::int64_t>(std::filesystem::file_size(into->path())));
    return {into->path(), item, error};
}

WriteAnswer FileProviderHarness::create(const fp::ItemTemplate& t, std::optional<std::filesystem::path> contents) {
    Probe<fp::ItemPtr, fp::ItemFields, bool, std::exception_ptr> probe;
    // Contents and filename are named as fields for folders too, even when no contents file is
    // given.
    EXPECT_TRUE(ext->createItem(t, fp::fieldContents | fp::fieldFilename, contents, 0, request, probe.handler()));
    auto [item, pending, fetchFlag, error] = probe.wait();
    return {item, pending, fetchFlag, error};
}

WriteAnswer FileProviderHarness::modify(const fp::ItemTemplate& t, const fp::ItemVersion& base,
                                        fp::ItemFields changed, std::optional<std::filesystem::path> contents) {
    Probe<fp::ItemPtr, fp::ItemFields, bool, std::exception_ptr> probe;
    EXPECT_TRUE(ext->modifyItem(t, base, changed, contents, 0, request, probe.handler()));
    auto [item, pending, fetchFlag, error] = probe.wait();
    return {item, pending, fetchFlag, error};
}

std::exception_ptr FileProviderHarness::remove(const fp::ItemIdentifier& identifier, const fp::ItemVersion& base,
                                               fp::DeleteItemOptions options) {
    Probe<std::exception_ptr> probe;
    EXPECT_TRUE(ext->deleteItem(identifier, base, options, request, probe.handler()));
    // The probe returns a tuple even for one argument. A null pointer here means the deletion
    // succeeded.
    auto [error] = probe.wait();
    return error;
}

fp::ItemTemplate FileProviderHarness::fileTemplate(const fp::ItemIdentifier& parent, const std::string& name) {
    fp::ItemTemplate t;
    t.parent = parent;
    t.name = name;
    t.type = platform::UTType::data();
    return t;
}

fp::ItemTemplate FileProviderHarness::folderTemplate(const fp::ItemIdentifier& parent, const std::string& name) {
    auto t = fileTemplate(parent, name);
    t.type = platform::UTType::folder();
    return t;
}

fp::ItemTemplate FileProviderHarness::existing(const std::string& path) {
    const QMPath p = QMPath::fromString(path);
    // For /a/b the parent is the identifier of /a. For /a, with a single component, it is the
    // system's root constant and not an identifier from the store. The type stays plain data, even
    // when the path is a folder.
    auto t = fileTemplate(p.components.size() >= 2 ? id(p.parent().description()) : fp::kRootContainerItemIdentifier,
                          p.name());
    t.identifier = id(p.description());
    return t;
}

fp::ItemVersion FileProviderHarness::versionOf(const std::string& path) {
    // Goes to the remote directly, so injected faults don't apply. It leaves the remote connected
    // and adds one connect and one stat to its counts, which matters to tests that compare call
    // numbers.
    remote->connect();
    const std::string tag = fileProviderVersionTag(remote->stat(QMPath::fromString(path)));
    // The same tag serves as both parts of the version. A missing path throws the remote's 404
    // instead.
    return fp::ItemVersion{bytesOf(tag), bytesOf(tag)};
}

std::string FileProviderHarness::id(const std::string& path) {
    return FileProviderIdentityStore::shared().identifier(QMPath::fromString(path).description(), domain.identifier);
}

std::optional<std::string> FileProviderHarness::storedPath(const fp::ItemIdentifier& identifier) {
    return FileProviderIdentityStore::shared().path(identifier, domain.identifier);
}

std::filesystem::path FileProviderHarness::localFile(const std::string& contents) {
    // The counter gives local-1, local-2 and so on, so a later file doesn't overwrite one still in
    // use.
    auto p = local.path() / ("local-" + std::to_string(++localFiles_));
    writeFile(p, contents);
    return p;
}

std::vector<SyncQueue::PendingOp> FileProviderHarness::queuedRows() {
    queue->open();
    std::vector<SyncQueue::PendingOp> mine;
    for (auto& op : queue->dueOps(-1)) {
        auto p = payload(op);
        // Rows are matched by the mount's UUID text inside the payload. A payload that can't be
        // decoded becomes an empty object and is left out.
        if (p["mountUUID"] == mountText) mine.push_back(op);
    }
    return mine;
}

TextObject FileProviderHarness::payload(const SyncQueue::PendingOp& op) {
    return decodeTextObject(op.payloadJSON).value_or(TextObject{});
}

}  // namespace qm::test
