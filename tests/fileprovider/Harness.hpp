#pragma once
// Plays the system for the extension: calls its requests with identifiers, base versions, changed
// fields and contents files as the system would, waits for the answer and checks that every
// completion handler is called exactly once. Each test gets a mount of its own (stored, with its
// domain), an adapter cache that builds a fault-injecting wrapper around the test's backend, and a
// sync queue and engine of its own for the hand-over of failed operations.

#include "Platform/TaskPool.hpp"
#include "QuillmereCore/FileProviderIdentityStore.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereFileProvider/FileProviderExtension.hpp"
#include "fileprovider/FakeAdapter.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <tuple>

namespace qm::test {

// Receives one completion; wait() returns its arguments after checking it came exactly once.
template <class... Args>
class Probe {
public:
    std::function<void(Args...)> handler() {
        auto s = state_;
        return [s](Args... a) {
            std::lock_guard lock(s->mutex);
            ++s->calls;
            s->values = std::make_tuple(std::move(a)...);
            s->cv.notify_all();
        };
    }
    std::tuple<Args...> wait() {
        {
            std::unique_lock lock(state_->mutex);
            state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->calls > 0; });
        }
        platform::TaskPool::transfers().waitIdle();
        platform::TaskPool::shared().waitIdle();
        std::lock_guard lock(state_->mutex);
        EXPECT_EQ(state_->calls, 1) << "the completion handler must be called exactly once";
        return state_->values;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int calls = 0;
        std::tuple<Args...> values;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct ItemAnswer {
    fp::ItemPtr item;
    std::exception_ptr error;
};
struct FetchAnswer {
    std::optional<std::filesystem::path> file;
    fp::ItemPtr item;
    std::exception_ptr error;
    bool abandoned = false;  // fetchInto: the growing file was given up
};
struct WriteAnswer {
    fp::ItemPtr item;
    fp::ItemFields pending = 0;
    bool shouldFetch = false;
    std::exception_ptr error;
};

std::optional<fp::ErrorCode> codeOf(const std::exception_ptr& e);
std::string describe(const std::exception_ptr& e);
Bytes bytesOf(const std::string& s);

class FileProviderHarness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The system's requests.
    ItemAnswer lookup(const fp::ItemIdentifier& id);
    FetchAnswer fetch(const fp::ItemIdentifier& id);
    // The same through fetchContentsInto: the growing file's path once finished (abandoned on failure).
    // With a limit, the growing file takes at most that many bytes, as the host's downloads do.
    FetchAnswer fetchInto(const fp::ItemIdentifier& id, std::optional<std::int64_t> limit = std::nullopt);
    WriteAnswer create(const fp::ItemTemplate& t, std::optional<std::filesystem::path> contents = std::nullopt);
    WriteAnswer modify(const fp::ItemTemplate& t, const fp::ItemVersion& base, fp::ItemFields changed,
                       std::optional<std::filesystem::path> contents = std::nullopt);
    std::exception_ptr remove(const fp::ItemIdentifier& id, const fp::ItemVersion& base,
                              fp::DeleteItemOptions options = 0);

    // The context the requests above carry.
    fp::Request request;

    // Templates the system would send.
    fp::ItemTemplate fileTemplate(const fp::ItemIdentifier& parent, const std::string& name);
    fp::ItemTemplate folderTemplate(const fp::ItemIdentifier& parent, const std::string& name);
    // The system's view of an existing remote item: identifier, parent, name.
    fp::ItemTemplate existing(const std::string& path);
    // The version the system last received for the remote item.
    fp::ItemVersion versionOf(const std::string& path);

    std::string id(const std::string& path);
    std::optional<std::string> storedPath(const fp::ItemIdentifier& id);
    std::filesystem::path localFile(const std::string& contents);
    // This mount's rows of the sync queue, oldest first.
    std::vector<SyncQueue::PendingOp> queuedRows();
    static TextObject payload(const SyncQueue::PendingOp& op);

    Mount mount;
    fp::Domain domain;
    std::string mountText;
    std::shared_ptr<FakeAdapter> remote;
    std::shared_ptr<FaultyAdapter> faulty;
    std::atomic<int> builds{0};
    std::unique_ptr<SyncQueue> queue;
    std::unique_ptr<SyncEngine> engine;
    std::unique_ptr<FileProviderExtension> ext;
    TempDir local;

private:
    int localFiles_ = 0;
};

}  // namespace qm::test
