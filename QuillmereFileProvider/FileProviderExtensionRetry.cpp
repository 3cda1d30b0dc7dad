/*
 * Passes a failed sync operation to the engine's retry queue, opening that queue on first use. One
 * mutex-guarded target, shared by the hand-over and the test hooks, holds the queue and engine
 * overrides and the open state.
 */
#include "QuillmereFileProvider/FileProviderExtensionDetail.hpp"

#include "QuillmereCore/SyncEngine.hpp"

#include <mutex>

namespace qm {

namespace {

struct RetryTarget {
    std::mutex mutex;
    SyncQueue* queue = nullptr;
    SyncEngine* engine = nullptr;
    bool queueOpened = false;
    int opens = 0;
};

RetryTarget& retryTarget() {
    static RetryTarget target;
    return target;
}

}  // namespace

void extension_detail::handOverForRetry(SyncQueue::SyncOpType type, const std::string& itemID, const QMPath& path,
                                        const std::optional<std::string>& mountUUID, std::exception_ptr error,
                                        TextObject payload) {
    auto& t = retryTarget();
    SyncQueue* queue;
    SyncEngine* engine;
    bool opened;
    {
        // Copied under the lock, so that opening and enqueueing run without holding it; a null
        // override selects the shared instance.
        std::lock_guard lock(t.mutex);
        queue = t.queue ? t.queue : &SyncQueue::shared();
        engine = t.engine ? t.engine : &SyncEngine::shared();
        opened = t.queueOpened;
    }
    if (!opened) {
        // A failed open leaves queueOpened false, so the next hand-over tries again, while this
        // one still goes on to enqueue.
        try {
            queue->open();
            std::lock_guard lock(t.mutex);
            t.queueOpened = true;
            ++t.opens;
        } catch (...) {
        }
    }
    // Replaces any "path" entry the caller put in the payload.
    payload["path"] = path.description();
    engine->enqueueForRetry(itemID, type, mountUUID.value_or(""), payload, error);
}

void FileProviderExtension::setRetryTargetForTesting(SyncQueue* queue, SyncEngine* engine) {
    auto& t = retryTarget();
    std::lock_guard lock(t.mutex);
    t.queue = queue;
    t.engine = engine;
    // Makes the next hand-over open the newly chosen queue.
    t.queueOpened = false;
    t.opens = 0;
}

int FileProviderExtension::retryQueueOpensForTesting() {
    auto& t = retryTarget();
    std::lock_guard lock(t.mutex);
    return t.opens;
}

}  // namespace qm
