#pragma once
#include "Platform/AsyncStream.hpp"
#include "Platform/UUID.hpp"
#include "QuillmereCore/SyncQueue.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace qm {

// The in-process fan-out of sync events: every event yielded reaches every stream subscribed before
// it, in yield order, with unbounded buffering. Nothing is stored and nothing crosses processes.
// A subscriber leaves by cancelling its stream or dropping every copy of it; a task then removes its
// registration.
class SyncEventBroadcaster : public std::enable_shared_from_this<SyncEventBroadcaster> {
public:
    static SyncEventBroadcaster& shared();
    // A broadcaster of its own with no subscribers.
    static std::shared_ptr<SyncEventBroadcaster> make();

    AsyncStream<SyncQueue::SyncEvent> subscribe();
    void yield(const SyncQueue::SyncEvent& event);

    std::size_t subscriberCountForTesting() const;

private:
    SyncEventBroadcaster() = default;
    void unsubscribe(const UUID& id);

    mutable std::mutex mutex_;
    std::map<UUID, AsyncStream<SyncQueue::SyncEvent>::Continuation> subscribers_;
};

}  // namespace qm
