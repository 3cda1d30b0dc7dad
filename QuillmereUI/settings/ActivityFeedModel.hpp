#pragma once
// A mount's activity as data: the sync events taken in while the feed is shown (at most 200) and the
// mount's latest audit-log entries, with the texts and symbols their rows show.

#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/SyncQueue.hpp"

#include <QString>

#include <deque>
#include <string>
#include <vector>

namespace qm::ui {

// The feed's lists and rules, without widgets.
class ActivityFeedModel {
public:
    static constexpr std::size_t kLimit = 200;
    enum class Content { loading, empty, list };

    explicit ActivityFeedModel(std::string mountUUID) : mountUUID_(std::move(mountUUID)) {}

    // Keeps an event of this mount (exact comparison), dropping the oldest beyond the limit.
    bool intake(const SyncQueue::SyncEvent& event);
    void historyLoaded(std::vector<AuditLog::AuditEvent> events);
    void historyFailed() { isLoadingHistory_ = false; }

    Content content() const;
    const std::string& mountUUID() const { return mountUUID_; }
    const std::deque<SyncQueue::SyncEvent>& liveEvents() const { return liveEvents_; }  // oldest first
    const std::vector<AuditLog::AuditEvent>& events() const { return events_; }
    bool isLoadingHistory() const { return isLoadingHistory_; }

    // The last non-empty piece of the identifier split at "/", else the identifier itself.
    static QString itemName(const std::string& itemID);
    // The symbol of an operation type (exact comparison).
    static const char* opIcon(const std::string& opType);
    // "upload · 5 kB": the type and the byte count in decimal units.
    static QString liveDetail(const SyncQueue::SyncEvent& event);

private:
    std::string mountUUID_;
    std::vector<AuditLog::AuditEvent> events_;
    std::deque<SyncQueue::SyncEvent> liveEvents_;
    bool isLoadingHistory_ = true;
};

}  // namespace qm::ui
