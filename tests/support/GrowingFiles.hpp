#pragma once
// Helpers of the tests of transfers that overlap the writing or reading of a file
// (platform::GrowingFile): a writer's text, a reader that follows a download, and a wait for what a
// server does meanwhile.

#include "Platform/GrowingFile.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// Waits (up to a minute) for something another thread or process does; false when it never happened.
inline bool eventually(const std::function<bool()>& happened) {
    for (int i = 0; i < 6000; ++i) {
        if (happened()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return happened();
}

// `count` bytes that differ from position to position.
inline std::string patternText(std::size_t count) {
    std::string s(count, '\0');
    for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Appends text[from, to) in pieces of `piece` bytes, as a program writes.
inline void appendPieces(platform::GrowingFile& file, const std::string& text, std::size_t from, std::size_t to,
                         std::size_t piece = 1u << 20) {
    for (std::size_t at = from; at < to; at += piece) file.append(text.data() + at, std::min(piece, to - at));
}

// The reason a test's writer gives when it abandons a file.
struct WriterGaveUp : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a file from its start while it grows, on a thread of its own, as a program reads a download.
class FollowingReader {
public:
    explicit FollowingReader(platform::GrowingFile& file)
        : thread_([this, &file] {
              std::vector<char> buffer(1 << 16);
              try {
                  for (std::size_t n;
                       (n = file.read(static_cast<std::int64_t>(read_.size()), buffer.data(), buffer.size())) > 0;) {
                      read_.append(buffer.data(), n);
                  }
              } catch (...) {
                  failed_ = true;
              }
          }) {}
    ~FollowingReader() {
        if (thread_.joinable()) thread_.join();
    }
    FollowingReader(const FollowingReader&) = delete;
    FollowingReader& operator=(const FollowingReader&) = delete;

    // Waits for the file's end: everything read (empty when the file was abandoned).
    std::string join() {
        thread_.join();
        return failed_ ? std::string() : read_;
    }

private:
    std::string read_;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace qm::test
