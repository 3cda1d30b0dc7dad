#include "QuillmereFileProvider/AdapterCache.hpp"

#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"

#include <future>

namespace qm {

struct AdapterCache::State {
    std::mutex mutex;
    std::map<std::string, AdapterPtr> cache;
    // The build under way per domain: callers meanwhile wait for its adapter (or its error) instead of
    // each logging in to the server on their own.
    std::map<std::string, std::shared_future<AdapterPtr>> building;
    AdapterMaker maker;

    void dropIfCurrent(const std::string& key, const QMProtocolAdapter* adapter) {
        std::lock_guard lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end() && it->second.get() == adapter) cache.erase(it);
    }
};

namespace {

bool isConnectionGone(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const QMAdapterError& error) {
        // A connection that stopped answering within its deadline is as good as gone.
        return error.kind() == QMAdapterError::Case::notConnected || error.kind() == QMAdapterError::Case::timeout;
    } catch (const SMBAdapterError& error) {
        return error.kind() == SMBAdapterError::Case::notConnected;
    } catch (...) {
        return false;
    }
}

// What the cache hands out: the built adapter, unchanged, except that an operation failing because
// the connection is gone removes this adapter from the cache before the error reaches the caller.
class CachedAdapter final : public QMProtocolAdapter {
public:
    CachedAdapter(std::shared_ptr<QMProtocolAdapter> inner, std::weak_ptr<AdapterCache::State> cache, std::string key)
        : inner_(std::move(inner)), cache_(std::move(cache)), key_(std::move(key)) {}

    QMCapabilities capabilities() const override { return inner_->capabilities(); }
    void connect() override { guard([&] { inner_->connect(); }); }
    void disconnect() noexcept override { inner_->disconnect(); }
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override {
        return guard([&] { return inner_->enumerate(path, cursor); });
    }
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override {
        return guard([&] { return inner_->fetch(path, range); });
    }
    // A download the adapter hands on as it arrives reaches its reader the same way.
    QMVersion fetchStream(const QMPath& path, platform::GrowingFile& into) override {
        return guard([&] { return inner_->fetchStream(path, into); });
    }
    bool streamsFetches() const override { return inner_->streamsFetches(); }
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override {
        return guard([&] { return inner_->upload(path, contents, modifyVersion); });
    }
    // So is an upload the adapter sends while its file is still being written.
    QMPutResult uploadStream(const QMPath& path, platform::GrowingFile& contents,
                             const std::optional<QMVersion>& modifyVersion) override {
        return guard([&] { return inner_->uploadStream(path, contents, modifyVersion); });
    }
    bool streamsUploads() const override { return inner_->streamsUploads(); }
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override {
        guard([&] { inner_->deleteItem(path, modifyVersion); });
    }
    void move(const QMPath& from, const QMPath& to) override { guard([&] { inner_->move(from, to); }); }
    void mkdir(const QMPath& path) override { guard([&] { inner_->mkdir(path); }); }
    QMItemMetadata stat(const QMPath& path) override { return guard([&] { return inner_->stat(path); }); }
    std::optional<QMItemMetadata> uploadIfAbsent(const QMPath& path, const std::filesystem::path& contents) override {
        return guard([&] { return inner_->uploadIfAbsent(path, contents); });
    }
    AsyncStream<QMChange> watch() const override { return inner_->watch(); }
    bool supportsVersioning() const override { return inner_->supportsVersioning(); }
    std::vector<QMFileVersion> listVersions(const QMPath& path) override {
        return guard([&] { return inner_->listVersions(path); });
    }
    Bytes downloadVersion(const QMPath& path, const std::string& versionID) override {
        return guard([&] { return inner_->downloadVersion(path, versionID); });
    }

private:
    template <class F>
    auto guard(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            if (isConnectionGone(std::current_exception())) {
                if (auto cache = cache_.lock()) cache->dropIfCurrent(key_, this);
            }
            throw;
        }
    }

    std::shared_ptr<QMProtocolAdapter> inner_;
    std::weak_ptr<AdapterCache::State> cache_;
    std::string key_;
};

std::vector<std::string> dotPieces(const std::string& text) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (c == '.') {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// The mount's encryption layer is always applied, with the vault key when there is one.
AdapterCache::AdapterPtr factoryMaker(const Mount& mount, const std::string& password,
                                      const std::optional<Bytes>& vaultKey) {
    MountAdapterFactory::EncryptionDecision decision;
    decision.applyEncryption = true;
    decision.vaultKey = vaultKey;
    return MountAdapterFactory::makeAdapter(mount, password, decision);
}

}  // namespace

AdapterCache& AdapterCache::shared() {
    static AdapterCache* cache = new AdapterCache();  // kept until the process ends
    return *cache;
}

AdapterCache::AdapterCache() : state_(std::make_shared<State>()) { state_->maker = factoryMaker; }

AdapterCache::~AdapterCache() = default;

void AdapterCache::setAdapterMaker(AdapterMaker maker) {
    std::lock_guard lock(state_->mutex);
    state_->maker = maker ? std::move(maker) : AdapterMaker(factoryMaker);
}

std::optional<std::string> AdapterCache::mountUUIDText(const std::string& domainIdentifier) {
    auto pieces = dotPieces(domainIdentifier);
    if (pieces.empty() || !UUID::parse(pieces.back())) return std::nullopt;
    return pieces.back();
}

AdapterCache::AdapterPtr AdapterCache::adapter(const fp::DomainIdentifier& identifier) {
    std::promise<AdapterPtr> mine;
    std::shared_future<AdapterPtr> theirs;
    {
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->cache.find(identifier); it != state_->cache.end()) return it->second;
        if (auto it = state_->building.find(identifier); it != state_->building.end()) {
            theirs = it->second;
        } else {
            state_->building.emplace(identifier, mine.get_future().share());
        }
    }
    if (theirs.valid()) return theirs.get();
    try {
        AdapterPtr built = buildAdapter(identifier);
        {
            std::lock_guard lock(state_->mutex);
            state_->cache[identifier] = built;
            state_->building.erase(identifier);
        }
        mine.set_value(built);
        return built;
    } catch (...) {
        {
            std::lock_guard lock(state_->mutex);
            state_->building.erase(identifier);
        }
        mine.set_exception(std::current_exception());
        throw;
    }
}

void AdapterCache::invalidate(const fp::DomainIdentifier& domainID) {
    AdapterPtr dropped;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->cache.find(domainID);
        if (it == state_->cache.end()) return;
        dropped = std::move(it->second);
        state_->cache.erase(it);
    }
    dropped->disconnect();
}

AdapterCache::AdapterPtr AdapterCache::buildAdapter(const fp::DomainIdentifier& identifier) {
    auto uuidText = mountUUIDText(identifier);
    if (!uuidText) throw fp::FileProviderError(fp::ErrorCode::notAuthenticated);
    const UUID uuid = *UUID::parse(*uuidText);
    MountStore::shared().open();
    auto mount = MountStore::shared().fetchByUUID(uuid);
    if (!mount) throw fp::FileProviderError(fp::ErrorCode::notAuthenticated);
    const std::string password = CredentialStore::passwordOrThrow(mount->uuid).value_or("");
    std::optional<Bytes> vaultKey;
    if (mount->encryption != MountEncryption::none) vaultKey = CredentialStore::vaultKey(mount->uuid);
    AdapterMaker maker;
    {
        std::lock_guard lock(state_->mutex);
        maker = state_->maker;
    }
    auto made = maker(*mount, password, vaultKey);
    if (!made) throw QMAdapterError::invalidConfiguration("no adapter for this mount");
    auto adapter = std::make_shared<CachedAdapter>(std::move(made), state_, identifier);
    adapter->connect();
    return adapter;
}

}  // namespace qm
