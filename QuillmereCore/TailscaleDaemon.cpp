#include "QuillmereCore/TailscaleDaemon.hpp"

#include "Platform/ConnectionProbe.hpp"
#include "Platform/Paths.hpp"
#include "Platform/RunningApplications.hpp"
#include "Platform/Subprocess.hpp"
#include "Platform/UTF8.hpp"
#include "QuillmereCore/QMLog.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qm {

namespace fs = std::filesystem;

TailscaleDaemon::Environment TailscaleDaemon::defaultEnvironment(const fs::path& home) {
    Environment env;
    env.socketPaths = {home / "Library/Containers/io.tailscale.ipn.macos/Data/IPN/tailscaled.sock",
                       "/var/run/tailscaled.socket", "/var/run/tailscale/tailscaled.sock"};
    env.cliPaths = {"/usr/bin/tailscale", "/usr/local/bin/tailscale", home / ".local/bin/tailscale",
                    "/Applications/Tailscale.app/Contents/MacOS/Tailscale"};
    env.applicationIdentifiers = {"io.tailscale.ipn.macsys", "io.tailscale.ipn.macos"};
    env.isApplicationRunning = &platform::isApplicationRunning;
    return env;
}

TailscaleDaemon& TailscaleDaemon::shared() {
    static TailscaleDaemon instance(defaultEnvironment(platform::homeDirectory()));
    return instance;
}

const std::vector<fs::path>& TailscaleDaemon::socketPaths() { return shared().env_.socketPaths; }

const std::vector<std::string>& TailscaleDaemon::statusArguments() {
    static const std::vector<std::string> args{"status", "--json"};
    return args;
}

TailscaleDaemon::TailscaleDaemon(Environment environment) : env_(std::move(environment)) {}

static bool existsAt(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::optional<fs::path> TailscaleDaemon::installedCLI() const {
    for (const auto& p : env_.cliPaths)
        if (existsAt(p)) return p;
    return std::nullopt;
}

std::optional<std::string> TailscaleDaemon::detectSocket() {
    for (const auto& socket : env_.socketPaths) {
        if (existsAt(socket) && platform::probeUnixSocket(socket, env_.socketProbeTimeout)) return socket.string();
    }
    for (const auto& identifier : env_.applicationIdentifiers) {
        if (env_.isApplicationRunning && env_.isApplicationRunning(identifier)) return "app:" + identifier;
    }
    auto cli = installedCLI();
    if (!cli) return std::nullopt;
    try {
        if (runCLI(*cli, statusArguments()).empty()) return std::nullopt;
    } catch (const TailscaleError&) {
        return std::nullopt;
    }
    return "cli:" + cli->string();
}

std::vector<TailscalePeer> TailscaleDaemon::peers() {
    auto cli = installedCLI();
    if (!cli) return {};
    return parseStatus(runCLI(*cli, statusArguments()));
}

bool TailscaleDaemon::isReachable(const TailscalePeer& peer, long port) {
    if (port < 0 || port > 65535) return false;
    return platform::probeTCP(peer.tailscaleIP, static_cast<int>(port), env_.reachabilityTimeout);
}

std::string TailscaleDaemon::runCLI(const fs::path& path, const std::vector<std::string>& arguments) {
    platform::ProcessResult result;
    try {
        result = platform::runProcess(path, arguments, env_.commandTimeout);
    } catch (const platform::ProcessError& e) {
        throw TailscaleError(e.code() == platform::ProcessError::Code::timedOut ? TailscaleError::Code::timedOut
                                                                                 : TailscaleError::Code::launchFailed,
                             e.errorNumber(), e.what());
    }
    std::string output = platform::utf8::replacingInvalid(result.standardOutput);
    // A tool that exits with an error but prints text still counts as having answered.
    if (result.exitStatus == 0 || !output.empty()) return output;
    throw TailscaleError(TailscaleError::Code::noOutput, kFileNoSuchFileError,
                         path.string() + " exited without any output");
}

std::vector<TailscalePeer> TailscaleDaemon::parseStatus(std::string_view json) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    if (std::all_of(json.begin(), json.end(), isBlank)) return {};

    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        throw TailscaleError(TailscaleError::Code::invalidJSON, 0,
                             std::string("tailscale status is not JSON: ") + e.what());
    }
    if (!root.is_object() && !root.is_array())
        throw TailscaleError(TailscaleError::Code::invalidJSON, 0,
                             "tailscale status is neither an object nor an array");
    if (!root.is_object()) return {};

    auto peer = root.find("Peer");
    bool usable = peer != root.end() && peer->is_object() &&
                  std::all_of(peer->begin(), peer->end(), [](const nlohmann::json& v) { return v.is_object(); });
    if (!usable) {
        std::vector<std::string> keys;
        for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        std::string joined;
        for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
        QMLog::tailscale().error(
            "tailscale status JSON parsed but no 'Peer' key found \u2014 schema change? top-level keys: " + joined);
        return {};
    }

    std::vector<TailscalePeer> out;
    for (const auto& entry : *peer) {
        auto host = entry.find("HostName");
        auto ips = entry.find("TailscaleIPs");
        if (host == entry.end() || !host->is_string()) continue;
        if (ips == entry.end() || !ips->is_array() || ips->empty() ||
            !std::all_of(ips->begin(), ips->end(), [](const nlohmann::json& v) { return v.is_string(); }))
            continue;
        auto online = entry.find("Online");
        auto relay = entry.find("Relay");
        std::optional<std::string> relayText;
        if (relay != entry.end() && relay->is_string() && !relay->get<std::string>().empty())
            relayText = relay->get<std::string>();
        out.emplace_back(host->get<std::string>(), ips->front().get<std::string>(),
                         online != entry.end() && online->is_boolean() && online->get<bool>(), std::move(relayText));
    }
    return out;
}

}  // namespace qm
