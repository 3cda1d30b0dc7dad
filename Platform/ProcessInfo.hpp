#pragma once
#include <optional>
#include <string>

namespace qm::platform {

// The name the user gave this computer: PRETTY_HOSTNAME of /etc/machine-info when set, else the host
// name; nothing when the system gives neither.
std::optional<std::string> computerName();

// The identifier of the running program ("com.quillmere.app", say). Programs set it at start-up;
// helpers and test programs have none, and what depends on it (user notifications of the shared code)
// is then left out.
std::optional<std::string> mainBundleIdentifier();
void setMainBundleIdentifier(std::optional<std::string> identifier);

}  // namespace qm::platform
