/*
 * Sends bytes from a plain client socket through the relay to an echo server and checks what comes
 * back, once with the relay held and once with it delayed. Each test builds its own server, then
 * the relay in front of it, then the client connection.
 */
#include "support/TcpProxy.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace std::chrono;

namespace {

// A loopback server that echoes every byte it reads.
class EchoServer {
public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Serves a single connection and then ends, so a server cannot be shared between tests.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[256];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(c, buf, static_cast<size_t>(n));
            ::close(c);
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Returns only once the echoed connection has ended. The tests declare the proxy after the
        // server, so the proxy goes first and closes that connection even if an assertion left the
        // client open.
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// What arrives within `wait` ("" when nothing does).
std::string readWithin(int fd, milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A time-out, a closed connection and an error all give "".
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buf[256];
    auto n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

TEST(TcpProxyTest, AHeldServerAnswersNothingUntilReleased) {
    EchoServer server;
    qm::test::TcpProxy proxy("127.0.0.1", server.port());
    proxy.setHeld(true);
    int fd = connectTo(proxy.port());  // accepted while held
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    EXPECT_EQ(readWithin(fd, milliseconds(300)), "");
    proxy.setHeld(false);
    // The "ping" sent during the hold must arrive now, which also shows that the silence before
    // was not a lost connection. Ten seconds is only a limit; poll() returns as soon as data is
    // there.
    EXPECT_EQ(readWithin(fd, seconds(10)), "ping");
    ::close(fd);
}

TEST(TcpProxyTest, ADelayedRelayStillPassesEverything) {
    EchoServer server;
    qm::test::TcpProxy proxy("127.0.0.1", server.port());
    proxy.setDelay(milliseconds(50));
    int fd = connectTo(proxy.port());
    ASSERT_EQ(::write(fd, "slow", 4), 4);
    // The delay applies on the way out and on the way back, so this takes at least 100 ms. Only
    // the content is checked, not the time.
    EXPECT_EQ(readWithin(fd, seconds(10)), "slow");
    ::close(fd);
}
