#pragma once
// A loopback TCP relay in front of a real server, so a test can take the "server" away and bring it
// back without restarting the server other tests share.
#include <atomic>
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

private:
    void acceptLoop();
    void relay(int client);
    std::string host_;
    int upstreamPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> down_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::set<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace qm::test
