/*
 * Accepts clients on one thread and gives each connection a relay thread that copies bytes both
 * ways between client and upstream server. The setters only change atomic flags, which the relay
 * threads look at between steps; setDown() also cuts the sockets listed in `open_`. `mutex_`
 * guards `open_` and the growth of `threads_`.
 */
#include "support/TcpProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qm::test {

TcpProxy::TcpProxy(std::string upstreamHost, int upstreamPort)
    : host_(std::move(upstreamHost)), upstreamPort_(upstreamPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("proxy cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
    // Set before the shutdown, so the accept loop sees it when accept4() fails and returns instead
    // of trying again.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    acceptThread_.join();
    // Comes after the accept thread has ended, so `threads_` no longer grows, and before the
    // joins, so relays blocked on a socket wake up. The joins hold no lock, because each relay
    // needs `mutex_` to finish.
    setDown(true);
    for (auto& t : threads_) t.join();
}

void TcpProxy::setDown(bool down) {
    down_ = down;
    if (!down) return;
    std::lock_guard lock(mutex_);
    // Only shuts the sockets down. Their relay thread still uses the descriptors and closes them
    // itself.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpProxy::setHeld(bool held) { held_ = held; }

void TcpProxy::setDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }

void TcpProxy::acceptLoop() {
    while (!stopping_) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stopping_) return;
            continue;
        }
        // The system has already completed the connection, so the client sees it open and then
        // end.
        if (down_) {
            ::close(c);
            continue;
        }
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, c] { relay(c); });
    }
}

void TcpProxy::relay(int client) {
    {
        std::lock_guard lock(mutex_);
        // Listed before the wait below, so setDown() can cut a client that is still being held.
        open_.insert(client);
    }
    // A held server accepts but does not answer: the upstream connection waits for the release.
    while (held_ && !down_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (down_ || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        {
            std::lock_guard lock(mutex_);
            open_.erase(client);
        }
        ::close(up);
        ::close(client);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        open_.insert(up);
    }
    char buf[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    bool open = true;
    while (open && !down_) {
        // Nothing is read while held: the bytes wait in the system's socket buffers and flow on
        // after the release.
        if (held_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // The 200 ms limit lets an idle relay notice a changed flag.
        if (::poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                open = false;
                break;
            }
            // One thread serves both directions, so a delay in one holds up the other too. Ten
            // chunks at 50 ms take at least 500 ms.
            if (auto ms = delayMs_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            int to = i == 0 ? up : client;
            ssize_t off = 0;
            while (off < n) {
                auto w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                off += w;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Removed before closing: a closed descriptor's number can be reused at once, and
        // setDown() would then cut a stranger's connection.
        open_.erase(client);
        open_.erase(up);
    }
    ::close(client);
    ::close(up);
}

}  // namespace qm::test
