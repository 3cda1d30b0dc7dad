#include "QuillmereUI/shell/NotificationManager.hpp"

#include "Platform/UserNotifications.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncEventBroadcaster.hpp"

#include <QCoreApplication>

#include <vector>

namespace qm::ui {

namespace {

std::string tr(const char* text) { return QCoreApplication::translate("NotificationManager", text).toStdString(); }

// A translated text with "%1" and "%2" replaced by the mount's and the file's names, whose bytes stay
// as they are.
std::string filled(const char* text, const std::string& name, const std::string& file) {
    const std::string pattern = tr(text);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == '1' || pattern[i + 1] == '2')) {
            out += pattern[++i] == '1' ? name : file;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

enum class RateLimit { none, success, failure };

struct OutcomeRule {
    const char* outcome;
    RateLimit limit;
    // Builds the content from the mount name and file name.
    NotificationManager::Content (*content)(const std::string& name, const std::string& file);
};

NotificationManager::Content errorContent(const std::string& name, const std::string& file) {
    return {tr("Quillmere \u2014 Sync Error"), filled("%1: Couldn't sync %2", name, file), true};
}
NotificationManager::Content conflictContent(const std::string& name, const std::string& file) {
    return {tr("Conflict Created"), filled("%1: Conflict in %2", name, file), true};
}
NotificationManager::Content successContent(const std::string& name, const std::string&) {
    return {"Quillmere", filled("%1: Sync complete", name, {}), false};
}

// Outcome texts as the sync engine emits them. The engine reports a failed operation as
// "retry_scheduled" (it will be tried again) or "queue_error" (it could not be recorded); those
// post the error notification, at most once per mount per cooldown so that an operation failing on
// every drain does not flood the desktop. "error" and "conflict" are posted every time.
// "deferred" and "queued_for_retry" are not failures the user can act on and post nothing.
const OutcomeRule kRules[] = {
    {"error", RateLimit::none, errorContent},
    {"conflict", RateLimit::none, conflictContent},
    {SyncEngine::kSuccess, RateLimit::success, successContent},
    {SyncEngine::kRetryScheduled, RateLimit::failure, errorContent},
    {SyncEngine::kQueueError, RateLimit::failure, errorContent},
};

const OutcomeRule* ruleFor(const std::string& outcome) {
    for (const auto& rule : kRules)
        if (outcome == rule.outcome) return &rule;
    return nullptr;
}

NotificationManager::Dependencies withDefaults(NotificationManager::Dependencies deps) {
    if (!deps.subscribe) deps.subscribe = [] { return SyncEventBroadcaster::shared().subscribe(); };
    if (!deps.mountName) {
        deps.mountName = [](const UUID& uuid) -> std::optional<std::string> {
            try {
                if (auto mount = MountStore::shared().fetchByUUID(uuid)) return mount->displayName;
            } catch (...) {
                // A store that is not open or cannot be read names the mount by its UUID.
            }
            return std::nullopt;
        };
    }
    if (!deps.clock.now) deps.clock = platform::Clock::system();
    return deps;
}

}  // namespace

// One consumer of the event stream on a thread of its own. Cancelling the stream ends it: the
// events still buffered are dropped and the thread returns.
struct NotificationManager::Listener {
    AsyncStream<SyncQueue::SyncEvent> stream;
    std::thread thread;
};

NotificationManager& NotificationManager::shared() {
    // Never destroyed: its listener runs until the process ends.
    static auto* manager = new NotificationManager();
    return *manager;
}

NotificationManager::NotificationManager() : NotificationManager(Dependencies{}) {}

NotificationManager::NotificationManager(Dependencies dependencies) : deps_(withDefaults(std::move(dependencies))) {}

NotificationManager::~NotificationManager() {
    stopListener();
    for (auto& t : retired_)
        if (t.joinable()) t.join();
}

void NotificationManager::requestPermission() {
    // The desktop has no permission prompt: a running notification service is the permission, and
    // it is read again for every event.
    (void)platform::UserNotifications::isServiceAvailable();
}

void NotificationManager::startListening() {
    auto listener = std::make_unique<Listener>();
    listener->stream = deps_.subscribe();
    listener->thread = std::thread([this, stream = listener->stream] {
        while (auto event = stream.next()) {
            handle(*event);
            {
                std::lock_guard lock(mutex_);
                ++handled_;
            }
            handledChanged_.notify_all();
        }
    });
    std::lock_guard lock(listenerMutex_);
    stopListenerLocked();
    listener_ = std::move(listener);
}

void NotificationManager::stopListener() {
    std::lock_guard lock(listenerMutex_);
    stopListenerLocked();
}

void NotificationManager::stopListenerLocked() {
    if (!listener_) return;
    listener_->stream.cancel();
    // The old thread may still be finishing one event; it is joined when the manager goes.
    retired_.push_back(std::move(listener_->thread));
    listener_.reset();
}

bool NotificationManager::waitUntilHandled(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return handledChanged_.wait_for(lock, timeout, [&] { return handled_ >= count; });
}

std::string NotificationManager::fileName(const std::string& itemID) {
    std::string last;
    std::size_t start = 0;
    while (start <= itemID.size()) {
        std::size_t slash = itemID.find('/', start);
        std::size_t end = slash == std::string::npos ? itemID.size() : slash;
        if (end > start) last = itemID.substr(start, end - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return last.empty() ? "file" : last;
}

std::optional<NotificationManager::Content> NotificationManager::contentFor(const std::string& outcome,
                                                                            const std::string& mountName,
                                                                            const std::string& file) {
    const auto* rule = ruleFor(outcome);
    if (!rule) return std::nullopt;
    return rule->content(mountName, file);
}

bool NotificationManager::passesRateLimit(std::map<std::string, Date>& last, const std::string& mountUUID, Date now,
                                          bool record) {
    std::lock_guard lock(mutex_);
    auto it = last.find(mountUUID);
    if (it != last.end() && now < platform::addingSeconds(it->second, kCooldownSeconds)) return false;
    if (record) last[mountUUID] = now;
    return true;
}

void NotificationManager::handle(const SyncQueue::SyncEvent& event) {
    const auto* rule = ruleFor(event.outcome);
    if (!rule) return;
    auto* window = rule->limit == RateLimit::success   ? &lastSyncNotification_
                   : rule->limit == RateLimit::failure ? &lastErrorNotification_
                                                       : nullptr;
    const Date now = deps_.clock.now();
    // An event inside its mount's quiet interval is dropped before any bus traffic: a burst of
    // completed operations costs nothing.
    if (window && !passesRateLimit(*window, event.mountUUID, now, false)) return;
    if (!platform::UserNotifications::isServiceAvailable()) return;

    std::string name = event.mountUUID;
    if (auto uuid = UUID::parse(event.mountUUID))
        if (auto found = deps_.mountName(*uuid)) name = *found;
    Content content = rule->content(name, fileName(event.itemID));

    if (window) passesRateLimit(*window, event.mountUUID, now, true);

    platform::UserNotifications::add(
        {UUID::random().uuidString(), content.title, content.body, content.withSound});
}

}  // namespace qm::ui
