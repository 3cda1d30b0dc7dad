#pragma once
// Streamed uploads of the FUSE host: an upload that follows a working copy while one program writes
// it from its start, in order. It begins once `afterBytes` are written and is finished by the next
// send of the file; anything out of order abandons it, and the file is then sent whole as any other.
// At most `maxRunning` run at once; the files written beside them are sent whole when closed.
//
// What the locks guard, in the order they may be taken:
//   the host's table lock (FuseNodeTable.hpp): which pending write holds which stream
//     (Pending::stream); a stream is offered, taken and abandoned under it, and what its request is
//     made for is set under it before the request starts;
//   a stream's own lock (Stream::mu): what was written, the request's file and its thread;
//   its answer's lock (Answer::mu): the answer, shared with the request's completion handler;
//   the lock of the retired streams, taken with no other held.

#include "Platform/FileProvider/FileProvider.hpp"
#include "Platform/GrowingFile.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::fp::fusehost {

class FuseStreamedUploads {
public:
    // The answer to a streamed upload, shared with its completion handler.
    struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        bool answered = false;
        bool gaveUp = false;  // the host no longer waits: a late answer is dropped
        ItemPtr item;
        std::exception_ptr error;
    };

    struct Stream {
        std::mutex mu;
        std::int64_t next = 0;  // the bytes written so far, in order: where the next write must begin
        std::shared_ptr<platform::GrowingFile> file;  // set once started
        std::shared_ptr<Answer> answer = std::make_shared<Answer>();
        std::thread thread;  // makes the request, which may wait while the file grows
        std::shared_ptr<std::atomic<bool>> requestRunning = std::make_shared<std::atomic<bool>>(false);
        // What the request was made for (set under the host's table lock): a send of anything else
        // cannot use it.
        bool create = false;
        ItemIdentifier id;
        ItemIdentifier parent;
        std::string name;
        ItemVersion base;
    };

    FuseStreamedUploads(std::shared_ptr<ReplicatedExtension> ext, std::int64_t afterBytes, int maxRunning);

    // What a write reached the stream as.
    enum class Wrote {
        followed,    // in order: the upload (if begun) follows it
        begins,      // in order, and enough is written now: the upload is to begin
        outOfOrder,  // the upload cannot follow: it is to be abandoned
    };
    // A write of `count` bytes at `offset` reached the working copy.
    Wrote wrote(Stream& st, std::int64_t offset, std::size_t count);
    // Whether the working copy, cut or extended to `size`, still ends where the writes in order do.
    bool endsAt(Stream& st, std::int64_t size);

    // One more upload may run now; false (and nothing counted) at the limit.
    bool reserve();
    // Begins the upload of `data` as `tmpl` (counted by reserve()), made with `request`. A stream
    // abandoned meanwhile, or begun already, is left as it is and its count given back.
    void begin(Stream& st, const ItemTemplate& tmpl, const std::filesystem::path& data, const Request& request);

    // Whether the stream can serve a send of `tmpl` (of `size` bytes) of the write (`create`, `id`,
    // `base`); never with other writers or a modification time a program set.
    bool fits(Stream& st, const ItemTemplate& tmpl, std::int64_t size, bool otherWriters, bool create,
              const ItemIdentifier& id, const ItemVersion& base);
    // Ends the stream's file at `size` and waits for the server's answer at most `deadline`: the item,
    // or null when the upload failed (the file is to be sent whole; `name` is logged); ETIMEDOUT past
    // the deadline.
    ItemPtr finish(const std::shared_ptr<Stream>& st, const std::string& name, std::int64_t size,
                   std::chrono::milliseconds deadline);
    // Its answer is dropped and its file given up; its thread is joined later.
    void abandon(const std::shared_ptr<Stream>& st);

    // Joins the request threads that have returned (all: every one, waiting for them).
    void joinRetired(bool all);

private:
    // A stream's request thread goes to be joined once it has returned.
    void retire(const std::shared_ptr<Stream>& st);

    const std::shared_ptr<ReplicatedExtension> ext_;
    const std::int64_t afterBytes_;
    const int maxRunning_;
    // Uploads following their writes under way now, shared with their threads.
    const std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);

    std::mutex retiredMu_;
    std::vector<std::shared_ptr<Stream>> retired_;  // under retiredMu_
};

}  // namespace qm::fp::fusehost
