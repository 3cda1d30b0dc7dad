// The adapter cache (building, keeping, invalidating and dropping adapters) and the executor with
// which the application carries out queued operations.

#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/TextObjectJSON.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/SyncOpExecutorFactory.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"
#include "fileprovider/Harness.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

using namespace qm;
using namespace qm::test;
using fp::ErrorCode;

namespace {

// One record per run of the fixture's maker. Tests read built.size() as the number of builds so
// far and built.back() as what the newest build was given.
struct Built {
    UUID mount;
    std::string password;
    std::optional<Bytes> vaultKey;
};

// A cache of its own whose maker records what it was given and wraps a fresh in-memory backend.
class CacheTest : public FileProviderHarness {
protected:
    void SetUp() override {
        FileProviderHarness::SetUp();
        // The cache runs this maker when it has no adapter to hand out. The record is written
        // before the adapter connects, so a build whose connect fails still counts in built.
        cache.setAdapterMaker([this](const Mount& m, const std::string& password, const std::optional<Bytes>& key) {
            std::lock_guard lock(mutex);
            built.push_back({m.uuid, password, key});
            // Replaced by the next build. A test that wants to look at an earlier backend must
            // copy the pointer first.
            lastFaulty = std::make_shared<FaultyAdapter>(std::make_shared<FakeAdapter>());
            // Read at the moment an adapter is made, so setting failConnect affects later builds
            // and leaves adapters that already exist alone.
            if (failConnect) lastFaulty->failOperation("connect", failConnect);
            return lastFaulty;
        });
    }
    // Copies the harness's mount under a new UUID, so two calls give two separate domains. The
    // copy goes into the shared store because that is where the cache looks mounts up.
    Mount storeMount(MountEncryption encryption = MountEncryption::none) {
        Mount m = mount;
        m.uuid = UUID::random();
        m.encryption = encryption;
        MountStore::shared().upsert(m);
        return m;
    }
    std::string domainOf(const Mount& m) { return MountRegistrar::domainIdentifier(m.uuid); }

    AdapterCache cache;
    // Held by the maker while it writes built and lastFaulty, since requests may come from several
    // threads. RequestsDuringABuildShareIt also waits on it with a condition variable.
    std::mutex mutex;
    std::vector<Built> built;
    std::shared_ptr<FaultyAdapter> lastFaulty;
    std::exception_ptr failConnect;
};

// A fresh exception for a server that refuses connections. The executor tests expect the extension
// to report it as serverUnreachable.
std::exception_ptr serverDown() {
    return std::make_exception_ptr(QMAdapterError::serverError(0, "connection refused"));
}

// Runs f and turns whatever it throws into a File Provider code. An empty result can mean that f
// returned normally, or that codeOf found no such code in the error.
std::optional<ErrorCode> codeOfCall(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return codeOf(std::current_exception());
    }
    return std::nullopt;
}

}  // namespace

TEST_F(CacheTest, DomainIdentifierForms) {
    const Mount m = storeMount();
    std::string lower = m.uuid.uuidString();
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Four spellings that must lead to the same mount: the usual one, a lower-case UUID, a
    // trailing dot, and the bare UUID without any prefix.
    for (const std::string& identifier : {domainOf(m), "com.quillmere.app.fileprovider.domain." + lower,
                                          domainOf(m) + ".", m.uuid.uuidString()}) {
        SCOPED_TRACE(identifier);
        EXPECT_TRUE(cache.adapter(identifier));
        EXPECT_EQ(built.back().mount, m.uuid);
    }
    // With no usable UUID there is no mount to find, and the request fails with notAuthenticated,
    // the same code a deleted mount gives.
    for (const std::string& identifier : {std::string("com.quillmere.app.fileprovider.domain."), std::string(""),
                                          std::string("com.quillmere.app.fileprovider.domain.nope")}) {
        EXPECT_EQ(codeOfCall([&] { cache.adapter(identifier); }), ErrorCode::notAuthenticated) << identifier;
    }
}

TEST_F(CacheTest, KeepsOneAdapterPerDomain) {
    const Mount a = storeMount(), b = storeMount();
    auto first = cache.adapter(domainOf(a));
    MountStore::shared().deleteMount(a.uuid);  // a hit reads neither the store nor the keychain
    // With the mount gone from the store, a rebuild would throw notAuthenticated, so getting the
    // same pointer back shows that the adapter was kept.
    EXPECT_EQ(cache.adapter(domainOf(a)), first);
    auto other = cache.adapter(domainOf(b));
    EXPECT_NE(other, first);
    EXPECT_EQ(built.size(), 2u);
}

TEST_F(CacheTest, MissingMountsAndFailedConnectsLeaveNothingCached) {
    Mount m = storeMount();
    MountStore::shared().deleteMount(m.uuid);
    EXPECT_EQ(codeOfCall([&] { cache.adapter(domainOf(m)); }), ErrorCode::notAuthenticated);
    MountStore::shared().upsert(m);
    // From here the mount is found again but the login fails, which is a different path from the
    // missing mount above: the maker does run.
    failConnect = std::make_exception_ptr(QMAdapterError::serverError(401, "no"));
    try {
        cache.adapter(domainOf(m));
        // Without this line the test would pass silently if no exception came, because the
        // comparison sits in the catch block.
        ADD_FAILURE() << "connected";
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::serverError(401, "no"));  // unchanged
    }
    failConnect = nullptr;
    EXPECT_TRUE(cache.adapter(domainOf(m)));
    // The missing mount never reached the maker, the refused connect was build 1 and the
    // successful request build 2.
    EXPECT_EQ(built.size(), 2u);
}

// Requests that find the mount's adapter being built wait for that build (one login), and share its
// error when it fails; the next request then builds anew.
TEST_F(CacheTest, RequestsDuringABuildShareIt) {
    // Runs the same scene twice, with a build that succeeds and one that fails. A single request
    // starts a build that is held open, three more arrive meanwhile, and then the build is let go
    // and the four results are compared.
    const Mount m = storeMount();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing build" : "build");
        std::promise<void> go;
        // Shared, so that a later run of the maker can wait on it as well. Once go is set, such a
        // wait returns at once.
        std::shared_future<void> released = go.get_future().share();
        std::condition_variable changed;
        // Counts are taken relative to this value because built grows across both rounds: it is 0
        // in the first round and 1 in the second.
        const auto before = built.size();
        // The lambda refers to locals of this round. Requests that may run it must therefore
        // finish before the round ends, which the get() calls below ensure.
        cache.setAdapterMaker([&](const Mount&, const std::string&, const std::optional<Bytes>&) {
            {
                // The lock must be released before released.wait(). Otherwise the test thread
                // could not take the mutex to see the new record, and go would never be set.
                std::lock_guard lock(mutex);
                built.push_back({m.uuid, "", std::nullopt});
            }
            changed.notify_all();
            released.wait();
            auto adapter = std::make_shared<FaultyAdapter>(std::make_shared<FakeAdapter>());
            if (fails) adapter->failOperation("connect", serverDown());
            return adapter;
        });
        std::vector<std::future<std::shared_ptr<QMProtocolAdapter>>> calls;
        std::atomic<int> asking = 0;
        const auto call = [&] {
            // std::launch::async gives the request a thread of its own. A deferred call would not
            // start before get(), and asking would never reach 4.
            return std::async(std::launch::async, [&] {
                // Raised just before the request, so a count of 4 means that the threads are about
                // to ask, not that they are already waiting in the cache.
                ++asking;
                return cache.adapter(domainOf(m));
            });
        };
        calls.push_back(call());
        {
            std::unique_lock lock(mutex);
            // Makes sure the first request is inside the maker before the others start, so that
            // they find a build under way.
            changed.wait(lock, [&] { return built.size() == before + 1; });
        }
        for (int i = 0; i < 3; ++i) calls.push_back(call());
        while (asking < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            // Long enough for a second build to show itself if the others did not wait.
            std::unique_lock lock(mutex);
            EXPECT_FALSE(
                changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return built.size() > before + 1; }));
        }
        go.set_value();
        std::shared_ptr<QMProtocolAdapter> first;
        for (auto& c : calls) {
            if (fails) {
                // The four requests, the one that built and the three that waited, must end with
                // the same code as the connect error itself.
                EXPECT_EQ(codeOfCall([&] { c.get(); }), codeOfCall([] { std::rethrow_exception(serverDown()); }));
                continue;
            }
            auto got = c.get();
            if (!first) first = got;
            EXPECT_EQ(got, first);
        }
        EXPECT_EQ(built.size(), before + 1);
        if (fails) {
            // The wait inside the maker no longer blocks, so this request builds and fails on its
            // own. In this round the count goes from 1 to 2 for the shared build and to 3 here.
            EXPECT_EQ(codeOfCall([&] { cache.adapter(domainOf(m)); }),
                      codeOfCall([] { std::rethrow_exception(serverDown()); }));
            EXPECT_EQ(built.size(), before + 2);  // nothing was kept from the failed build
        } else {
            // Drops the adapter so that the failing round has to build. A cached one would be
            // returned without calling the new maker.
            cache.invalidate(domainOf(m));
        }
    }
}

TEST_F(CacheTest, SecretsComeFromTheKeychain) {
    const Mount plain = storeMount(), vault = storeMount(MountEncryption::cryptomator), bare = storeMount();
    ASSERT_TRUE(CredentialStore::setPassword("s3cret", plain.uuid));
    // Stored on purpose for a mount without encryption, to show below that it is not handed to the
    // maker.
    ASSERT_TRUE(CredentialStore::setVaultKey({1, 2, 3}, plain.uuid));
    ASSERT_TRUE(CredentialStore::setVaultKey({4, 5}, vault.uuid));
    cache.adapter(domainOf(plain));
    EXPECT_EQ(built.back().password, "s3cret");
    EXPECT_FALSE(built.back().vaultKey);  // an unencrypted mount never reads its vault key
    cache.adapter(domainOf(vault));
    EXPECT_EQ(built.back().vaultKey, (Bytes{4, 5}));
    // The vault mount has no stored password. That is no error for the cache: the maker gets an
    // empty string and the build goes on.
    EXPECT_EQ(built.back().password, "");
    cache.adapter(domainOf(bare));
    EXPECT_EQ(built.back().password, "");
    // Takes the stored secrets out again. The bare mount is left out because nothing was stored
    // for it.
    for (auto* m : {&plain, &vault}) {
        CredentialStore::deletePassword(m->uuid);
        CredentialStore::deleteVaultKey(m->uuid);
    }
}

TEST_F(CacheTest, TheFactorysRefusalsComeThroughUnchanged) {
    cache.setAdapterMaker(nullptr);  // the adapter factory
    Mount vault = storeMount(MountEncryption::cryptomator);  // no vault key stored
    // EXPECT_THROW checks just the type of the exception, so the inner try looks at its kind and
    // then throws it on for the macro to see.
    EXPECT_THROW(
        try { cache.adapter(domainOf(vault)); } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::localIOError);
            throw;
        },
        QMAdapterError);
    Mount odd = storeMount();
    odd.protocolType = "gopher";
    // storeMount has already saved the mount with its old protocol. The edited copy must be stored
    // again before the cache can read it.
    MountStore::shared().upsert(odd);
    EXPECT_THROW(
        try { cache.adapter(domainOf(odd)); } catch (const QMAdapterError& e) {
            EXPECT_EQ(e.kind(), QMAdapterError::Case::unsupportedProtocol);
            throw;
        },
        QMAdapterError);
}

TEST_F(CacheTest, InvalidateDisconnectsAndTheNextRequestBuildsAnew) {
    const Mount m = storeMount();
    auto first = cache.adapter(domainOf(m));
    // Copied now because the request after invalidate makes lastFaulty point to the new backend.
    auto firstFaulty = lastFaulty;
    cache.invalidate(domainOf(m));
    // Checked right after invalidate returns, so the disconnect must have happened by then, and
    // exactly once.
    EXPECT_EQ(firstFaulty->disconnects(), 1);
    EXPECT_NE(cache.adapter(domainOf(m)), first);
    // An identifier the cache does not hold is ignored: no exception, and the count stays at the
    // two builds made above.
    cache.invalidate("com.quillmere.app.fileprovider.domain.unknown");
    EXPECT_EQ(built.size(), 2u);
}

TEST_F(CacheTest, AnAdapterWhoseConnectionIsGoneIsReplaced) {
    const Mount m = storeMount();
    auto first = cache.adapter(domainOf(m));
    lastFaulty->dropConnection();
    // The request that meets the dead connection still fails. The replacement shows up in the next
    // call to cache.adapter, while first keeps pointing to the old adapter.
    EXPECT_THROW(first->stat(QMPath()), QMAdapterError);
    auto second = cache.adapter(domainOf(m));
    EXPECT_NE(second, first);
    EXPECT_NO_THROW(second->stat(QMPath()));
}

TEST_F(CacheTest, WhichFailuresMeanTheConnectionIsGone) {
    const Mount m = storeMount();
    // The flag says whether the next request must get a new adapter. An error with which the
    // server answered, such as status 500, leaves the connection in use, while notConnected counts
    // as gone in both its general and its SMB form.
    const std::pair<std::exception_ptr, bool> cases[] = {
        {std::make_exception_ptr(QMAdapterError::notConnected()), true},
        {std::make_exception_ptr(SMBAdapterError::notConnected()), true},
        {std::make_exception_ptr(QMAdapterError::serverError(500, "x")), false},
        // A connection that stopped answering within its deadline is rebuilt too.
        {std::make_exception_ptr(QMAdapterError::timeout(1)), true},
        {std::make_exception_ptr(SMBAdapterError::networkError("x")), false},
    };
    for (const auto& [error, gone] : cases) {
        auto before = cache.adapter(domainOf(m));
        // lastFaulty is the backend behind before in each round: after a lost connection the
        // comparison below has already built the replacement, and otherwise the old adapter is
        // still in place.
        lastFaulty->failCall(1, error);
        EXPECT_ANY_THROW(before->stat(QMPath()));
        EXPECT_EQ(cache.adapter(domainOf(m)) != before, gone) << describe(error);
    }
}

// The same through the extension: a dropped connection costs one request, not the session.
using ReconnectTest = FileProviderHarness;
TEST_F(ReconnectTest, ADroppedConnectionFailsOneRequestOnly) {
    remote->putFile("/f", "x");
    ASSERT_TRUE(lookup(id("/f")).item);
    faulty->dropConnection();
    // The lost connection reaches the system as notAuthenticated.
    EXPECT_EQ(codeOf(lookup(id("/f")).error), ErrorCode::notAuthenticated);
    auto again = lookup(id("/f"));
    EXPECT_TRUE(again.item) << describe(again.error);
    // One build for the first lookup and one for the lookup after the failure.
    EXPECT_EQ(builds, 2);
}

// ---- executor of queued operations -------------------------------------------------------------------

namespace {

// Each test drains a sync queue of its own (a private storage root), so that only its own
// operations are carried out.
class ExecutorTest : public FileProviderHarness {
protected:
    // The order matters. The shared stores open under the normal root, then the private root is
    // set, and the harness starts last so that what it opens uses that root. local must already be
    // usable before the harness's own SetUp.
    void SetUp() override {
        MountStore::shared().open();  // the shared stores stay where every test finds them
        FileProviderIdentityStore::shared().open();
        storage.emplace("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", (local.path() / "storage").string());
        FileProviderHarness::SetUp();
    }
    void TearDown() override {
        // The harness is torn down while the private root is still in force, and the override is
        // dropped afterwards.
        FileProviderHarness::TearDown();
        storage.reset();
    }
    // Optional so that the override begins in SetUp and ends in TearDown instead of lasting as
    // long as the fixture object.
    std::optional<ScopedEnv> storage;
    SyncQueue::PendingOp op(const std::string& type, const std::string& json, const std::string& itemID = "ITEM") {
        SyncQueue::PendingOp o;
        o.itemID = itemID;
        o.opType = type;
        o.payloadJSON = json;
        return o;
    }
    // Builds the payload of a queued operation. mountUUID and path overwrite entries of the same
    // name in extra, and lastError is included so that the executor is seen to accept a payload
    // that carries one.
    std::string payloadFor(const std::string& path, TextObject extra = {}) {
        extra["mountUUID"] = mountText;
        extra["path"] = path;
        extra["lastError"] = "earlier failure";
        return encodeTextObject(extra);
    }
    // An executor whose resolver bypasses the adapter cache. It counts the request, throws
    // resolveError if one is set, and otherwise connects the backend and returns the faulty
    // wrapper around it.
    SyncEngine::OpExecutor executor() {
        return SyncOpExecutorFactory::make([this](const std::string& uuid) -> std::shared_ptr<QMProtocolAdapter> {
            ++resolves;
            EXPECT_EQ(uuid, mountText);
            if (resolveError) std::rethrow_exception(resolveError);
            remote->connect();
            return faulty;
        });
    }
    std::atomic<int> resolves{0};
    std::exception_ptr resolveError;
};

}  // namespace

TEST_F(ExecutorTest, MalformedOperations) {
    // The first eight payloads lack a usable mount or path, or are no JSON object at all. The last
    // two are well formed but name an unknown type; "Delete" shows that types are case-sensitive.
    const std::pair<std::string, std::string> cases[] = {
        {"delete", "{}"},
        {"delete", R"({"mountUUID":"M"})"},
        {"delete", R"({"mountUUID":"","path":"/a"})"},
        {"delete", R"({"mountUUID":"M","path":""})"},
        {"delete", R"({"mountUUID":"M","path":1})"},
        {"delete", "not json"},
        {"delete", "[1]"},
        {"delete", ""},
        {"Delete", payloadFor("/a")},
        {"rename", payloadFor("/a")},
    };
    auto run = executor();
    for (const auto& [type, json] : cases) {
        SCOPED_TRACE(type + " " + json);
        // The executor reports a bad operation in its outcome and does not throw. The item's
        // identifier, ID-7 here, is carried into the error.
        auto outcome = run(op(type, json, "ID-7"));
        ASSERT_EQ(outcome.kind, SyncEngine::OpOutcome::Case::failure);
        try {
            std::rethrow_exception(outcome.error);
        } catch (const SyncOpExecutorError& e) {
            EXPECT_EQ(e, SyncOpExecutorError::malformedPayload("ID-7"));
            EXPECT_STREQ(e.what(), "malformedPayload(\"ID-7\")");
        } catch (...) {
            ADD_FAILURE() << describe(outcome.error);
        }
    }
    // Payload and type are checked before an adapter is asked for, so a malformed operation causes
    // no login.
    EXPECT_EQ(resolves, 0);
}

TEST_F(ExecutorTest, DeletesAndMakesFoldersDefersTheRest) {
    remote->putDirectory("/a");
    remote->putFile("/a/b.txt", "x");
    auto run = executor();
    auto deleted = run(op("delete", payloadFor("/a/b.txt")));
    EXPECT_EQ(deleted.kind, SyncEngine::OpOutcome::Case::success);
    EXPECT_EQ(deleted.bytesTransferred, 0);
    EXPECT_FALSE(remote->exists("/a/b.txt"));

    EXPECT_EQ(run(op("mkdir", payloadFor("/a/new"))).kind, SyncEngine::OpOutcome::Case::success);
    EXPECT_TRUE(remote->exists("/a/new"));

    // Taken after the deletion and the mkdir, so that the comparison below covers just the two
    // deferred operations.
    const int before = remote->totalRemoteCalls();
    EXPECT_EQ(run(op("upload", payloadFor("/a/up.txt"))).kind, SyncEngine::OpOutcome::Case::deferred);
    EXPECT_EQ(run(op("move", payloadFor("/a/mv.txt"))).kind, SyncEngine::OpOutcome::Case::deferred);
    EXPECT_EQ(remote->totalRemoteCalls(), before);
    // Delete, mkdir, upload and move asked for an adapter once each. The deferred ones do so too,
    // although they make no remote call.
    EXPECT_EQ(resolves, 4);

    resolveError = std::make_exception_ptr(fp::FileProviderError(ErrorCode::notAuthenticated));
    // An upload is deferred only once its adapter could be had. When the resolver throws, the
    // outcome is a failure that carries the resolver's error.
    auto unbuildable = run(op("upload", payloadFor("/a/up.txt")));
    EXPECT_EQ(unbuildable.kind, SyncEngine::OpOutcome::Case::failure);
    EXPECT_EQ(codeOf(unbuildable.error), ErrorCode::notAuthenticated);

    resolveError = nullptr;
    // Making a folder that is already there fails, whereas deleting something that is already gone
    // counts as success.
    auto failedMkdir = run(op("mkdir", payloadFor("/a/new")));  // exists by now
    EXPECT_EQ(failedMkdir.kind, SyncEngine::OpOutcome::Case::failure);
}

TEST_F(ExecutorTest, QueuedDeletionsAreCheckedAgainBeforeTheyDelete) {
    remote->putFile("/f.txt", "v1");
    const auto seen = versionOf("/f.txt");
    // The content version is kept as bytes, while the payload holds text. This is the tag of "v1",
    // which is out of date as soon as "v2" is written.
    const std::string seenTag(seen.contentVersion.begin(), seen.contentVersion.end());
    remote->putFile("/f.txt", "v2");
    remote->putDirectory("/d");
    remote->putFile("/d/child", "x");
    auto run = executor();

    // The tag names "v1" but the server holds "v2", so the deletion is refused and the newer
    // content stays.
    auto changed = run(op("delete", payloadFor("/f.txt", {{"baseVersion", seenTag}, {"recursive", "false"}})));
    EXPECT_EQ(changed.kind, SyncEngine::OpOutcome::Case::failure);
    EXPECT_EQ(codeOf(changed.error), ErrorCode::deletionRejected);
    EXPECT_TRUE(remote->exists("/f.txt"));

    // The child is what stops this deletion, as the code directoryNotEmpty shows. A version
    // mismatch would have given deletionRejected.
    auto notEmpty = run(op("delete", payloadFor("/d", {{"baseVersion", "0"}, {"recursive", "false"}})));
    EXPECT_EQ(codeOf(notEmpty.error), ErrorCode::directoryNotEmpty);
    EXPECT_TRUE(remote->exists("/d/child"));

    const std::string current = *remote->etag("/f.txt");
    EXPECT_EQ(run(op("delete", payloadFor("/f.txt", {{"baseVersion", current}, {"recursive", "false"}}))).kind,
              SyncEngine::OpOutcome::Case::success);
    // With recursive set to true and no baseVersion, the folder goes together with its child.
    EXPECT_EQ(run(op("delete", payloadFor("/d", {{"recursive", "true"}}))).kind, SyncEngine::OpOutcome::Case::success);
    EXPECT_FALSE(remote->exists("/d"));
    // Already gone: nothing left to do.
    EXPECT_EQ(run(op("delete", payloadFor("/d", {{"recursive", "true"}}))).kind, SyncEngine::OpOutcome::Case::success);
}

// Failed requests in the extension, carried out later by the application's drain.
TEST_F(ExecutorTest, TheDrainCarriesOutWhatTheExtensionQueued) {
    remote->putFile("/f.txt", "x");
    remote->putDirectory("/p");
    // These planned failures make both requests fail in the extension, which reports
    // serverUnreachable to the caller and also leaves a row in the queue for each.
    faulty->failOperation("delete", serverDown());
    faulty->failOperation("mkdir", serverDown());
    EXPECT_EQ(codeOf(remove(id("/f.txt"), versionOf("/f.txt"))), ErrorCode::serverUnreachable);
    EXPECT_EQ(codeOf(create(folderTemplate(id("/p"), "q")).error), ErrorCode::serverUnreachable);
    ASSERT_EQ(queuedRows().size(), 2u);
    // A null error lifts the planned failure, so the drain below meets a working server.
    faulty->failOperation("delete", nullptr);
    faulty->failOperation("mkdir", nullptr);

    engine->registerOpExecutor(SyncOpExecutorFactory::make(SyncOpExecutorFactory::productionResolver));
    // The drain is told that it is 30 seconds later, so rows that wait a short time for their
    // retry are due without the test sleeping.
    engine->drainOnce(std::chrono::system_clock::now() + std::chrono::seconds(30), *queue);
    EXPECT_FALSE(remote->exists("/f.txt"));
    EXPECT_TRUE(remote->exists("/p/q"));
    EXPECT_TRUE(queuedRows().empty());
}

TEST_F(ExecutorTest, ADeletionRefusedOnRetryEndsInTheDeadLetters) {
    // The test's own time. The clock reads it by reference, so adding to now moves the queue and
    // the engine forward together, and a sleep returns at once.
    Date now = std::chrono::system_clock::now();
    platform::Clock clock{[&] { return now; },
                          [](std::chrono::nanoseconds, const platform::CancellationToken&) { return true; }};
    // The function given here picks the lower bound of a range, so that waiting times do not vary
    // between runs.
    auto timedQueue = SyncQueue::makeForTesting(SyncQueue::Environment{clock, [](double low, double) { return low; }});
    SyncEngine::Options options;
    options.clock = clock;
    options.retryQueue = timedQueue.get();
    auto timedEngine = SyncEngine::makeForTesting(options);
    // The extension gets plain pointers, and both objects stay owned by this test. This must come
    // before the failing remove below, so that the deletion lands in timedQueue.
    FileProviderExtension::setRetryTargetForTesting(timedQueue.get(), timedEngine.get());
    timedQueue->open();

    remote->putFile("/f.txt", "v1");
    const auto seen = versionOf("/f.txt");
    faulty->failOperation("delete", serverDown());
    EXPECT_EQ(codeOf(remove(id("/f.txt"), seen)), ErrorCode::serverUnreachable);
    faulty->failOperation("delete", nullptr);
    // The file changes between the failed request and its retry. As the server works again by now,
    // the outdated version is the one reason left to refuse the deletion.
    remote->putFile("/f.txt", "changed by someone else");

    timedEngine->registerOpExecutor(executor());
    // A refusal uses up one of the allowed failures, and the last one moves the operation to the
    // dead letters. The drains run at 30 seconds, 2 minutes 30 seconds and so on after the start,
    // so the next retry is due each time.
    for (int attempt = 0; attempt < SyncQueue::kMaxFailures; ++attempt) {
        timedEngine->drainOnce(now + std::chrono::seconds(30), *timedQueue);
        now += std::chrono::minutes(2);
    }
    EXPECT_TRUE(remote->exists("/f.txt"));
    EXPECT_EQ(remote->contents("/f.txt"), "changed by someone else");
    EXPECT_EQ(timedQueue->deadLetterCount(), 1);
    auto dead = timedQueue->deadLetterItems(1);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].opType, "delete");
    // The dead letter keeps the refusal from the retries as text, not the serverUnreachable that
    // first put the deletion in the queue.
    EXPECT_EQ(dead[0].finalError,
              describe(std::make_exception_ptr(fp::FileProviderError(ErrorCode::deletionRejected))));
}
