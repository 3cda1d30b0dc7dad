// Opens a file through a mount, reads its first byte, then the rest, timing both from just before
// the open (so no process start-up counts), and compares what it read with a reference copy.
// Prints "<seconds to the first byte> <seconds to the end>"; exits 1 when the contents differ and 2
// when the file cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool readFully(int fd, char* into, std::size_t count, std::size_t& got) {
    got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, into + got, count - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qm_bench_first_read FILE REFERENCE\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    const int reference = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (reference < 0) {
        std::perror(argv[2]);
        return 2;
    }
    const auto start = Clock::now();
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    char first = 0;
    if (fd < 0 || ::read(fd, &first, 1) != 1) {
        std::perror(argv[1]);
        return 2;
    }
    const double firstByte = seconds(start);
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<char> mine(kPiece), theirs(kPiece);
    mine[0] = first;
    std::size_t have = 1;
    bool same = true;
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t got = 0;
        if (!readFully(fd, mine.data() + have, kPiece - have, got)) {
            std::perror(argv[1]);
            return 2;
        }
        have += got;
        std::size_t ref = 0;
        if (!readFully(reference, theirs.data(), kPiece, ref)) {
            std::perror(argv[2]);
            return 2;
        }
        if (ref != have || std::memcmp(mine.data(), theirs.data(), have) != 0) {
            same = false;
            break;
        }
        offset += have;
        if (have < kPiece) break;
        have = 0;
    }
    const double all = seconds(start);
    ::close(fd);
    ::close(reference);
    // The first byte to a tenth of a millisecond: it takes a few.
    std::printf("%.4f %.3f\n", firstByte, all);
    if (!same)
        std::fprintf(stderr, "%s differs from %s near byte %llu\n", argv[1], argv[2],
                     static_cast<unsigned long long>(offset));
    return same ? 0 : 1;
}
