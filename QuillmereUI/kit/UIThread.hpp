#pragma once
// Keeping the GUI thread free: blocking core calls run on the shared task pool and their results come
// back to the GUI thread, to a receiver that may have gone meanwhile (then nobody hears of them).

#include "Platform/AsyncStream.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereCore/SyncQueue.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace qm::ui {

// Runs fn on the GUI thread (queued, in posting order) unless receiver is gone by then.
// Safe to call from any thread; the receiver must outlive the call itself.
void onGuiThread(QObject* receiver, std::function<void()> fn);

// Tasks that must land in the order they were asked for (writes of one setting, one mount's rules):
// each runs on the task pool only after the one queued before it has ended.
class OrderedQueue : public std::enable_shared_from_this<OrderedQueue> {
public:
    void submit(std::function<void()> task);
    // The queue of a name, the same for every caller in this process ("sync-rules.<mount UUID>").
    static std::shared_ptr<OrderedQueue> named(const std::string& name);

private:
    void drain();
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool draining_ = false;
};

namespace detail {
// The task that runs `work` and brings its outcome to the GUI thread (see runInBackground).
template <class Work, class Done>
std::function<void()> deliveringTask(QObject* receiver, Work work, Done done,
                                     std::function<void(std::exception_ptr)> failed) {
    using R = std::invoke_result_t<Work>;
    QPointer<QObject> guard(receiver);
    return [guard, work = std::move(work), done = std::move(done), failed = std::move(failed)]() mutable {
        std::exception_ptr error;
        std::shared_ptr<std::conditional_t<std::is_void_v<R>, int, R>> result;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                result = std::make_shared<int>(0);
            } else {
                result = std::make_shared<R>(work());
            }
        } catch (...) {
            error = std::current_exception();
        }
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [guard, done = std::move(done), failed = std::move(failed), error, result]() mutable {
                if (!guard) return;
                if (error) {
                    if (failed) failed(error);
                } else if constexpr (std::is_void_v<R>) {
                    done();
                } else {
                    done(std::move(*result));
                }
            },
            Qt::QueuedConnection);
    };
}
}  // namespace detail

// Runs `work` on the task pool; then, on the GUI thread and only while `receiver` lives, `done` with
// its result, or `failed` with what it threw (no `failed`: the error is dropped).
template <class Work, class Done>
void runInBackground(QObject* receiver, Work work, Done done,
                     std::function<void(std::exception_ptr)> failed = {}) {
    platform::TaskPool::shared().submit(
        detail::deliveringTask(receiver, std::move(work), std::move(done), std::move(failed)));
}

// The same, after everything queued on `queue` before it.
template <class Work, class Done>
void runInOrder(OrderedQueue& queue, QObject* receiver, Work work, Done done,
                std::function<void(std::exception_ptr)> failed = {}) {
    queue.submit(detail::deliveringTask(receiver, std::move(work), std::move(done), std::move(failed)));
}

// Brings the events of a stream (the sync-event broadcaster's) to the GUI thread: `handler` runs there
// for each event, in order, while `owner` lives; a burst arrives in one post. The stream is consumed
// on a thread of its own and cancelled when the owner goes.
void relayToGuiThread(QObject* owner, AsyncStream<SyncQueue::SyncEvent> stream,
                      std::function<void(const SyncQueue::SyncEvent&)> handler);

}  // namespace qm::ui
