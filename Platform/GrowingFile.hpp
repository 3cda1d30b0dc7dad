#pragma once
// A file that one side is still writing while another already reads it: an upload that starts while
// a program is still writing its file, or a program that reads a download while it arrives.
//
// The writer either writes the file itself and reports each new length (grew), or appends through
// this object (append); it ends with finish (the file is whole) or abandon (it will not be completed
// this way: a reader stops with the reason, and what it has read so far must not be used as the whole
// file). Readers wait for bytes that are not there yet. Every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace qm::platform {

// What a waiting reader throws when the writer gave up without saying why.
class GrowingFileAbandoned : public std::runtime_error {
public:
    GrowingFileAbandoned() : std::runtime_error("the file was not completed") {}
};

class GrowingFile {
public:
    explicit GrowingFile(std::filesystem::path path);
    ~GrowingFile();
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writer: bytes [0, length) are in the file (a smaller length than before is ignored).
    void grew(std::int64_t length);
    // Writer: appends to the file (created, or emptied, on the first append) and reports the growth.
    // Throws std::system_error when the local write fails (ENOSPC...).
    void append(const void* bytes, std::size_t count);
    // Writer: the file is whole at `length` (by default, what was reported so far).
    void finish(std::optional<std::int64_t> length = std::nullopt);
    // Writer: the file will not be completed; readers get `why` (GrowingFileAbandoned when null). From
    // then on the file takes no more bytes: a later append or grew throws (ECANCELED).
    void abandon(std::exception_ptr why = nullptr);
    // The most the file may hold. A write (or a finish) past it asks `beyond`, with the length it would
    // reach, for a larger limit (it gives 0 when there is none); when that does not cover it, the write
    // throws std::system_error (EIO) and the bytes are not taken.
    void limitTo(std::int64_t limit, std::function<std::int64_t(std::int64_t wanted)> beyond = {});
    // Writer's side file of `other` (the bytes that become `other`'s once whole, `extra` more of them):
    // it takes `other`'s limit plus `extra`, and no more bytes once `other` is abandoned. `other`
    // must outlive the writes.
    void follow(const GrowingFile& other, std::int64_t extra = 0);

    // Reader: waits until the file holds more than `offset` bytes, or its end is known, or the writer
    // gave up (throws its reason). Gives how many bytes from `offset` can be read now; 0 at the end.
    std::int64_t waitFor(std::int64_t offset);
    // Reader: as waitFor, but gives up after `patience` without a change: nothing then.
    std::optional<std::int64_t> waitFor(std::int64_t offset, std::chrono::milliseconds patience);
    // Reader: as waitFor, then reads up to `count` bytes at `offset`; 0 at the end. Throws
    // std::system_error when the local read fails.
    std::size_t read(std::int64_t offset, void* buffer, std::size_t count);
    // Reader: waits for the end and gives the final length (throws as waitFor).
    std::int64_t waitForEnd();

    std::int64_t length() const;                      // bytes there so far
    std::optional<std::int64_t> finalLength() const;  // known once finished
    bool abandoned() const;

private:
    // Throws unless the file may reach `length` (abandoned: ECANCELED; past its limit: EIO).
    void admit(std::int64_t length);
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t length_ = 0;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr why_;
    int writeFd_ = -1;
    int readFd_ = -1;
    std::optional<std::int64_t> limit_;
    std::function<std::int64_t(std::int64_t)> beyond_;
    const GrowingFile* follows_ = nullptr;
};

}  // namespace qm::platform
