#include "Platform/RunningApplications.hpp"

#include "Platform/DBus.hpp"

namespace qm::platform {

bool isApplicationRunning(const std::string& bundleIdentifier) {
    auto bus = dbus::openSessionBus();
    return bus && dbus::nameHasOwner(bus.get(), bundleIdentifier);
}

}  // namespace qm::platform
