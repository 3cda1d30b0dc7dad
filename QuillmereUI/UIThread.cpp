#include "QuillmereUI/UIThread.hpp"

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

void relayToGuiThread(QObject* owner, AsyncStream<SyncQueue::SyncEvent> stream,
                      std::function<void(const SyncQueue::SyncEvent&)> handler) {
    QPointer<QObject> guard(owner);
    // The owner's end cancels the stream, which ends the reader below.
    QObject::connect(owner, &QObject::destroyed, [stream] { stream.cancel(); });
    auto shared = std::make_shared<std::function<void(const SyncQueue::SyncEvent&)>>(std::move(handler));
    std::thread([guard, stream, shared] {
        while (auto event = stream.next()) {
            auto* app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [guard, shared, e = *event] {
                    if (guard) (*shared)(e);
                },
                Qt::QueuedConnection);
        }
    }).detach();
}

}  // namespace qm::ui
