#include "QuillmereProtocols/SMB/SMBAdapter.hpp"

#include <cerrno>

#include "Platform/NotificationCenter.hpp"
#include "Platform/TaskPool.hpp"
#include "Platform/TempFile.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereProtocols/AtomicReplace.hpp"
#include "QuillmereProtocols/NameOrder.hpp"
#include "QuillmereProtocols/NetworkMonitor.hpp"
#include "QuillmereProtocols/PowerMonitor.hpp"
#include "QuillmereProtocols/SMB/SMBClientSession.hpp"


#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace qm {

using platform::NotificationCenter;

// MARK: - Attribute records

QMVersion smbVersion(const SMBAttributes& a) {
    if (!a.modifiedAt) return {};
    // Whole seconds since 1970, cut toward zero (duration_cast truncates toward zero).
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(a.modifiedAt->time_since_epoch()).count();
    return QMVersion{std::to_string(seconds) + "-" + std::to_string(a.size.value_or(0)), a.modifiedAt};
}

QMItemMetadata smbItemMetadata(const SMBAttributes& a, const QMPath& path, const std::string& name) {
    QMItemMetadata m;
    m.path = path;
    m.name = name;
    m.isDirectory = a.isDirectory.value_or(false);
    m.size = a.size.value_or(0);
    m.modifiedAt = a.modifiedAt;
    m.createdAt = a.createdAt;
    m.version = smbVersion(a);
    if (a.isSymbolicLink.value_or(false)) m.symlinkTarget = "(symlink)";
    return m;
}

namespace {

// A name the server could take for something else, refused before anything is sent.
const char* malformedNameReason(const std::string& name) {
    if (name.empty()) return "a name must not be empty";
    if (name == "." || name == "..") return "a name must not be \".\" or \"..\"";
    if (name.find('/') != std::string::npos) return "a name must not contain \"/\"";
    if (name.find('\0') != std::string::npos) return "a name must not contain NUL";
    return nullptr;
}

// Characters no SMB server takes in a name (Windows reserves them; "\" separates names). The
// client library fails on most of them with EINVAL, which would read as a broken connection, so
// such a name is refused before anything is sent, as a name the server refuses.
constexpr std::string_view reservedCharacters = "\\\"*:<>?|";

// The first control character of a name (newline, tab, ...), or npos.
std::size_t controlCharacter(const std::string& name) {
    for (std::size_t i = 0; i < name.size(); ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f) return i;
    return std::string::npos;
}

void validate(const QMPath& path) {
    for (const auto& c : path.components)
        if (const char* reason = malformedNameReason(c)) throw SMBAdapterError::permissionDenied(path, reason);
    for (const auto& c : path.components) {
        if (const auto at = c.find_first_of(reservedCharacters); at != std::string::npos)
            throw QMAdapterError::serverError(400, path.description() + ": an SMB name must not contain \"" +
                                                       c.substr(at, 1) + "\"");
        if (controlCharacter(c) != std::string::npos)
            throw QMAdapterError::serverError(
                400, path.description() + ": an SMB name must not contain a control character");
    }
    if (hasOverlongName(path))
        throw QMAdapterError::serverError(414, path.description() + ": a name is longer than 255 bytes");
}

}  // namespace

std::string smbNameRefusal(const std::string& name) {
    if (controlCharacter(name) != std::string::npos) return "an SMB name must not contain a control character";
    if (const auto at = name.find_first_of(reservedCharacters); at != std::string::npos)
        return "an SMB name must not contain \"" + name.substr(at, 1) + "\"";
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        return "an SMB name must not end with a dot or a space";
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (auto& ch : base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    static const std::set<std::string> devices = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "COM5",
                                                  "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4",
                                                  "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    if (devices.count(base)) return "\"" + base + "\" is a device name an SMB server does not take";
    return {};
}

// MARK: - State

// The adapter's state, shared with its notification observers (which hold it weakly) and with the
// tasks they start, so neither outlives what it touches.
struct SMBAdapter::State {
    State(Config c, Options o) : config(std::move(c)), key(SMBSessionKey::forConfig(config)), options(std::move(o)) {}

    const Config config;
    const SMBSessionKey key;
    const Options options;

    std::mutex mutex;
    bool isConnected = false;
    // When set, the adapter counts itself connected again from this time on (after wake or the
    // network's return). disconnect() clears it.
    std::optional<Clock::time_point> reconnectAt;
    std::vector<NotificationCenter::Token> observers;

    Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

    bool connectedNow() {
        std::lock_guard lock(mutex);
        if (reconnectAt && now() >= *reconnectAt) {
            isConnected = true;
            reconnectAt.reset();
        }
        return isConnected;
    }

    // Before sleep and when the network is lost: not connected from now on; the pooled session is
    // closed in the background, so the poster is never kept waiting.
    void dropSession() {
        {
            std::lock_guard lock(mutex);
            if (observers.empty()) return;  // disconnected meanwhile
            isConnected = false;
        }
        platform::TaskPool::shared().submit([k = key] { SMBConnectionPool::shared().invalidate(k); });
    }

    // After wake and when the network returns: connected again once the delay has passed.
    void scheduleReconnect() {
        std::lock_guard lock(mutex);
        if (observers.empty()) return;  // disconnected meanwhile: stays disconnected
        auto at = now() + options.wakeDelay;
        if (!reconnectAt || at < *reconnectAt) reconnectAt = at;
    }

    static std::vector<NotificationCenter::Token> makeObservers(const std::shared_ptr<State>& state) {
        auto& center = NotificationCenter::defaultCenter();
        std::weak_ptr<State> weak = state;
        auto drop = [weak](const std::string&) {
            if (auto s = weak.lock()) s->dropSession();
        };
        auto restore = [weak](const std::string&) {
            if (auto s = weak.lock()) s->scheduleReconnect();
        };
        return {
            center.addObserver(qmSystemWillSleep, drop),
            center.addObserver(qmSystemDidWake, restore),
            center.addObserver(qmNetworkUnsatisfied, drop),
            center.addObserver(qmNetworkSatisfied, restore),
        };
    }
};

// MARK: - SMBAdapter

SMBAdapter::SMBAdapter(Config config, Options options)
    : state_(std::make_shared<State>(std::move(config), std::move(options))) {}

SMBAdapter::~SMBAdapter() {
    std::vector<NotificationCenter::Token> tokens;
    {
        std::lock_guard lock(state_->mutex);
        tokens.swap(state_->observers);
    }
    for (auto t : tokens) NotificationCenter::defaultCenter().removeObserver(t);
}

const SMBAdapter::Config& SMBAdapter::config() const { return state_->config; }

QMCapabilities SMBAdapter::capabilities() const {
    return QMCapabilities{
        .supportsAtomicMove = true,
        .supportsRangeRequests = true,
        .supportsServerNotifications = false,
        .supportsETag = false,
        .supportsVersioning = false,
        .maxPathLength = 260,
        .caseSensitive = false,
        .supportsSymlinks = true,
    };
}

void SMBAdapter::connect() {
    std::lock_guard lock(state_->mutex);
    state_->isConnected = true;
    if (state_->observers.empty()) state_->observers = State::makeObservers(state_);
}

void SMBAdapter::disconnect() noexcept {
    listings_.invalidate();
    std::vector<NotificationCenter::Token> tokens;
    {
        std::lock_guard lock(state_->mutex);
        state_->isConnected = false;
        state_->reconnectAt.reset();
        tokens.swap(state_->observers);
    }
    SMBConnectionPool::shared().invalidate(state_->key);
    for (auto t : tokens) NotificationCenter::defaultCenter().removeObserver(t);
}

void SMBAdapter::precheck(std::initializer_list<const QMPath*> paths) const {
    if (!state_->connectedNow()) throw SMBAdapterError::notConnected();
    for (const QMPath* p : paths) validate(*p);
}

std::shared_ptr<SMBClientSession> SMBAdapter::poolSession() {
    try {
        return SMBConnectionPool::shared().session(state_->key, state_->config);
    } catch (const SMBClientError& e) {
        // The share could not be opened: nothing was pooled; the next operation tries again. A
        // refused login and a share the server does not have say so; they are not network faults.
        SMBConnectionPool::shared().invalidate(state_->key);
        switch (e.code()) {
            case EACCES:
            case EPERM: throw SMBAdapterError::authenticationFailed(e.what());
            case ENOENT:
            case ENODEV: throw SMBAdapterError::shareNotFound(e.what());
            default: throwSessionFailure(e);
        }
    }
}

std::shared_ptr<SMBClientSession> SMBAdapter::begin(std::initializer_list<const QMPath*> paths) {
    precheck(paths);
    return poolSession();
}

void SMBAdapter::throwSessionFailure(const SMBClientError& error) const {
    switch (error.code()) {
        case ETIMEDOUT: throw QMAdapterError::timeout(state_->config.timeout);
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ENETRESET:
        case EPIPE:
        case ENOTCONN:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: throw SMBAdapterError::notConnected();
        default: throw SMBAdapterError::networkError(error.what());
    }
}

void SMBAdapter::clientFailure(const std::exception& error, const QMPath* item) {
    if (auto* client = dynamic_cast<const SMBClientError*>(&error)) {
        // A missing item or a refusal is no fault of the connection: the session stays, and the
        // caller learns what the server said.
        switch (client->code()) {
            case ENOENT:
                if (item) throw SMBAdapterError::pathNotFound(*item);
                break;
            case EACCES:
            case EPERM: throw QMAdapterError::serverError(403, client->what());
            case ENAMETOOLONG: throw QMAdapterError::serverError(414, client->what());
            case ENOSPC:
            case EDQUOT: throw QMAdapterError::serverError(507, client->what());
            case EROFS: throw QMAdapterError::serverError(423, client->what());
            case ENOTEMPTY: throw QMAdapterError::serverError(409, client->what());
            default: break;
        }
        QMLog::adapter().info(std::string("SMB operation failed; closing the session: ") + error.what());
        SMBConnectionPool::shared().invalidate(state_->key);
        throwSessionFailure(*client);
    }
    QMLog::adapter().info(std::string("SMB operation failed; closing the session: ") + error.what());
    SMBConnectionPool::shared().invalidate(state_->key);
    throw SMBAdapterError::networkError(error.what());
}

namespace {

// The attributes of the item at `text`, or nothing when none is there.
std::optional<SMBAttributes> attributesIfPresent(SMBClientSession& session, const std::string& text) {
    try {
        return session.readAttributes(text);
    } catch (const SMBClientError& e) {
        if (e.code() != ENOENT) throw;
        return std::nullopt;
    }
}

// Renames `from` to `to`. The library's rename removes an existing target before it renames, and
// loses it when the rename then fails: an existing target is moved aside instead and put back on
// failure. A folder holding anything is never replaced.
// Whether two paths differ in letter case alone: on the share they name the same item.
bool sameButForCase(const QMPath& a, const QMPath& b) {
    if (a.components.size() != b.components.size()) return false;
    for (std::size_t i = 0; i < a.components.size(); ++i) {
        const auto& x = a.components[i];
        const auto& y = b.components[i];
        if (x.size() != y.size() || !std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) {
                return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
            }))
            return false;
    }
    return true;
}

void renameKeepingTarget(SMBClientSession& session, const QMPath& from, const QMPath& to) {
    auto target = attributesIfPresent(session, to.description());
    // A new letter case of the same name: the target found is the item itself, renamed in place.
    if (!target || sameButForCase(from, to)) {
        session.moveItem(from.description(), to.description());
        return;
    }
    if (target->isDirectory.value_or(false)) {
        for (const auto& entry : session.listFolder(to.description())) {
            if (entry.name && *entry.name != "." && *entry.name != "..")
                throw SMBClientError(ENOTEMPTY, "Cannot move " + from.description() + " to " + to.description() +
                                                    ": the target is a folder that is not empty");
        }
    }
    moveReplacingAside(
        from, to, [&](const QMPath& a, const QMPath& b) { session.moveItem(a.description(), b.description()); },
        [&](const QMPath& p) { session.removeItem(p.description()); }, "SMB");
}

}  // namespace

// Where a sibling left behind is remembered: the server, the share and the login, the same for every
// process (the session key's digest of the password is not).
std::string SMBAdapter::serverText() const {
    const auto& c = state_->config;
    return "smb://" + c.domain + ";" + c.username + "@" + c.host + ":" + std::to_string(c.port) + "/" + c.share;
}

// Removes the hidden siblings that sends of this share left behind (cut off with their connection,
// or by the end of an earlier process), now that the server answers.
void SMBAdapter::removeLeftovers(SMBClientSession& session) {
    LeftoverSiblings::shared().removeAll(serverText(), [&](const std::string& sibling) {
        try {
            session.removeItem(sibling);
        } catch (const SMBClientError& e) {
            if (e.code() == ENOENT) return true;
            QMLog::adapter().info("SMB removing the temporary " + sibling + " failed (tried again later): " + e.what());
            return false;
        }
        return true;
    });
}

QMEnumeration SMBAdapter::enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) {
    auto session = begin({&path});
    removeLeftovers(*session);
    return listings_.page(path, cursor, [&] { return listAll(*session, path); });
}

std::vector<QMItemMetadata> SMBAdapter::listAll(SMBClientSession& session, const QMPath& path) {
    std::vector<SMBAttributes> records;
    try {
        records = session.listFolder(path.description());
    } catch (const SMBClientError& e) {
        clientFailure(e, &path);
    }
    struct Sorted {
        std::string key;
        QMItemMetadata item;
    };
    std::vector<Sorted> sorted;
    sorted.reserve(records.size());
    for (auto& r : records) {
        if (!r.name || *r.name == "." || *r.name == "..") continue;
        std::string name = *r.name;
        sorted.push_back({composedName(name), smbItemMetadata(r, path.appending(name), name)});
    }
    std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) { return a.key < b.key; });
    std::vector<QMItemMetadata> items;
    items.reserve(sorted.size());
    for (auto& s : sorted) items.push_back(std::move(s.item));
    return items;
}

QMFetchResult SMBAdapter::fetch(const QMPath& path, const std::optional<ByteRange>& range) {
    if (range && (range->lowerBound < 0 || range->upperBound < range->lowerBound))
        throw std::invalid_argument("invalid byte range " + std::to_string(range->lowerBound) + "..<" +
                                    std::to_string(range->upperBound));
    precheck({&path});
    platform::TemporaryFileGuard destination(platform::makeTemporaryFile());
    // The guard removes a partial file when the transfer fails.
    const QMVersion version = retrieve(path, [&](SMBClientSession& session, const std::string& remote) {
        return range ? session.readRange(remote, *range, destination.path())
                     : session.download(remote, destination.path());
    });
    return QMFetchResult{destination.release(), version};
}

QMVersion SMBAdapter::fetchStream(const QMPath& path, platform::GrowingFile& into) {
    try {
        const QMVersion version = retrieve(path, [&](SMBClientSession& session, const std::string& remote) {
            into.append("", 0);  // the file exists (emptied) even for an empty item
            return session.read(remote, std::nullopt,
                                [&](const char* bytes, std::size_t count) { into.append(bytes, count); });
        });
        into.finish();
        return version;
    } catch (...) {
        into.abandon(std::current_exception());
        throw;
    }
}

QMVersion SMBAdapter::retrieve(const QMPath& path, const Receive& receive) {
    auto session = begin({&path});
    try {
        // The version of the file the bytes came from, even when another took its place meanwhile.
        return smbVersion(receive(*session, path.description()));
    } catch (const SMBClientError& e) {
        clientFailure(e, &path);
    }
}

namespace {

// Refuses to replace the item at `path` when it is not in the expected state: another tag, or no
// item any more (a conflict with an empty version). A version without a tag is not compared.
void checkVersion(SMBClientSession& session, const QMPath& path, const std::optional<QMVersion>& expected) {
    if (!expected || !expected->etag) return;
    SMBAttributes current;
    try {
        current = session.readAttributes(path.description());
    } catch (const SMBClientError& e) {
        // Gone from the server since the base version: a conflict. A lost connection is not.
        if (e.code() != ENOENT) throw;
        throw SMBAdapterError::uploadConflict(path, QMVersion{});
    }
    const QMVersion currentVersion = smbVersion(current);
    if (currentVersion.etag && *currentVersion.etag != *expected->etag)
        throw SMBAdapterError::uploadConflict(path, currentVersion);
}

}  // namespace

QMPutResult SMBAdapter::upload(const QMPath& path, const std::filesystem::path& contents,
                               const std::optional<QMVersion>& modifyVersion) {
    return store(path, modifyVersion,
                 [&](SMBClientSession& session, const std::string& remote) { session.upload(contents, remote); });
}

QMPutResult SMBAdapter::uploadStream(const QMPath& path, platform::GrowingFile& contents,
                                     const std::optional<QMVersion>& modifyVersion) {
    // Pieces of at least this much go out at once (unless the file ends first), so a writer of
    // small pieces does not cost a round trip each.
    constexpr std::int64_t smallestPiece = 256 << 10;
    std::int64_t sent = 0;
    return store(path, modifyVersion, [&](SMBClientSession& session, const std::string& remote) {
        session.write(remote, [&](char* buffer, std::size_t capacity) {
            contents.waitFor(sent + smallestPiece - 1);  // throws the writer's reason when it gave up
            const std::size_t n = contents.read(sent, buffer, capacity);
            sent += static_cast<std::int64_t>(n);
            return n;
        });
    });
}

QMPutResult SMBAdapter::store(const QMPath& path, const std::optional<QMVersion>& modifyVersion, const Transfer& send) {
    listings_.invalidate();
    auto session = begin({&path});
    const std::string text = path.description();
    try {
        removeLeftovers(*session);
        checkVersion(*session, path, modifyVersion);
        // Written beside the item and renamed over it: an interrupted send leaves the item whole.
        // The version is compared again just before the rename, for the item may have changed
        // while the bytes went.
        sendBesideThenReplace(
            path, [&](const QMPath& temporary) { send(*session, temporary.description()); },
            [&](const QMPath& temporary, const QMPath& target) {
                checkVersion(*session, target, modifyVersion);
                renameKeepingTarget(*session, temporary, target);
            },
            [&](const QMPath& temporary) {
                // A session closed meanwhile (another adapter gave it up) is replaced, so the
                // sibling of a long stream still goes when the server can be reached; when it
                // cannot, the next send on this share removes it.
                try {
                    (session->isClosed() ? poolSession() : session)->removeItem(temporary.description());
                } catch (...) {
                    LeftoverSiblings::shared().remember(serverText(), temporary.description());
                    throw;
                }
            },
            "SMB", serverText());
    } catch (const SMBClientError& e) {
        clientFailure(e, &path);  // missing: the folder it goes into
    }
    QMVersion version;
    try {
        version = smbVersion(session->readAttributes(text));
    } catch (const SMBClientError&) {
    }
    return QMPutResult{version};
}

void SMBAdapter::deleteItem(const QMPath& path, const std::optional<QMVersion>&) {
    listings_.invalidate();
    precheck({&path});
    if (path.isRoot()) throw SMBAdapterError::permissionDenied(path, "the share's root cannot be deleted");
    auto session = poolSession();
    try {
        session->removeItem(path.description());
    } catch (const SMBClientError& e) {
        clientFailure(e, &path);
    }
}

void SMBAdapter::move(const QMPath& from, const QMPath& to) {
    listings_.invalidate();
    precheck({&from, &to});
    if (from.isRoot() || to.isRoot())
        throw SMBAdapterError::permissionDenied(from.isRoot() ? from : to, "the share's root cannot be moved");
    if (from == to) return;
    auto session = poolSession();
    try {
        renameKeepingTarget(*session, from, to);
    } catch (const SMBClientError& e) {
        clientFailure(e, &from);
    }
}

void SMBAdapter::mkdir(const QMPath& path) {
    listings_.invalidate();
    auto session = begin({&path});
    try {
        session->createFolder(path.description());
    } catch (const SMBClientError& e) {
        clientFailure(e, &path);  // missing: the folder it goes into
    }
}

QMItemMetadata SMBAdapter::stat(const QMPath& path) {
    auto session = begin({&path});
    try {
        return smbItemMetadata(session->readAttributes(path.description()), path, path.name());
    } catch (const SMBClientError& e) {
        clientFailure(e, &path);
    }
}

std::optional<QMItemMetadata> SMBAdapter::setModificationTime(const QMPath& path, Date time) {
    listings_.invalidate();
    auto session = begin({&path});
    try {
        session->setTimes(path.description(), time);
        return smbItemMetadata(session->readAttributes(path.description()), path, path.name());
    } catch (const SMBClientError& e) {
        clientFailure(e, &path);
    }
}

std::vector<SMBAdapter::QMShare> SMBAdapter::enumerateShares() {
    auto session = begin({});
    std::vector<QMShare> shares;
    try {
        for (auto& [name, comment] : session->listShares()) {
            bool hidden = !name.empty() && name.back() == '$';
            shares.push_back(QMShare{name, comment, hidden});
        }
    } catch (const SMBClientError&) {
        return {};
    }
    return shares;
}

void SMBAdapter::drainConnectionPool() { SMBConnectionPool::shared().drainAll(); }

std::size_t SMBAdapter::pooledSessionCount() { return SMBConnectionPool::shared().size(); }

}  // namespace qm
