#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/Paths.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

namespace qm::fp {
using namespace fusehost;

namespace {

// How long a peer has to send its command, and the reply to be taken: one peer that connects and
// says nothing holds the loop no longer than this.
constexpr auto kControlPeerDeadline = std::chrono::seconds(2);
constexpr std::size_t kMaxCommand = 511;

// Whether the peer runs as the user this process runs as; nobody else may command it.
bool peerIsThisUser(int c) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == ::geteuid();
}

// The peer's command line: what it sent up to a line end, its end of sending or the deadline.
std::string readCommand(int c) {
    const auto deadline = steady_clock::now() + kControlPeerDeadline;
    std::string cmd;
    char buf[512];
    while (cmd.size() < kMaxCommand && cmd.find('\n') == std::string::npos) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        pollfd p{c, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        auto n = ::read(c, buf, std::min(sizeof buf, kMaxCommand - cmd.size()));
        if (n <= 0) break;
        cmd.append(buf, static_cast<std::size_t>(n));
    }
    return cmd;
}

}  // namespace

void FuseHost::Impl::controlLoop() {
    while (!stopping) {
        int c = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stopping) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (!peerIsThisUser(c)) {
            log().notice("A control connection from another user was refused");
            ::close(c);
            continue;
        }
        // A reply the peer does not take is given up after the deadline as well.
        timeval sendDeadline{static_cast<time_t>(kControlPeerDeadline.count()), 0};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &sendDeadline, sizeof sendDeadline);
        std::string cmd = readCommand(c);
        if (auto nl = cmd.find('\n'); nl != std::string::npos) cmd.resize(nl + 1);
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
        // A caller that gave up waiting has closed its end: the answer then goes nowhere, and must
        // not end this process (no SIGPIPE).
        std::string reply = "ok\n";
        if (cmd == "signal") {
            expireListings();
        } else if (cmd == "reimport") {
            expireListings();
            retryAllNow();
        } else if (cmd == "ping") {
        } else if (cmd.rfind("path ", 0) == 0) {
            reply = visiblePath(cmd.substr(5)) + "\n";
        } else if (cmd == "pending") {
            const TableLock table(nodeTable);
            reply = std::to_string(pendingWrites.size(table)) + "\n";
        } else if (cmd == "stop") {
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
            requestExit();
            return;
        } else {
            reply = "unknown command\n";
        }
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

void FuseHost::Impl::startControlSocket() {
    if (!opt.controlSocket) return;
    platform::ensurePrivateFolder(opt.controlSocket->parent_path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = opt.controlSocket->string();
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket someone listens on is another process's: it stays. Only one left by a process that
    // has ended is removed.
    {
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (answered)
            throw std::runtime_error("another process serves this domain (its control socket is " + path + ")");
    }
    std::error_code ec;
    fs::remove(*opt.controlSocket, ec);
    controlFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(controlFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(controlFd, 8) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot listen on " + path);
    }
    ::chmod(path.c_str(), 0600);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) controlSocketFile = {st.st_dev, st.st_ino};
    controlThread = std::thread([this] { controlLoop(); });
}

void FuseHost::Impl::stopControlSocket() {
    if (controlFd >= 0) {
        ::shutdown(controlFd, SHUT_RDWR);
        ::close(controlFd);
        controlFd = -1;
    }
    if (controlThread.joinable()) controlThread.join();
    // Only the socket this process made goes (a successor may have made its own there by now).
    struct stat st {};
    if (opt.controlSocket && controlSocketFile && ::stat(opt.controlSocket->c_str(), &st) == 0 &&
        std::pair(st.st_dev, st.st_ino) == *controlSocketFile) {
        std::error_code ec;
        fs::remove(*opt.controlSocket, ec);
    }
    controlSocketFile.reset();
}

}  // namespace qm::fp
