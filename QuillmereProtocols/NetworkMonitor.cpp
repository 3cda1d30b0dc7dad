#include "QuillmereProtocols/NetworkMonitor.hpp"

#include "Platform/FileDescriptor.hpp"
#include "Platform/NotificationCenter.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace qm {

namespace {

using platform::FileDescriptor;

// Whether the main routing tables hold a usable default route (IPv4 or IPv6).
bool hasDefaultRoute() {
    FileDescriptor s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.get() < 0) return false;
    timeval timeout{2, 0};  // the kernel answers at once; never hang on it
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtm_family = AF_UNSPEC;
    if (::send(s.get(), &request, request.header.nlmsg_len, 0) < 0) return false;

    bool found = false;
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t n = ::recv(s.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return found;
        }
        auto length = static_cast<unsigned int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
            if (h->nlmsg_type != RTM_NEWROUTE) continue;
            const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
            if (r->rtm_dst_len == 0 && r->rtm_type == RTN_UNICAST && r->rtm_table != RT_TABLE_LOCAL &&
                !(r->rtm_flags & RTNH_F_LINKDOWN))
                found = true;
        }
    }
}

// NetworkManager's view of whether the primary connection is metered; false when it cannot be
// asked.
bool isMetered() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL
    std::uint32_t metered = 0;
    int r = sd_bus_get_property_trivial(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                                        "org.freedesktop.NetworkManager", "Metered", &error, 'u', &metered);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    // NM_METERED_YES = 1, NM_METERED_GUESS_YES = 3.
    return r >= 0 && (metered == 1 || metered == 3);
}

NetworkPath currentPath() {
    NetworkPath p;
    p.satisfied = hasDefaultRoute();
    p.expensive = p.satisfied && isMetered();
    return p;
}

class RtnetlinkPathSource : public NetworkPathSource {
public:
    ~RtnetlinkPathSource() override { cancel(); }

    void start(std::function<void(const NetworkPath&)> onUpdate) override {
        cancel();
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) return;
        thread_ = std::thread([this, onUpdate = std::move(onUpdate)] { run(onUpdate); });
    }

    void cancel() override {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
    }

private:
    void run(const std::function<void(const NetworkPath&)>& onUpdate) {
        FileDescriptor events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
        if (events.get() < 0) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                            RTMGRP_IPV6_ROUTE;
        if (::bind(events.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return;

        onUpdate(currentPath());
        std::vector<char> buffer(32768);
        for (;;) {
            pollfd fds[2] = {{events.get(), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            // Drain the burst of messages one change brings, then look at the routes once.
            while (::recv(events.get(), buffer.data(), buffer.size(), 0) > 0) {
            }
            onUpdate(currentPath());
        }
    }

    std::thread thread_;
    int wake_ = -1;
};

}  // namespace

std::unique_ptr<NetworkPathSource> NetworkPathSource::system() { return std::make_unique<RtnetlinkPathSource>(); }

QMNetworkMonitor::QMNetworkMonitor(std::unique_ptr<NetworkPathSource> source)
    : source_(source ? std::move(source) : NetworkPathSource::system()) {}

QMNetworkMonitor::~QMNetworkMonitor() { stop(); }

QMNetworkMonitor& QMNetworkMonitor::shared() {
    static auto* monitor = new QMNetworkMonitor();
    return *monitor;
}

void QMNetworkMonitor::start() {
    std::lock_guard lock(mutex_);
    if (isRunning_) return;
    isRunning_ = true;
    source_->start([this](const NetworkPath& path) { handlePathUpdate(path); });
}

void QMNetworkMonitor::stop() {
    std::lock_guard lock(mutex_);
    if (!isRunning_) return;
    isRunning_ = false;
    source_->cancel();
}

bool QMNetworkMonitor::isRunning() const {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

// Runs on the source's thread, one update at a time; the remembered state is touched only here.
void QMNetworkMonitor::handlePathUpdate(const NetworkPath& path) {
    const bool wasSatisfied = currentSatisfied_;
    const bool wasExpensive = currentExpensive_;
    currentSatisfied_ = path.satisfied;
    currentExpensive_ = path.expensive;
    auto& center = platform::NotificationCenter::defaultCenter();
    if (!path.satisfied) {
        center.post(qmNetworkUnsatisfied);
        return;
    }
    if (!wasSatisfied) center.post(qmNetworkSatisfied);
    if (path.expensive && !wasExpensive) center.post(qmNetworkExpensive);
}

}  // namespace qm
