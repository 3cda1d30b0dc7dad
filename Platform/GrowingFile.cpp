/*
 * Lets readers follow a file up to the length its writer has reported. The writer's grew, append
 * and finish pass through admit, which refuses growth past the limit or after an abandon; a new
 * length is then published under mutex_ and changed_ wakes the readers. Readers sleep in waitFor
 * or waitForEnd and read through a descriptor of their own. Once set, abandoned_ is never cleared,
 * and it outranks both length and end for a waiting reader.
 */
#include "Platform/GrowingFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace qm::platform {

namespace {
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

GrowingFile::GrowingFile(std::filesystem::path path) : path_(std::move(path)) {}

GrowingFile::~GrowingFile() {
    if (writeFd_ >= 0) ::close(writeFd_);
    if (readFd_ >= 0) ::close(readFd_);
}

void GrowingFile::limitTo(std::int64_t limit, std::function<std::int64_t(std::int64_t)> beyond) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    beyond_ = std::move(beyond);
}

void GrowingFile::follow(const GrowingFile& other, std::int64_t extra) {
    std::optional<std::int64_t> limit;
    std::function<std::int64_t(std::int64_t)> beyond;
    {
        std::lock_guard lock(other.mutex_);
        limit = other.limit_;
        beyond = other.beyond_;
    }
    std::lock_guard lock(mutex_);
    follows_ = &other;
    if (!limit) return;
    limit_ = *limit + extra;
    // Lengths are translated both ways. With a limit of 1000 in the other file and extra 16, this
    // file may hold 1016; a write reaching 1050 asks the other's beyond for 1034, and an answer of
    // 1100 becomes 1116 here. An answer of 0 stays 0, so that extra alone never looks like a
    // raised limit.
    beyond_ = [beyond = std::move(beyond), extra](std::int64_t wanted) -> std::int64_t {
        const std::int64_t raised = beyond ? beyond(wanted - extra) : 0;
        return raised > 0 ? raised + extra : 0;
    };
}

void GrowingFile::admit(std::int64_t length) {
    std::function<std::int64_t(std::int64_t)> beyond;
    const GrowingFile* follows = nullptr;
    {
        std::lock_guard lock(mutex_);
        follows = follows_;
    }
    // Asked with this file's lock released, since abandon takes mutex_ itself; it also means the
    // two files' locks are never held together here.
    if (follows && follows->abandoned()) abandon();
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) {
            // Only the writer appends, so nobody writes through the descriptor meanwhile.
            if (writeFd_ >= 0) {
                ::close(writeFd_);
                writeFd_ = -1;
            }
            throw std::system_error(ECANCELED, std::generic_category(), "the reader gave up " + path_.string());
        }
        if (!limit_ || length <= *limit_) return;
        beyond = beyond_;
    }
    std::int64_t raised = 0;
    try {
        // Called without the lock, so beyond may take its time or use this object. If it throws,
        // that counts as no larger limit.
        if (beyond) raised = beyond(length);
    } catch (...) {
        raised = 0;
    }
    std::lock_guard lock(mutex_);
    // The limit only goes up here, even when the answer falls short: at limit 100, a write
    // reaching 150 that is granted 120 leaves the limit at 120 and still throws.
    if (raised > *limit_) limit_ = raised;
    if (length > *limit_) {
        throw std::system_error(EIO, std::generic_category(),
                                "more than the " + std::to_string(*limit_) + " bytes the file holds was sent");
    }
}

void GrowingFile::grew(std::int64_t length) {
    admit(length);
    {
        std::lock_guard lock(mutex_);
        if (length <= length_) return;
        length_ = length;
    }
    changed_.notify_all();
}

void GrowingFile::append(const void* bytes, std::size_t count) {
    admit(length() + static_cast<std::int64_t>(count));
    std::int64_t at = 0;
    {
        std::lock_guard lock(mutex_);
        if (writeFd_ < 0) {
            writeFd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (writeFd_ < 0) throwErrno("Cannot write " + path_.string());
        }
        at = length_;
    }
    // Only the writer appends, so the bytes past `at` are its own until it reports them.
    const auto* p = static_cast<const char*>(bytes);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(writeFd_, p + done, count - done, at + static_cast<std::int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot write " + path_.string());
        }
        done += static_cast<std::size_t>(n);
    }
    // Reported only once all bytes are written, so readers never see part of an append. After a
    // failed write length_ is unchanged, and the next append starts at the same place.
    grew(at + static_cast<std::int64_t>(count));
}

void GrowingFile::finish(std::optional<std::int64_t> length) {
    if (length && !abandoned()) admit(*length);
    {
        std::lock_guard lock(mutex_);
        if (writeFd_ >= 0) {
            ::close(writeFd_);
            writeFd_ = -1;
        }
        // Unlike grew, this may also lower the length; a reader waiting at or past the new end
        // then gets 0.
        if (length) length_ = *length;
        finished_ = true;
    }
    changed_.notify_all();
}

void GrowingFile::abandon(std::exception_ptr why) {
    {
        std::lock_guard lock(mutex_);
        // A finished file stays finished: a late abandon cannot take the end away from readers.
        if (finished_) return;
        abandoned_ = true;
        why_ = why ? why : std::make_exception_ptr(GrowingFileAbandoned());
    }
    changed_.notify_all();
}

std::int64_t GrowingFile::waitFor(std::int64_t offset) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || length_ > offset || finished_; });
    if (abandoned_) std::rethrow_exception(why_);
    return length_ > offset ? length_ - offset : 0;
}

std::optional<std::int64_t> GrowingFile::waitFor(std::int64_t offset, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, patience, [&] { return abandoned_ || length_ > offset || finished_; }))
        return std::nullopt;
    if (abandoned_) std::rethrow_exception(why_);
    return length_ > offset ? length_ - offset : 0;
}

std::size_t GrowingFile::read(std::int64_t offset, void* buffer, std::size_t count) {
    const std::int64_t there = waitFor(offset);
    if (there == 0 || count == 0) return 0;
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (readFd_ < 0) {
            readFd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (readFd_ < 0) throwErrno("Cannot read " + path_.string());
        }
        fd = readFd_;
    }
    // With 40 bytes there and a count of 100, 40 are asked for: bytes past the reported length may
    // be on disk already but are not the reader's yet.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(there, static_cast<std::int64_t>(count)));
    for (;;) {
        // pread takes its own offset, so several readers can share the one descriptor, which stays
        // open until the destructor.
        const ssize_t n = ::pread(fd, buffer, want, offset);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throwErrno("Cannot read " + path_.string());
    }
}

std::int64_t GrowingFile::waitForEnd() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || finished_; });
    if (abandoned_) std::rethrow_exception(why_);
    return length_;
}

std::int64_t GrowingFile::length() const {
    std::lock_guard lock(mutex_);
    return length_;
}

std::optional<std::int64_t> GrowingFile::finalLength() const {
    std::lock_guard lock(mutex_);
    if (!finished_) return std::nullopt;
    return length_;
}

bool GrowingFile::abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

}  // namespace qm::platform
