#pragma once
#include "Platform/BackgroundActivity.hpp"
#include "Platform/Clock.hpp"
#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereCore/SyncQueue.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// The retry path between the two programs. In the extension a failed remote operation goes to
// enqueueForRetry(), which stores it in the sync queue; in the application a repeating background
// activity drains the due operations through the registered executor and files each outcome in the
// queue. Every outcome is published as a SyncEvent on the engine's broadcaster. The engine never
// reaches a storage adapter itself. It also keeps each mount's pause state (a paused mount's queued
// operations wait until it is resumed) and offers a reconnect loop with a capped back-off.
class SyncEngine {
public:
    // The result of executing one queued operation.
    struct OpOutcome {
        enum class Case { success, failure, deferred };
        Case kind = Case::deferred;
        std::int64_t bytesTransferred = 0;  // success
        std::exception_ptr error;           // failure

        static OpOutcome success(std::int64_t bytesTransferred);
        static OpOutcome failure(std::exception_ptr error);
        static OpOutcome deferred();
    };

    // Performs one queued operation; called outside the engine's lock, from any thread. It reports
    // failures in its result; anything it throws counts as a failure.
    using OpExecutor = std::function<OpOutcome(const SyncQueue::PendingOp&)>;

    // Outcome texts of the events.
    static constexpr const char* kQueuedForRetry = "queued_for_retry";
    static constexpr const char* kQueueError = "queue_error";
    static constexpr const char* kSuccess = "success";
    static constexpr const char* kRetryScheduled = "retry_scheduled";
    static constexpr const char* kDeferred = "deferred";

    static constexpr const char* kRefreshActivityIdentifier = "com.quillmere.refresh";
    static constexpr int kDrainLimit = 50;

    // One of a mount's operation queues, as pause and resume leave it.
    struct OperationQueueState {
        std::string name;
        int maxConcurrentOperationCount = 0;
        bool isSuspended = false;
    };
    struct MountQueues {
        OperationQueueState upload;
        OperationQueueState download;
        OperationQueueState enumeration;
    };

    struct Options {
        platform::Clock clock = platform::Clock::system();
        // The queue enqueueForRetry() writes to (and opens on demand); SyncQueue::shared() when null.
        SyncQueue* retryQueue = nullptr;
    };

    static SyncEngine& shared();
    // A separate engine with a broadcaster of its own, no mount queues and no executor.
    static std::unique_ptr<SyncEngine> makeForTesting();
    static std::unique_ptr<SyncEngine> makeForTesting(Options options);

    const std::shared_ptr<SyncEventBroadcaster>& broadcaster() const { return broadcaster_; }

    // Replaces any earlier executor.
    void registerOpExecutor(OpExecutor executor);

    // Suspend or release the mount's upload, download and enumeration queues (created on first use,
    // keyed by the exact text). While paused, the drain leaves the mount's operations in the queue.
    void pauseMount(const std::string& mountUUID);
    void resumeMount(const std::string& mountUUID);
    // Whether the mount's queues are suspended now (a mount never paused is not).
    bool isPaused(const std::string& mountUUID) const;
    // min(60, 2^attempt) seconds.
    double reconnectDelay(int attempt) const;
    // Calls `perform` until it returns normally, at most ten times, waiting reconnectDelay(k) after
    // the k-th failure. After the tenth failure `onPermanentError` (if given) receives its error.
    // Cancelling `cancellation` during a wait ends the loop without that call.
    void reconnect(const std::string& mountUUID, const std::function<void()>& perform,
                   const std::function<void(std::exception_ptr)>& onPermanentError = {},
                   const platform::CancellationToken& cancellation = {});

    void recordOutcome(const std::string& mountUUID, const std::string& itemID, const std::string& opType,
                       const std::string& outcome, std::int64_t bytesTransferred);
    // The mount UUID comes from the payload's "mountUUID" (empty when unreadable).
    void recordOutcome(const SyncQueue::PendingOp& op, const std::string& outcome, std::int64_t bytesTransferred);

    // Stores a failed operation for retry: the payload gets "mountUUID" and "lastError" (the error's
    // description) over the caller's values. Opens the queue once when it is not open. Never throws;
    // publishes "queued_for_retry", or "queue_error" when the operation could not be stored.
    void enqueueForRetry(const std::string& itemID, SyncQueue::SyncOpType opType, const std::string& mountUUID,
                         const TextObject& payload, std::exception_ptr error);

    // Schedules the repeating activity "com.quillmere.refresh": every 60 seconds, never overlapping,
    // drains SyncQueue::shared() with a deadline 30 seconds ahead. The activity lives until the
    // process ends.
    void registerBackgroundRefresh();
    // The same activity over the given queue, owned by the caller.
    std::unique_ptr<platform::BackgroundActivityScheduler> scheduleBackgroundRefresh(SyncQueue& queue);

    // Executes up to 50 due operations, earliest due first, until `deadline` (tested before each).
    // Does nothing without an executor; a failure to read the queue ends the run silently.
    void drainOnce(Date deadline, SyncQueue& queue);

    std::optional<MountQueues> mountQueuesForTesting(const std::string& mountUUID) const;

    // The text form of an error: what() of a std::exception, else a fixed text.
    static std::string errorDescription(std::exception_ptr error);

    ~SyncEngine();

private:
    SyncEngine(std::shared_ptr<SyncEventBroadcaster> broadcaster, Options options);
    MountQueues& ensureQueues(const std::string& mountUUID);
    void setSuspended(const std::string& mountUUID, bool suspended);
    bool anyPaused() const;
    SyncQueue& retryQueue() const;

    std::shared_ptr<SyncEventBroadcaster> broadcaster_;
    Options options_;
    mutable std::mutex mutex_;
    std::map<std::string, MountQueues> queues_;
    OpExecutor opExecutor_;
};

}  // namespace qm
