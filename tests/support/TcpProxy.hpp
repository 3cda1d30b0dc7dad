#pragma once
// A loopback TCP relay in front of a real server, so a test can take the "server" away and bring it
// back without restarting the server other tests share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class TcpProxy {
public:
    TcpProxy(std::string upstreamHost, int upstreamPort);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }
    // Down: every open connection is cut and new ones are closed at once. Up: relays again.
    void setDown(bool down);
    // Held: a server that stopped answering. Connections stay open and new ones are accepted, but
    // nothing is passed on in either direction until released; then everything waiting flows on.
    void setHeld(bool held);
    // Every chunk waits this long before it is passed on (0: none).
    void setDelay(std::chrono::milliseconds delay);

private:
    void acceptLoop();
    void relay(int client);
    std::string host_;
    int upstreamPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> down_{false};
    std::atomic<bool> held_{false};
    std::atomic<std::int64_t> delayMs_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace qm::test
