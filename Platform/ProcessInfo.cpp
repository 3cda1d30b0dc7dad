#include "Platform/ProcessInfo.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <mutex>

namespace qm::platform {

namespace {

// The value of KEY= in an environment-style file, with one level of quotes removed.
std::optional<std::string> readAssignment(const char* file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

std::mutex bundleMutex;
std::optional<std::string> bundleIdentifier;

}  // namespace

std::optional<std::string> computerName() {
    if (auto pretty = readAssignment("/etc/machine-info", "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return pretty;
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return std::string(buf);
    return std::nullopt;
}

std::optional<std::string> mainBundleIdentifier() {
    std::lock_guard lock(bundleMutex);
    return bundleIdentifier;
}

void setMainBundleIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(bundleMutex);
    bundleIdentifier = std::move(identifier);
}

}  // namespace qm::platform
