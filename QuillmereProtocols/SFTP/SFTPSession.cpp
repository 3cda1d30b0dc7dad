#include "QuillmereProtocols/SFTP/SFTPSession.hpp"

#include "Platform/ErrorText.hpp"
#include "QuillmereCore/QMLog.hpp"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

namespace qm {
namespace fs = std::filesystem;

namespace sftp {
namespace {

constexpr std::size_t kReadBufferSize = 4 * 1024 * 1024;
constexpr std::uint32_t kLargestTransfer = 255 * 1024;  // per READ/WRITE, below OpenSSH's 256 KiB packets
constexpr std::uint32_t kSmallestTransfer = 32768;       // every SFTP server accepts this much

// Host-key algorithms offered: plain keys only, so the key the server presents is always the one
// whose fingerprint is recorded (a certificate is never negotiated).
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";
// Ciphers, fastest first where the processor has AES instructions.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes256-ctr";

std::string sshError(ssh_session s) {
    const char* e = s ? ssh_get_error(s) : nullptr;
    return e && *e ? e : "unknown SSH error";
}

int drainWakeFd(socket_t fd, int, void*) {
    std::uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    return 0;
}

// libssh signs with Ed25519 keys it read in OpenSSH's own private-key format, so the raw seed is
// wrapped in that format (unencrypted) in memory that is wiped afterwards.
ssh_key importEd25519(const Ed25519PrivateKey& key) {
    std::uint8_t pub[32];
    std::size_t pubLen = sizeof pub;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.rawRepresentation.data(),
                                                  key.rawRepresentation.size());
    const bool havePublic = pkey && EVP_PKEY_get_raw_public_key(pkey, pub, &pubLen) == 1 && pubLen == 32;
    EVP_PKEY_free(pkey);
    if (!havePublic) return nullptr;

    std::string blob;
    auto u32 = [](std::string& b, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto str = [&](std::string& b, std::string_view v) {
        u32(b, static_cast<std::uint32_t>(v.size()));
        b.append(v);
    };
    const std::string_view pubView(reinterpret_cast<const char*>(pub), 32);
    std::string publicBlob;
    str(publicBlob, "ssh-ed25519");
    str(publicBlob, pubView);
    std::string secret;  // seed followed by the public key, as the format keeps it
    secret.append(reinterpret_cast<const char*>(key.rawRepresentation.data()), 32);
    secret.append(pubView);
    std::string priv;
    u32(priv, 0x51CE5EEDu);  // two equal check words
    u32(priv, 0x51CE5EEDu);
    str(priv, "ssh-ed25519");
    str(priv, pubView);
    str(priv, secret);
    str(priv, "");
    for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);
    blob.append("openssh-key-v1", 15);  // with its terminating NUL
    str(blob, "none");
    str(blob, "none");
    str(blob, "");
    u32(blob, 1);
    str(blob, publicBlob);
    str(blob, priv);

    std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                        reinterpret_cast<const unsigned char*>(blob.data()),
                                                        static_cast<int>(blob.size()))));
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) text.append(b64, i, 70).push_back('\n');
    text.append("-----END OPENSSH PRIVATE KEY-----\n");

    ssh_key out = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &out) != SSH_OK) out = nullptr;
    for (std::string* s : {&secret, &priv, &blob, &b64, &text}) OPENSSL_cleanse(s->data(), s->size());
    return out;
}

// Bytes kept in flight per transfer: enough to keep the SSH window full on a fast link.
constexpr std::size_t kBytesInFlight = 8u * 1024 * 1024;

// A streamed read's first request (a reader's first page and its read-ahead).
constexpr std::uint32_t kFirstReadLength = 16 * 1024;

std::size_t requestsInFlight(std::uint32_t chunk) { return std::max<std::size_t>(4, kBytesInFlight / chunk); }

// Writes an upload keeps in flight: what a fast link carries in one round trip, from 4 up to the
// reads' count. More than a link needs only wait in the server's buffers, and an SSH server that
// holds megabytes there (one on this machine, or near) stores them much slower.
std::size_t writesInFlight(std::uint32_t chunk, std::chrono::steady_clock::duration roundTrip) {
    constexpr double kFastLinkBytesPerSecond = 1024.0 * 1024 * 1024;
    const double bytes = kFastLinkBytesPerSecond * std::chrono::duration<double>(roundTrip).count();
    const auto writes = static_cast<std::size_t>(std::ceil(bytes / chunk));
    return std::clamp<std::size_t>(writes, 4, requestsInFlight(chunk));
}

using platform::errnoText;

void writeAt(int fd, std::string_view data, std::uint64_t offset, const fs::path& p) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw QMAdapterError::localIOError("cannot write " + p.string() + ": " + errnoText(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

// ---- set-up --------------------------------------------------------------------------------

std::shared_ptr<Session> Session::open(const Options& options) {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
    std::shared_ptr<Session> s(new Session());
    s->setUp(options);  // on failure the destructor closes whatever was opened
    return s;
}

// A connection attempt that failed on the way: the server is not there for us. The cause is logged,
// the caller hears "not connected" as for any later call while the server is away.
QMAdapterError Session::unreachable(const std::string& step) const {
    QMLog::adapter().notice(step + " failed: " + sshError(ssh_));
    return QMAdapterError::notConnected();
}

void Session::setUp(const Options& o) {
    ssh_ = ssh_new();
    if (!ssh_) throw QMAdapterError::localIOError("cannot create an SSH session");
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    };
    requestTimeoutSeconds_ = o.requestTimeoutSeconds;
    requestTimeout_ = seconds(o.requestTimeoutSeconds);
    keepalive_ = seconds(o.keepaliveSeconds);
    int port = o.port;
    long timeout = o.connectTimeoutSeconds;
    bool processConfig = false;
    int nodelay = 1;
    const bool optionsOK =
        ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_HOST, o.host.c_str()) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_PORT, &port) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_USER, o.username.c_str()) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &timeout) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == 0 &&
        ssh_options_set(ssh_, SSH_OPTIONS_NODELAY, &nodelay) == 0;
    if (!optionsOK) throw QMAdapterError::invalidConfiguration("SSH settings refused: " + sshError(ssh_));

    if (ssh_connect(ssh_) != SSH_OK) throw unreachable("SSH connection to " + o.host + ":" + std::to_string(o.port));

    // The host key, checked before any credential is sent.
    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(ssh_, &serverKey) != SSH_OK || !serverKey)
        throw unreachable("the SSH server presented no host key");
    try {
        // A refused key comes back as the check said it (a changed key: serverError -1).
        if (o.checkHostKey) o.checkHostKey(serverKey);
    } catch (...) {
        ssh_key_free(serverKey);
        throw;
    }
    ssh_key_free(serverKey);

    int rc = SSH_AUTH_ERROR;
    if (const auto* pw = std::get_if<SFTPAdapter::Config::Password>(&o.authMethod)) {
        rc = ssh_userauth_password(ssh_, nullptr, pw->password.c_str());
    } else if (const auto* file = std::get_if<SFTPAdapter::Config::KeyFile>(&o.authMethod)) {
        // No passphrase and no prompt: a protected key, like an unreadable one, is refused here.
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_file(file->path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || !key) {
            throw QMAdapterError::invalidConfiguration("the SSH key file " + file->path +
                                                       " cannot be read (a key with a passphrase is not supported)");
        }
        rc = ssh_userauth_publickey(ssh_, nullptr, key);
        ssh_key_free(key);
    } else {
        const auto& ed = std::get<SFTPAdapter::Config::Ed25519>(o.authMethod);
        ssh_key key = importEd25519(ed.privateKey);
        if (!key) throw QMAdapterError::invalidConfiguration("the Ed25519 key cannot be used");
        rc = ssh_userauth_publickey(ssh_, nullptr, key);
        ssh_key_free(key);
    }
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
        throw QMAdapterError::serverError(401, "SSH authentication failed");
    if (rc != SSH_AUTH_SUCCESS) throw unreachable("SSH authentication");

    channel_ = ssh_channel_new(ssh_);
    if (!channel_ || ssh_channel_open_session(channel_) != SSH_OK ||
        ssh_channel_request_subsystem(channel_, "sftp") != SSH_OK)
        throw SFTPError(SFTPError::Status::noConnection, "cannot start the SFTP session: " + sshError(ssh_));
    handshake();
    start();

    if (hasExtension("limits@openssh.com")) {
        Packet p(FXP_EXTENDED);
        p.string("limits@openssh.com");
        Reply r = call(std::move(p));
        // A server that will not say keeps the sizes every server accepts.
        const Limits limits = r.type() == FXP_EXTENDED_REPLY ? limitsReply(std::move(r)) : Limits{};
        auto pick = [&](std::uint64_t v) {
            if (v == 0) v = limits.maxPacket > 1024 ? limits.maxPacket - 1024 : 0;
            return static_cast<std::uint32_t>(
                std::clamp<std::uint64_t>(v == 0 ? kSmallestTransfer : v, kSmallestTransfer, kLargestTransfer));
        };
        maxRead_ = pick(limits.maxRead);
        maxWrite_ = pick(limits.maxWrite);
    }
}

// INIT and VERSION: the only exchange without a request id, done before the I/O thread starts.
void Session::handshake() {
    const std::uint8_t init[] = {0, 0, 0, 5, FXP_INIT, 0, 0, 0, 3};
    if (ssh_channel_write(channel_, init, sizeof init) != static_cast<int>(sizeof init))
        throw SFTPError(SFTPError::Status::noConnection, "cannot start the SFTP session: " + sshError(ssh_));
    const int timeoutMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(requestTimeout_).count());
    auto readExactly = [&](std::uint8_t* dst, std::uint32_t n) {
        while (n > 0) {
            int got = ssh_channel_read_timeout(channel_, dst, n, 0, timeoutMs);
            if (got <= 0)
                throw SFTPError(
                    SFTPError::Status::noConnection,
                    "the SFTP server did not answer: " + (got == 0 ? std::string("timed out") : sshError(ssh_)));
            dst += got;
            n -= static_cast<std::uint32_t>(got);
        }
    };
    std::uint8_t lenBytes[4];
    readExactly(lenBytes, 4);
    std::uint32_t len = be32(lenBytes);
    if (len < 5 || len > 256 * 1024)
        throw SFTPError(SFTPError::Status::badMessage, "the SFTP server sent a malformed greeting");
    Bytes payload(len);
    readExactly(payload.data(), len);
    extensions_ = greetingFromPacket(payload).extensions;
}

void Session::start() {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    event_ = ssh_event_new();
    if (wakeFd_ < 0 || !event_ || ssh_event_add_session(event_, ssh_) != SSH_OK ||
        ssh_event_add_fd(event_, wakeFd_, POLLIN, drainWakeFd, nullptr) != SSH_OK)
        throw SFTPError(SFTPError::Status::noConnection, "cannot start the SFTP session's I/O");
    ssh_set_blocking(ssh_, 0);
    lastInput_ = lastOutput_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
}

Session::~Session() { close(); }

// ---- the I/O thread ------------------------------------------------------------------------

void Session::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            while (!outgoing_.empty()) {
                writing_.push_back(std::move(outgoing_.front()));
                outgoing_.pop_front();
            }
        }
        pumpOutgoing();
        if (!pumpIncoming() || !ssh_is_connected(ssh_)) {
            failAll("the SSH connection was lost: " + sshError(ssh_));
            return;
        }
        bool more;
        {
            std::lock_guard lock(mutex_);
            more = stopping_ || !outgoing_.empty();
        }
        if (!more && ssh_event_dopoll(event_, 1000) == SSH_ERROR && !ssh_is_connected(ssh_)) {
            failAll("the SSH connection was lost: " + sshError(ssh_));
            return;
        }
        if (!watchDeadlines()) return;
    }
}

bool Session::watchDeadlines() {
    const auto now = std::chrono::steady_clock::now();
    bool waiting;
    std::chrono::steady_clock::time_point since;
    {
        std::lock_guard lock(mutex_);
        waiting = !pending_.empty();
        since = std::max(waitingSince_, lastInput_);
    }
    if (waiting && now - since >= requestTimeout_) {
        const std::string why = "the SFTP server did not answer for " +
                                std::to_string(static_cast<long>(requestTimeoutSeconds_)) + " s";
        QMLog::adapter().notice(why + "; giving the connection up");
        failAll(why, std::make_exception_ptr(QMAdapterError::timeout(requestTimeoutSeconds_)));
        return false;
    }
    if (!waiting && now - std::max(lastOutput_, lastInput_) >= keepalive_) {
        ssh_send_ignore(ssh_, "");  // an SSH message the server drops unread
        lastOutput_ = now;
    }
    return true;
}

// Writes as much of the queued requests as the server's window takes now.
void Session::pumpOutgoing() {
    while (!writing_.empty()) {
        Bytes& b = writing_.front();
        std::uint32_t window = ssh_channel_window_size(channel_);
        if (window == 0) return;
        std::size_t n = std::min<std::size_t>(b.size() - writeOffset_, window);
        int rc = ssh_channel_write(channel_, b.data() + writeOffset_, static_cast<std::uint32_t>(n));
        if (rc <= 0) return;  // an error shows up on the read side; 0: try again after the next poll
        lastOutput_ = std::chrono::steady_clock::now();
        writeOffset_ += static_cast<std::size_t>(rc);
        if (writeOffset_ == b.size()) {
            writing_.pop_front();
            writeOffset_ = 0;
        }
    }
}

// Reads everything the channel holds and hands complete replies to their waiters. False when the
// channel or the connection has ended.
bool Session::pumpIncoming() {
    // Not zeroed: only the part that replies fill ever becomes resident.
    if (!readBuffer_) readBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    for (;;) {
        // Asking for a large count also keeps the receive window that large, so the server can
        // keep sending while replies wait here (a timeout of 0 does not block).
        int n = ssh_channel_read_timeout(channel_, readBuffer_.get(), kReadBufferSize, 0, 0);
        if (n < 0) return false;
        if (n == 0) return !ssh_channel_is_eof(channel_) && !ssh_channel_is_closed(channel_);
        lastInput_ = std::chrono::steady_clock::now();
        input_.insert(input_.end(), readBuffer_.get(), readBuffer_.get() + n);
        dispatch();
    }
}

void Session::dispatch() {
    for (;;) {
        std::size_t avail = input_.size() - inputPos_;
        if (avail < 4) break;
        const std::uint8_t* p = input_.data() + inputPos_;
        std::size_t frame = 0;
        try {
            frame = replyFrameLength(p, avail);
        } catch (const SFTPError& e) {
            // Not SFTP: nothing after this can be trusted.
            QMLog::adapter().error(std::string("SFTP: ") + e.what() + "; closing the session");
            input_.clear();
            inputPos_ = 0;
            ssh_channel_close(channel_);
            return;
        }
        if (frame == 0) break;
        Reply reply = replyFromFrame(p, frame);
        const std::uint32_t id = reply.id();
        inputPos_ += frame;
        std::promise<Reply> promise;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            if (auto it = pending_.find(id); it != pending_.end()) {
                promise = std::move(it->second);
                pending_.erase(it);
                found = true;
            }
        }
        if (found) promise.set_value(std::move(reply));
    }
    if (inputPos_ == input_.size()) {
        input_.clear();
        inputPos_ = 0;
    } else if (inputPos_ > (1u << 20)) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputPos_));
        inputPos_ = 0;
    }
}

void Session::failAll(const std::string& why, std::exception_ptr error) {
    if (!error) error = std::make_exception_ptr(SFTPError(SFTPError::Status::connectionLost, why));
    std::unordered_map<std::uint32_t, std::promise<Reply>> failed;
    {
        std::lock_guard lock(mutex_);
        if (!dead_) {
            dead_ = true;
            deathReason_ = why;
        }
        failed.swap(pending_);
        outgoing_.clear();
    }
    for (auto& [id, promise] : failed) promise.set_exception(error);
}

// ---- requests ------------------------------------------------------------------------------

Ticket Session::send(Packet packet) {
    std::promise<Reply> promise;
    std::future<Reply> future = promise.get_future();
    {
        std::lock_guard lock(mutex_);
        if (dead_ || stopping_) {
            promise.set_exception(std::make_exception_ptr(SFTPError(
                SFTPError::Status::noConnection, dead_ ? deathReason_ : std::string("the SFTP session was closed"))));
            return Ticket(std::move(future));
        }
        std::uint32_t id = nextId_++;
        if (pending_.empty()) waitingSince_ = std::chrono::steady_clock::now();
        outgoing_.push_back(packet.take(id));
        pending_.emplace(id, std::move(promise));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    return Ticket(std::move(future));
}

bool Session::isAlive() const {
    std::lock_guard lock(mutex_);
    return !dead_ && !stopping_;
}

void Session::close() noexcept {
    std::call_once(closeOnce_, [this] {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (wakeFd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        failAll("the SFTP session was closed");
        tearDown();
    });
}

void Session::tearDown() noexcept {
    if (event_) {
        if (wakeFd_ >= 0) ssh_event_remove_fd(event_, wakeFd_);
        if (ssh_) ssh_event_remove_session(event_, ssh_);
        ssh_event_free(event_);
        event_ = nullptr;
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    if (channel_) {
        if (ssh_ && ssh_is_connected(ssh_) && ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (ssh_) {
        ssh_disconnect(ssh_);
        ssh_free(ssh_);
        ssh_ = nullptr;
    }
}

namespace {

Packet pathRequest(std::uint8_t type, const std::string& path) {
    Packet p(type, path.size() + 12);
    p.string(path);
    return p;
}

}  // namespace

Attributes Session::stat(const std::string& path) { return attributesReply(call(pathRequest(FXP_STAT, path))); }

Attributes Session::lstat(const std::string& path) { return attributesReply(call(pathRequest(FXP_LSTAT, path))); }

Bytes Session::openFile(const std::string& path, std::uint32_t flags) {
    Packet p = pathRequest(FXP_OPEN, path);
    p.u32(flags).emptyAttributes();
    return handleReply(call(std::move(p)));
}

Bytes Session::openDirectory(const std::string& path) { return handleReply(call(pathRequest(FXP_OPENDIR, path))); }

void Session::closeHandle(const Bytes& handle) noexcept {
    try {
        Packet p(FXP_CLOSE, handle.size() + 4);
        p.string(handle);
        call(std::move(p));
    } catch (const std::exception& e) {
        QMLog::adapter().debug(std::string("SFTP close failed: ") + e.what());
    }
}

void Session::readDirectory(const Bytes& handle, const std::function<void(NameEntry&&)>& onEntry) {
    // A few READDIRs in flight: the server answers requests on one handle in order, each with the
    // next batch, and with end-of-file once the directory is exhausted. The batches' order does
    // not matter to callers, who sort.
    constexpr std::size_t kAhead = 4;
    std::deque<Ticket> inFlight;
    auto issue = [&] {
        Packet p(FXP_READDIR, handle.size() + 4);
        p.string(handle);
        inFlight.push_back(send(std::move(p)));
    };
    for (std::size_t i = 0; i < kAhead; ++i) issue();
    bool atEnd = false;
    while (!inFlight.empty()) {
        Reply r = inFlight.front().wait();
        inFlight.pop_front();
        if (auto entries = namesReply(std::move(r))) {
            for (auto& e : *entries) onEntry(std::move(e));
            if (!atEnd) issue();
        } else {
            atEnd = true;
        }
    }
}

Reply Session::call(Packet packet) {
    const auto sent = std::chrono::steady_clock::now();
    Reply reply = send(std::move(packet)).wait();
    const auto took = (std::chrono::steady_clock::now() - sent).count();
    auto quickest = quickestReply_.load();
    while ((quickest == 0 || took < quickest) && !quickestReply_.compare_exchange_weak(quickest, took)) {
    }
    return reply;
}

void Session::simple(std::uint8_t type, const std::string& path) { call(pathRequest(type, path)).expectOK(); }

void Session::makeDirectory(const std::string& path) {
    Packet p = pathRequest(FXP_MKDIR, path);
    p.emptyAttributes();
    call(std::move(p)).expectOK();
}

void Session::rename(const std::string& from, const std::string& to) {
    if (hasExtension("posix-rename@openssh.com")) {
        Packet p(FXP_EXTENDED, from.size() + to.size() + 40);
        p.string("posix-rename@openssh.com").string(from).string(to);
        call(std::move(p)).expectOK();
        return;
    }
    Packet p(FXP_RENAME, from.size() + to.size() + 8);
    p.string(from).string(to);
    call(std::move(p)).expectOK();
}

void Session::setTimes(const std::string& path, std::uint32_t atime, std::uint32_t mtime) {
    Packet p = pathRequest(FXP_SETSTAT, path);
    p.u32(ATTR_ACMODTIME).u32(atime).u32(mtime);
    call(std::move(p)).expectOK();
}

// ---- transfers ----------------------------------------------------------------------------

void download(Session& s, const Bytes& handle, std::uint64_t start, std::uint64_t end, int fd, const fs::path& local,
              const std::function<void(std::uint64_t)>& progress, std::uint32_t chunk) {
    struct Read {
        std::uint64_t offset;
        std::uint32_t length;
        Ticket ticket;
    };
    if (chunk == 0) chunk = s.maxReadLength();
    const std::size_t maxInFlight = requestsInFlight(chunk);
    std::deque<Read> inFlight;
    std::uint64_t next = start;
    std::uint64_t eofAt = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t reported = start;
    // Someone waits for the first bytes: the first read goes alone and the next ones are short and
    // grow to full size, so the first reply is not a whole chunk's transfer away. (The server answers
    // the requests it has read together, so reads sent beside the first one would hold it up.)
    std::uint32_t nextLength = progress ? std::min<std::uint32_t>(chunk, kFirstReadLength) : chunk;
    bool firstAnswered = !progress;
    auto issue = [&](std::uint64_t offset, std::uint32_t length) {
        Packet p(FXP_READ, handle.size() + 16);
        p.string(handle).u64(offset).u32(length);
        inFlight.push_back({offset, length, s.send(std::move(p))});
    };
    // Everything below the first read still in flight (and below the next one to ask) is written.
    auto report = [&] {
        std::uint64_t whole = std::min(next, eofAt);
        for (const auto& r : inFlight) whole = std::min(whole, r.offset);
        if (whole > reported) {
            reported = whole;
            progress(whole - start);
        }
    };
    for (;;) {
        while (inFlight.size() < (firstAnswered ? maxInFlight : 1) && next < end && next < eofAt) {
            auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(nextLength, end - next));
            nextLength = std::min<std::uint32_t>(chunk, nextLength * 2);
            issue(next, length);
            next += length;
        }
        if (inFlight.empty()) break;
        Read r = std::move(inFlight.front());
        inFlight.pop_front();
        Reply reply = r.ticket.wait();
        firstAnswered = true;
        const std::string_view data = dataReply(reply, r.length);
        if (data.empty()) {
            eofAt = std::min(eofAt, r.offset);
        } else {
            writeAt(fd, data, r.offset - start, local);
            const std::uint64_t reached = r.offset + data.size();
            if (data.size() < r.length && reached < eofAt)
                issue(reached, r.length - static_cast<std::uint32_t>(data.size()));
        }
        if (progress) report();
    }
}

std::optional<Attributes> uploadAndClose(Session& s, const Bytes& handle, UploadSource& source) {
    const std::uint32_t chunk = s.maxWriteLength();
    const std::size_t maxInFlight = writesInFlight(chunk, s.quickestReply());
    std::deque<Ticket> inFlight;
    std::uint64_t offset = 0;
    bool atEnd = false;
    try {
        while (!atEnd) {
            while (!atEnd && inFlight.size() < maxInFlight) {
                Packet p(FXP_WRITE, handle.size() + 16 + chunk);
                p.string(handle).u64(offset);
                const std::size_t lengthAt = p.size();
                p.u32(0);
                std::size_t got = source.read(p.appendRaw(chunk), chunk);
                if (got < chunk) atEnd = true;
                if (got == 0) break;
                p.shrink(chunk - got);
                p.patchU32(lengthAt, static_cast<std::uint32_t>(got));
                inFlight.push_back(s.send(std::move(p)));
                offset += got;
            }
            if (atEnd) break;
            Reply reply = inFlight.front().wait();
            inFlight.pop_front();
            reply.expectOK();
        }
    } catch (...) {
        s.closeHandle(handle);
        throw;
    }
    // The last writes are waited for behind the attributes and the close: the server handles the
    // requests on one handle in the order they were sent, so the attributes are those after the last
    // write.
    Packet fstat(FXP_FSTAT, handle.size() + 4);
    fstat.string(handle);
    Ticket attributes = s.send(std::move(fstat));
    Packet close(FXP_CLOSE, handle.size() + 4);
    close.string(handle);
    Ticket closed = s.send(std::move(close));
    std::exception_ptr failure;
    for (auto& t : inFlight) {
        try {
            t.wait().expectOK();
        } catch (const SFTPError&) {
            if (!failure) failure = std::current_exception();
        }
    }
    std::optional<Attributes> result;
    try {
        Reply r = attributes.wait();
        if (r.type() == FXP_ATTRS) result = r.attributes();
    } catch (const SFTPError&) {
        // The caller reads the path's attributes instead (and learns of a lost connection there).
    }
    try {
        // A server may report a failed write only when the file is closed (a full disk or quota).
        closed.wait().expectOK();
    } catch (const SFTPError&) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}

}  // namespace sftp
}  // namespace qm
