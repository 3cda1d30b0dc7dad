#pragma once
#include "Platform/CodedError.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A peer of the user's tailnet as the Tailscale status reports it.
struct TailscalePeer {
    TailscalePeer(std::string hostname, std::string tailscaleIP, bool isOnline, std::optional<std::string> relay)
        : hostname(std::move(hostname)),
          tailscaleIP(std::move(tailscaleIP)),
          isOnline(isOnline),
          relay(std::move(relay)) {}

    std::string hostname;
    std::string tailscaleIP;  // the first of the peer's Tailscale addresses
    bool isOnline;
    std::optional<std::string> relay;  // never the empty text

    bool isViaRelay() const { return relay && !relay->empty(); }
};

enum class TailscaleErrorCode {
    launchFailed,  // the command-line tool could not be started; errorNumber() holds the errno value
    noOutput,      // it exited unsuccessfully without printing anything (file-not-found, number 4)
    invalidJSON,   // what it printed is not a JSON object or array
    timedOut,      // it did not finish in time and was stopped
};
using TailscaleError = platform::CodedError<TailscaleErrorCode>;
// The number of `noOutput`, the file-not-found error of the file domain.
inline constexpr int kFileNoSuchFileError = 4;

// The client of a Tailscale installation on this computer. It only looks at what an installation
// leaves on the machine: the daemon's local socket (probed for a connection, never spoken to),
// running Tailscale applications, and the command-line tool's "status --json" output.
class TailscaleDaemon {
public:
    // Where and how long to look.
    struct Environment {
        std::vector<std::filesystem::path> socketPaths;     // probe order
        std::vector<std::filesystem::path> cliPaths;        // trial order; only the first existing one is used
        std::vector<std::string> applicationIdentifiers;    // test order
        std::function<bool(const std::string&)> isApplicationRunning;
        std::chrono::milliseconds socketProbeTimeout{1000};
        std::chrono::milliseconds reachabilityTimeout{2000};
        // A tool that has not answered by then is stopped and counts as not available.
        std::chrono::milliseconds commandTimeout{10000};
    };

    static TailscaleDaemon& shared();
    explicit TailscaleDaemon(Environment environment);

    // The places of a standard installation, home-relative ones under `home`.
    static Environment defaultEnvironment(const std::filesystem::path& home);
    // The daemon sockets probed by the shared client.
    static const std::vector<std::filesystem::path>& socketPaths();

    // How Tailscale was found: a socket path (the daemon accepted a connection), "app:" and the
    // identifier of a running Tailscale application, or "cli:" and the path of the command-line tool
    // that printed a status; nothing when none of these succeeds. Never throws.
    std::optional<std::string> detectSocket();

    // The peers reported by the first installed command-line tool; an empty list when none is
    // installed. Throws TailscaleError.
    std::vector<TailscalePeer> peers();

    // Whether a TCP connection to the peer's Tailscale address on the port becomes ready within the
    // reachability time-out (2 s). A port outside 0-65535 gives false.
    bool isReachable(const TailscalePeer& peer, long port);

    // Reads the status JSON: the "Peer" map's members with a text "HostName" and a non-empty list of
    // text "TailscaleIPs". Throws TailscaleError(invalidJSON) for text that is not a JSON object or
    // array.
    static std::vector<TailscalePeer> parseStatus(std::string_view json);

    static const std::vector<std::string>& statusArguments();

private:
    std::optional<std::filesystem::path> installedCLI() const;
    std::string runCLI(const std::filesystem::path& path, const std::vector<std::string>& arguments);

    // Never changed after construction, so calls need no lock and run side by side.
    const Environment env_;
};

}  // namespace qm
