#include "QuillmereProtocols/MountAdvancedSettings.hpp"

#include "Platform/Defaults.hpp"

#include <exception>

namespace qm {
namespace {

int readInteger(const platform::Defaults& suite, const std::string& key, int lo, int hi, int fallback) {
    try {
        auto v = suite.integer(key);
        if (!v || *v < lo || *v > hi) return fallback;
        return static_cast<int>(*v);
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

MountAdvancedSettings::MountAdvancedSettings(const std::optional<std::string>& mountUUID,
                                             const std::string& suiteName) {
    if (!mountUUID) return;
    std::shared_ptr<platform::Defaults> suite;
    try {
        suite = platform::Defaults::suite(suiteName);
    } catch (const std::exception&) {
        return;
    }
    if (!suite) return;
    connectionTimeout = readInteger(*suite, "connectionTimeout_" + *mountUUID, 1, 600, defaultConnectionTimeout);
    maxRetries = readInteger(*suite, "maxRetries_" + *mountUUID, 0, 20, defaultMaxRetries);
    initialBackoffSec = readInteger(*suite, "initialBackoffSec_" + *mountUUID, 0, 300, defaultInitialBackoffSec);
}

}  // namespace qm
