#include "QuillmereCore/SyncEventBroadcaster.hpp"

#include "Platform/TaskPool.hpp"

namespace qm {

SyncEventBroadcaster& SyncEventBroadcaster::shared() {
    // Never destroyed: termination tasks may still reach it while the process exits.
    static auto* instance = new std::shared_ptr<SyncEventBroadcaster>(make());
    return **instance;
}

std::shared_ptr<SyncEventBroadcaster> SyncEventBroadcaster::make() {
    return std::shared_ptr<SyncEventBroadcaster>(new SyncEventBroadcaster());
}

AsyncStream<SyncQueue::SyncEvent> SyncEventBroadcaster::subscribe() {
    UUID id = UUID::random();
    AsyncStream<SyncQueue::SyncEvent> stream;
    {
        std::lock_guard lock(mutex_);
        subscribers_[id] = stream.continuation();
    }
    // The handler may run on any thread, also inside yield(); it only starts the removal task.
    std::weak_ptr<SyncEventBroadcaster> weak = weak_from_this();
    stream.setOnTermination([weak, id] {
        platform::TaskPool::shared().submit([weak, id] {
            if (auto self = weak.lock()) self->unsubscribe(id);
        });
    });
    return stream;
}

void SyncEventBroadcaster::unsubscribe(const UUID& id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
}

void SyncEventBroadcaster::yield(const SyncQueue::SyncEvent& event) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, continuation] : subscribers_) continuation.yield(event);
}

std::size_t SyncEventBroadcaster::subscriberCountForTesting() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

}  // namespace qm
