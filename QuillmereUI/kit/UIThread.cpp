/*
 * Hands work to other threads and back by way of queued calls on the application object, with a
 * QPointer checked just before the caller's code runs. The ordered queue and the event relay share
 * one pattern: whoever appends to a list under its mutex also learns there whether a consumer is
 * already due, and starts one only when none is. Thus a queue has at most one drain running, and a
 * relay at most one post waiting.
 */
#include "QuillmereUI/kit/UIThread.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace qm::ui {

void onGuiThread(QObject* receiver, std::function<void()> fn) {
    QPointer<QObject> guard(receiver);
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [guard, fn = std::move(fn)] {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

void OrderedQueue::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // The running drain will find this task, since it clears draining_ under the same mutex
        // and only on an empty deque. If B is submitted while A runs, B needs no second pool job.
        if (draining_) return;
        draining_ = true;
    }
    platform::TaskPool::shared().submit([self = shared_from_this()] { self->drain(); });
}

void OrderedQueue::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                draining_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task reports its own failure; the ones after it still run.
        }
    }
}

std::shared_ptr<OrderedQueue> OrderedQueue::named(const std::string& name) {
    static std::mutex mutex;
    static auto* queues = new std::map<std::string, std::shared_ptr<OrderedQueue>>;
    std::lock_guard lock(mutex);
    auto& q = (*queues)[name];
    if (!q) q = std::make_shared<OrderedQueue>();
    return q;
}

void relayToGuiThread(QObject* owner, AsyncStream<SyncQueue::SyncEvent> stream,
                      std::function<void(const SyncQueue::SyncEvent&)> handler) {
    QPointer<QObject> guard(owner);
    // The owner's end cancels the stream, which ends the reader below.
    QObject::connect(owner, &QObject::destroyed, [stream] { stream.cancel(); });
    // Events gather here while a delivery is pending, so a burst reaches the GUI thread as one post.
    struct Relay {
        std::function<void(const SyncQueue::SyncEvent&)> handler;
        std::mutex mutex;
        std::vector<SyncQueue::SyncEvent> pending;
    };
    auto relay = std::make_shared<Relay>();
    relay->handler = std::move(handler);
    std::thread([guard, stream, relay] {
        while (auto event = stream.next()) {
            bool posted;
            {
                std::lock_guard lock(relay->mutex);
                // Events still pending mean a post is queued that has not yet swapped them out. Of
                // three quick events, the first posts and the other two only append.
                posted = !relay->pending.empty();
                relay->pending.push_back(std::move(*event));
            }
            if (posted) continue;
            auto* app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [guard, relay] {
                    std::vector<SyncQueue::SyncEvent> batch;
                    {
                        std::lock_guard lock(relay->mutex);
                        batch.swap(relay->pending);
                    }
                    for (const auto& e : batch) {
                        // Checked before every event, because a handler may itself destroy the
                        // owner in the middle of a batch.
                        if (!guard) return;
                        relay->handler(e);
                    }
                },
                Qt::QueuedConnection);
        }
    }).detach();
}

}  // namespace qm::ui
