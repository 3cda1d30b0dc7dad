#pragma once
// The process-wide pool of SMB sessions that every SMB adapter talks through, with the settings a
// session is built from.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/SMB/SMBAdapterError.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace qm {

class SMBClientSession;

// What an SMB session is built from (SMBAdapter::Config).
struct SMBAdapterConfig {
    std::string host;        // host name or address, without scheme or port
    std::int64_t port = 445;  // 445 is left out of the session URL
    std::string share;       // the share the session connects to
    std::string username;    // may be empty
    std::string password;
    std::string domain;      // domain or workgroup
    double timeout = 30;     // seconds, for every operation of the session
};

// Which adapters share a pooled session: those with the same server, share and credential. The
// password enters only as a keyed digest, so it is never kept in the clear as part of a key.
struct SMBSessionKey {
    std::string host;
    std::int64_t port = 445;
    std::string share;
    std::string username;
    std::string domain;
    std::string credentialDigest;  // hex HMAC-SHA256 of the password under a per-process key

    static SMBSessionKey forConfig(const SMBAdapterConfig& config);
    // The key as one text, as the capacity gate knows it.
    std::string text() const;

    friend auto operator<=>(const SMBSessionKey&, const SMBSessionKey&) = default;
};

// Limits how many sessions may be pooled or under construction at once.
class SMBPoolCapacityGate {
public:
    enum class Reservation { granted, beingBuilt, atCapacity };

    explicit SMBPoolCapacityGate(std::int64_t maxConnections) : maxConnections_(maxConnections) {}

    // Reserves a build for a key text: refused while that key is being built, or while pooled
    // sessions plus builds in flight reach the limit. A granted build must be released.
    Reservation reserve(const std::string& keyText);
    void release(const std::string& keyText);
    // The number of pooled sessions, as the pool last published it.
    void publishLive(std::int64_t live);
    std::int64_t live() const;
    std::size_t inFlight() const;

private:
    mutable std::mutex mutex_;
    const std::int64_t maxConnections_;
    std::int64_t live_ = 0;
    std::set<std::string> inFlight_;
};

// One logged-in session per key, built on first demand and handed to every later caller with the
// same key; at most 8 sessions; a session not asked for in 300 seconds is closed the next time any
// session is asked for, unless an operation still holds it (a long transfer). A ninth key closes
// the least recently used session no operation holds (of all sessions when every one is held).
// Thread-safe; sessions are built and closed outside the pool's lock.
class SMBConnectionPool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t maxConnections = 8;
    static constexpr Clock::duration idleTimeout = std::chrono::seconds(300);

    struct Options {
        std::function<Clock::time_point()> now;  // the clock; steady_clock::now when empty
        // Called by a build right before it opens the share (tests hold a build in progress).
        std::function<void(const SMBSessionKey&)> willOpenShare;
    };

    SMBConnectionPool() : SMBConnectionPool(Options{}) {}
    explicit SMBConnectionPool(Options options);
    ~SMBConnectionPool();
    SMBConnectionPool(const SMBConnectionPool&) = delete;
    SMBConnectionPool& operator=(const SMBConnectionPool&) = delete;

    static SMBConnectionPool& shared();

    // The pooled session for the key, built and connected to `config.share` when there is none.
    // Throws SMBAdapterError::networkError when the pool is at capacity, when another caller is
    // building the key's session, or when the host or the session object is refused; throws the
    // client layer's SMBClientError, unchanged, when the share cannot be opened.
    std::shared_ptr<SMBClientSession> session(const SMBSessionKey& key, const SMBAdapterConfig& config);
    // Removes the key's session and closes it (waiting for the close). Never fails.
    void invalidate(const SMBSessionKey& key) noexcept;
    // Closes and removes every pooled session. Never fails.
    void drainAll() noexcept;

    std::size_t size() const;
    const SMBPoolCapacityGate& capacity() const { return capacity_; }

    // An unconnected session object for the configuration.
    static std::shared_ptr<SMBClientSession> makeSession(const SMBAdapterConfig& config);

private:
    struct Entry {
        std::shared_ptr<SMBClientSession> session;
        Clock::time_point lastUsed;
    };
    Clock::time_point now() const;
    void pruneIdle(Clock::time_point now);  // with mutex_ held
    void evictLRU();                        // with mutex_ held

    Options options_;
    mutable std::mutex mutex_;
    std::map<SMBSessionKey, Entry> pool_;
    SMBPoolCapacityGate capacity_{maxConnections};
};

}  // namespace qm
