/*
 * Keeps logged-in SMB sessions for reuse, keyed by server, share and credentials, and closes them
 * when they have been idle or room is needed. session looks in the map under the pool's mutex,
 * reserves a build with the capacity gate, connects with the mutex released, then stores the
 * session and gives the reservation back. The gate has its own lock and counts pooled sessions
 * together with builds in progress. Callers share ownership of a session, and that reference count
 * tells the pool whether it is in use.
 */
#include "QuillmereProtocols/SMB/SMBSessionPool.hpp"

#include "Platform/TaskPool.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/SMB/SMBClientSession.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <thread>
#include <vector>

namespace qm {

// MARK: - SMBSessionKey

namespace {

// The key of the credential digests: random, made once per process, never stored.
const std::array<unsigned char, 32>& digestKey() {
    // Initialised once even when several threads arrive together; if the random source fails, the
    // exception leaves it unset and the next call tries again.
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> k{};
        if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw std::runtime_error("RAND_bytes failed");
        return k;
    }();
    return key;
}

// Equal passwords give equal digests within one process, which lets keys be compared without
// holding the password. Digests from different processes do not match, as each has its own random
// key.
std::string digestOf(const std::string& password) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const auto& key = digestKey();
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(password.data()), password.size(), mac, &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Two hex digits per byte: the 32 bytes of SHA-256 give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 0xF];
    }
    return out;
}

}  // namespace

// A changed password gives a different key, so a session logged in with the old one is not reused.
// The time-out is not part of the key: configurations differing only in it share the session built
// first.
SMBSessionKey SMBSessionKey::forConfig(const SMBAdapterConfig& config) {
    return SMBSessionKey{config.host, config.port, config.share, config.username, config.domain,
                         digestOf(config.password)};
}

std::string SMBSessionKey::text() const {
    return host + "|" + std::to_string(port) + "|" + share + "|" + username + "|" + domain + "|" + credentialDigest;
}

// MARK: - SMBPoolCapacityGate

SMBPoolCapacityGate::Reservation SMBPoolCapacityGate::reserve(const std::string& keyText) {
    std::lock_guard lock(mutex_);
    // Tested before the capacity, so a second caller for the same key learns that it is being
    // built even when the pool is full.
    if (inFlight_.count(keyText)) return Reservation::beingBuilt;
    // Builds in progress count as if they were pooled already: with a limit of 4, three live
    // sessions and one build refuse another key.
    if (live_ + static_cast<std::int64_t>(inFlight_.size()) >= maxConnections_) return Reservation::atCapacity;
    inFlight_.insert(keyText);
    return Reservation::granted;
}

// Each granted reservation needs this call, whether the build worked or not; otherwise the key
// would be reported as being built from then on.
void SMBPoolCapacityGate::release(const std::string& keyText) {
    std::lock_guard lock(mutex_);
    inFlight_.erase(keyText);
}

void SMBPoolCapacityGate::publishLive(std::int64_t live) {
    std::lock_guard lock(mutex_);
    // Replaces the count rather than adjusting it, so the pool passes its full size each time.
    live_ = live;
}

std::int64_t SMBPoolCapacityGate::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t SMBPoolCapacityGate::inFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_.size();
}

// MARK: - SMBConnectionPool

namespace {

// Closing can wait for the library lock while another session's transfer holds it, so it is done
// on a worker thread. The task owns the sessions until they are closed.
void closeInBackground(std::vector<std::shared_ptr<SMBClientSession>> sessions) {
    if (sessions.empty()) return;
    platform::TaskPool::shared().submit([sessions = std::move(sessions)] {
        for (const auto& s : sessions) s->close();
    });
}

}  // namespace

SMBConnectionPool::SMBConnectionPool(Options options) : options_(std::move(options)) {}

// Closes on the calling thread and without the mutex, so no other thread may still be using the
// pool.
SMBConnectionPool::~SMBConnectionPool() {
    for (auto& [key, entry] : pool_) entry.session->close();
}

SMBConnectionPool& SMBConnectionPool::shared() {
    // Never destroyed: adapters may still reach it while the process exits.
    static auto* pool = new SMBConnectionPool();
    return *pool;
}

SMBConnectionPool::Clock::time_point SMBConnectionPool::now() const {
    return options_.now ? options_.now() : Clock::now();
}

std::size_t SMBConnectionPool::size() const {
    std::lock_guard lock(mutex_);
    return pool_.size();
}

// Only checks the host and prepares the library context; the server is first contacted by
// openShare.
std::shared_ptr<SMBClientSession> SMBConnectionPool::makeSession(const SMBAdapterConfig& config) {
    auto url = SMBClientSession::serverURL(config.host, config.port);
    if (!url) throw SMBAdapterError::networkError("Invalid SMB host: " + config.host);
    auto session = SMBClientSession::create({*url, config.domain, config.username, config.password, config.timeout});
    if (!session) throw SMBAdapterError::networkError("Could not create the SMB client for " + config.host);
    return session;
}

namespace {

// Whether an operation still holds the session (the pool holds one reference): a transfer that has
// run for longer than the idle time-out, a streamed upload waiting for its writer.
bool inUse(const std::shared_ptr<SMBClientSession>& session) { return session.use_count() > 1; }

}  // namespace

// The caller must hold mutex_. lastUsed records when a session was handed out, not when its
// operation ended, which is why the age alone does not decide.
void SMBConnectionPool::pruneIdle(Clock::time_point t) {
    const auto cutoff = t - idleTimeout;
    std::vector<std::shared_ptr<SMBClientSession>> idle;
    for (auto it = pool_.begin(); it != pool_.end();) {
        if (it->second.lastUsed < cutoff && !inUse(it->second.session)) {
            idle.push_back(std::move(it->second.session));
            it = pool_.erase(it);
        } else {
            ++it;
        }
    }
    closeInBackground(std::move(idle));
}

// The caller must hold mutex_.
void SMBConnectionPool::evictLRU() {
    // The least recently used of the sessions no operation holds; of all when every one is held.
    const auto before = [](const auto& a, const auto& b) {
        const bool aBusy = inUse(a->second.session), bBusy = inUse(b->second.session);
        // A free session sorts before a busy one whatever their ages; between two of the same kind
        // the older lastUsed wins. A free session used a second ago is therefore evicted before a
        // busy one handed out an hour ago.
        return aBusy != bBusy ? !aBusy : a->second.lastUsed < b->second.lastUsed;
    };
    auto oldest = pool_.end();
    for (auto it = pool_.begin(); it != pool_.end(); ++it)
        if (oldest == pool_.end() || before(it, oldest)) oldest = it;
    if (oldest == pool_.end()) return;
    // If this session was in use, its operation fails with ENOTCONN at its next library call.
    closeInBackground({std::move(oldest->second.session)});
    pool_.erase(oldest);
}

std::shared_ptr<SMBClientSession> SMBConnectionPool::session(const SMBSessionKey& key, const SMBAdapterConfig& config) {
    {
        std::lock_guard lock(mutex_);
        const auto t = now();
        pruneIdle(t);
        if (auto it = pool_.find(key); it != pool_.end()) {
            it->second.lastUsed = t;
            return it->second.session;
        }
        // Makes room before the gate is asked, so a pool full of finished sessions does not refuse
        // a new key; the gate reports atCapacity when builds in progress take up the remaining
        // places.
        if (static_cast<std::int64_t>(pool_.size()) >= maxConnections) evictLRU();
        // The gate's lock is taken inside the pool's here. The gate does not call back into the
        // pool, so the opposite order does not arise.
        capacity_.publishLive(static_cast<std::int64_t>(pool_.size()));
    }

    const std::string keyText = key.text();
    switch (capacity_.reserve(keyText)) {
        case SMBPoolCapacityGate::Reservation::granted: break;
        case SMBPoolCapacityGate::Reservation::atCapacity:
            throw SMBAdapterError::networkError("SMB connection pool at capacity (" + std::to_string(maxConnections) +
                                                "); try again shortly");
        case SMBPoolCapacityGate::Reservation::beingBuilt: {
            // Another caller is building this session: look once more, then ask the caller to retry.
            std::this_thread::yield();
            std::lock_guard lock(mutex_);
            if (auto it = pool_.find(key); it != pool_.end()) return it->second.session;
            throw SMBAdapterError::networkError("SMB session for " + key.host + "/" + key.share +
                                                " is being established; retry");
        }
    }

    // Connecting may take as long as the time-out, so it runs without mutex_ and callers for other
    // keys go on meanwhile.
    std::shared_ptr<SMBClientSession> built;
    try {
        built = makeSession(config);
        if (options_.willOpenShare) options_.willOpenShare(key);
        built->openShare(config.share);
    } catch (...) {
        // Covers a throw from the hook as well as from the connection, so that a later caller can
        // try this key again.
        capacity_.release(keyText);
        throw;
    }

    std::shared_ptr<SMBClientSession> result;
    std::int64_t live = -1;
    {
        std::lock_guard lock(mutex_);
        if (auto it = pool_.find(key); it != pool_.end()) {
            // Pooled meanwhile (the key was invalidated and rebuilt while this build ran): keep
            // the pooled one.
            result = it->second.session;
        } else {
            pool_.emplace(key, Entry{built, now()});
            result = built;
            live = static_cast<std::int64_t>(pool_.size());
        }
    }
    // Released only after the session is in the map: a caller arriving in between finds it there
    // or is told to retry, and does not start a second build.
    capacity_.release(keyText);
    if (result != built) {
        closeInBackground({built});
    } else {
        capacity_.publishLive(live);
        QMLog::adapter().debug("SMB session opened to " + key.host + "/" + key.share);
    }
    return result;
}

// Removes the entry under the mutex but closes after releasing it, because close may wait for a
// library call of another session. Operations still holding the session fail with ENOTCONN; an
// unknown key changes nothing.
void SMBConnectionPool::invalidate(const SMBSessionKey& key) noexcept {
    std::shared_ptr<SMBClientSession> removed;
    std::int64_t live = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = pool_.find(key);
        if (it == pool_.end()) return;
        removed = std::move(it->second.session);
        pool_.erase(it);
        live = static_cast<std::int64_t>(pool_.size());
    }
    capacity_.publishLive(live);
    removed->close();
}

void SMBConnectionPool::drainAll() noexcept {
    std::vector<std::shared_ptr<SMBClientSession>> sessions;
    {
        // Copies the pointers so that the closing below can run without the mutex.
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : pool_) sessions.push_back(entry.session);
    }
    for (const auto& s : sessions) s->close();
    {
        std::lock_guard lock(mutex_);
        pool_.clear();
    }
    capacity_.publishLive(0);
}

}  // namespace qm
