#pragma once
#include <string>

namespace qm::platform {

// Whether an application with this identifier is running in the user's session: a desktop
// application owns its identifier as a name on the session bus. False when there is no session bus.
bool isApplicationRunning(const std::string& bundleIdentifier);

}  // namespace qm::platform
