#pragma once
#include <chrono>
#include <filesystem>
#include <string>

namespace qm::platform {

// Whether a stream connection to the endpoint is accepted within the time-out. The connection is
// closed at once; nothing is sent. Every failure is false.
bool probeUnixSocket(const std::filesystem::path& socketPath, std::chrono::milliseconds timeout);
// `host` is a name or an address; each of its addresses is tried until the time-out runs out.
bool probeTCP(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace qm::platform
