#include "Platform/ConnectionProbe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Connects a non-blocking socket and waits for the outcome until the deadline.
bool connectBefore(int family, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;  // EAGAIN: a full Unix-socket backlog
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        return error == 0;
    }
}

}  // namespace

bool probeUnixSocket(const std::filesystem::path& socketPath, std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return connectBefore(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, Clock::now() + timeout);
}

bool probeTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
    if (port < 0 || port > 65535 || host.empty()) return false;
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    bool ok = false;
    for (addrinfo* a = list; a && !ok && Clock::now() < deadline; a = a->ai_next) {
        ok = connectBefore(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    }
    ::freeaddrinfo(list);
    return ok;
}

}  // namespace qm::platform
