/*
 * Brings calls and stream events to the GUI thread by queueing them on the application object; a
 * QPointer tells at delivery whether the receiver still exists. onGuiThread posts one call, while
 * relayToGuiThread runs a detached reader thread and delivers events in batches. Without an
 * application object, nothing is posted.
 */
#include "QuillmereUI/UIThread.hpp"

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
            // Checked on delivery and not when posting, because the receiver may be destroyed
            // while the call waits in the queue.
            if (guard) fn();
        },
        Qt::QueuedConnection);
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
                // An event posts a delivery only if it finds the list empty. Of three quick events
                // the first posts, the other two just join the list, and one delivery handles all
                // three.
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
                        // Swapping empties the list under the lock, so the next event posts again,
                        // and the handler runs without blocking the reader.
                        batch.swap(relay->pending);
                    }
                    for (const auto& e : batch) {
                        // Tested before each event, since the handler itself may destroy the
                        // owner.
                        if (!guard) return;
                        relay->handler(e);
                    }
                },
                Qt::QueuedConnection);
        }
    }).detach();
}

}  // namespace qm::ui
