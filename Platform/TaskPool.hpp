#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::platform {

// A small shared pool of worker threads for work that "starts a task and returns at once".
class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    static TaskPool& shared();
    // Whole downloads and uploads, which may take as long as the data needs: apart from the shared
    // pool, so they never take the threads that look-ups, listings and other short calls need.
    static TaskPool& transfers();

    void submit(std::function<void()> task);
    // Blocks until every task submitted so far has finished (tests).
    void waitIdle();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t active_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qm::platform
