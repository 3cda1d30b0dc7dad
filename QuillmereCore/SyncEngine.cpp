#include "QuillmereCore/SyncEngine.hpp"

#include "Platform/ErrorText.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr int kReconnectTries = 10;
constexpr double kMaxReconnectDelay = 60;

std::string mountUUIDOf(const SyncQueue::PendingOp& op) {
    auto payload = decodeTextObject(op.payloadJSON);
    if (!payload) return {};
    auto it = payload->find("mountUUID");
    return it == payload->end() ? std::string() : it->second;
}

SyncEngine::OperationQueueState makeQueue(const char* kind, const std::string& mountUUID, int width) {
    return {std::string("com.quillmere.sync.") + kind + "." + mountUUID, width, false};
}

}  // namespace

SyncEngine::OpOutcome SyncEngine::OpOutcome::success(std::int64_t bytes) { return {Case::success, bytes, nullptr}; }
SyncEngine::OpOutcome SyncEngine::OpOutcome::failure(std::exception_ptr error) {
    return {Case::failure, 0, std::move(error)};
}
SyncEngine::OpOutcome SyncEngine::OpOutcome::deferred() { return {Case::deferred, 0, nullptr}; }

SyncEngine::SyncEngine(std::shared_ptr<SyncEventBroadcaster> broadcaster, Options options)
    : broadcaster_(std::move(broadcaster)), options_(std::move(options)) {}
SyncEngine::~SyncEngine() = default;

SyncEngine& SyncEngine::shared() {
    static SyncEngine* engine = new SyncEngine(SyncEventBroadcaster::shared().shared_from_this(), Options{});
    return *engine;
}

std::unique_ptr<SyncEngine> SyncEngine::makeForTesting() { return makeForTesting(Options{}); }

std::unique_ptr<SyncEngine> SyncEngine::makeForTesting(Options options) {
    return std::unique_ptr<SyncEngine>(new SyncEngine(SyncEventBroadcaster::make(), std::move(options)));
}

SyncQueue& SyncEngine::retryQueue() const { return options_.retryQueue ? *options_.retryQueue : SyncQueue::shared(); }

std::string SyncEngine::errorDescription(std::exception_ptr error) { return platform::errorDescription(error); }

void SyncEngine::registerOpExecutor(OpExecutor executor) {
    std::lock_guard lock(mutex_);
    opExecutor_ = std::move(executor);
}

// ---- mount queues, pause and reconnect

SyncEngine::MountQueues& SyncEngine::ensureQueues(const std::string& mountUUID) {
    auto it = queues_.find(mountUUID);
    if (it != queues_.end()) return it->second;
    MountQueues q{makeQueue("upload", mountUUID, 4), makeQueue("download", mountUUID, 4),
                  makeQueue("enumeration", mountUUID, 2)};
    return queues_.emplace(mountUUID, std::move(q)).first->second;
}

void SyncEngine::setSuspended(const std::string& mountUUID, bool suspended) {
    std::lock_guard lock(mutex_);
    auto& q = ensureQueues(mountUUID);
    for (auto* queue : {&q.upload, &q.download, &q.enumeration}) queue->isSuspended = suspended;
}

void SyncEngine::pauseMount(const std::string& mountUUID) { setSuspended(mountUUID, true); }
void SyncEngine::resumeMount(const std::string& mountUUID) { setSuspended(mountUUID, false); }

bool SyncEngine::isPaused(const std::string& mountUUID) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(mountUUID);
    return it != queues_.end() && it->second.upload.isSuspended;
}

bool SyncEngine::anyPaused() const {
    std::lock_guard lock(mutex_);
    return std::any_of(queues_.begin(), queues_.end(), [](const auto& e) { return e.second.upload.isSuspended; });
}

std::optional<SyncEngine::MountQueues> SyncEngine::mountQueuesForTesting(const std::string& mountUUID) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(mountUUID);
    if (it == queues_.end()) return std::nullopt;
    return it->second;
}

double SyncEngine::reconnectDelay(int attempt) const {
    return std::min(kMaxReconnectDelay, std::pow(2.0, static_cast<double>(attempt)));
}

void SyncEngine::reconnect(const std::string& /*mountUUID*/, const std::function<void()>& perform,
                           const std::function<void(std::exception_ptr)>& onPermanentError,
                           const platform::CancellationToken& cancellation) {
    for (int attempt = 0;; ++attempt) {
        try {
            perform();
            return;
        } catch (...) {
            if (attempt == kReconnectTries - 1) {
                if (onPermanentError) onPermanentError(std::current_exception());
                return;
            }
        }
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(reconnectDelay(attempt)));
        if (!options_.clock.sleep(wait, cancellation)) return;
    }
}

// ---- outcomes and retry

void SyncEngine::recordOutcome(const std::string& mountUUID, const std::string& itemID, const std::string& opType,
                               const std::string& outcome, std::int64_t bytesTransferred) {
    broadcaster_->yield(
        SyncQueue::SyncEvent(mountUUID, itemID, opType, outcome, bytesTransferred, options_.clock.now()));
}

void SyncEngine::recordOutcome(const SyncQueue::PendingOp& op, const std::string& outcome,
                               std::int64_t bytesTransferred) {
    recordOutcome(mountUUIDOf(op), op.itemID, op.opType, outcome, bytesTransferred);
}

void SyncEngine::enqueueForRetry(const std::string& itemID, SyncQueue::SyncOpType opType,
                                 const std::string& mountUUID, const TextObject& payload, std::exception_ptr error) {
    TextObject stored = payload;
    stored["mountUUID"] = mountUUID;
    stored["lastError"] = errorDescription(error);
    SyncQueue& queue = retryQueue();
    bool done = false;
    try {
        queue.enqueue(itemID, opType, stored);
        done = true;
    } catch (const SyncQueueError&) {
        // A process that never opened the queue (the extension) opens it here.
        try {
            queue.open();
            queue.enqueue(itemID, opType, stored);
            done = true;
        } catch (...) {
        }
    } catch (...) {
    }
    recordOutcome(mountUUID, itemID, rawValue(opType), done ? kQueuedForRetry : kQueueError, 0);
}

// ---- background drain

void SyncEngine::drainOnce(Date deadline, SyncQueue& queue) {
    OpExecutor executor;
    {
        std::lock_guard lock(mutex_);
        if (!opExecutor_) return;
        executor = opExecutor_;
    }
    // With a mount paused its operations are skipped, so read past them to keep the others moving.
    bool somePaused = anyPaused();
    std::vector<SyncQueue::PendingOp> due;
    try {
        due = queue.dueOps(somePaused ? -1 : kDrainLimit);
    } catch (...) {
        return;
    }
    int executed = 0;
    for (const auto& op : due) {
        if (executed >= kDrainLimit || options_.clock.now() >= deadline) return;
        if (!op.id) continue;
        if (somePaused && isPaused(mountUUIDOf(op))) continue;
        ++executed;
        OpOutcome outcome;
        try {
            outcome = executor(op);
        } catch (...) {
            outcome = OpOutcome::failure(std::current_exception());
        }
        std::string event;
        std::int64_t bytes = 0;
        try {
            switch (outcome.kind) {
                case OpOutcome::Case::success:
                    queue.markSucceeded(*op.id);
                    event = kSuccess;
                    bytes = outcome.bytesTransferred;
                    break;
                case OpOutcome::Case::failure:
                    queue.markFailed(*op.id, errorDescription(outcome.error));
                    event = kRetryScheduled;
                    break;
                case OpOutcome::Case::deferred:
                    queue.deferOp(*op.id);
                    event = kDeferred;
                    break;
            }
        } catch (...) {
            event = kQueueError;
            bytes = 0;
        }
        recordOutcome(op, event, bytes);
    }
}

std::unique_ptr<platform::BackgroundActivityScheduler> SyncEngine::scheduleBackgroundRefresh(SyncQueue& queue) {
    using Scheduler = platform::BackgroundActivityScheduler;
    auto scheduler = std::make_unique<Scheduler>(kRefreshActivityIdentifier, options_.clock);
    scheduler->setRepeats(true);
    scheduler->setInterval(60s);
    // Each run works on the activity's own thread, so runs never overlap and the scheduler's
    // destruction waits for a run in progress.
    scheduler->schedule([this, &queue](const Scheduler::CompletionHandler& completion) {
        drainOnce(options_.clock.now() + 30s, queue);
        completion(Scheduler::Result::deferred);
    });
    return scheduler;
}

void SyncEngine::registerBackgroundRefresh() {
    static std::mutex mutex;
    static auto* activities = new std::vector<std::unique_ptr<platform::BackgroundActivityScheduler>>();
    auto activity = scheduleBackgroundRefresh(SyncQueue::shared());
    std::lock_guard lock(mutex);
    activities->push_back(std::move(activity));
}

}  // namespace qm
