#include "Platform/DBus.hpp"

namespace qm::platform::dbus {

BusPtr openSessionBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    return BusPtr(bus);
}

BusPtr openSystemBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return BusPtr(bus);
}

bool nameHasOwner(sd_bus* bus, const std::string& name) {
    if (!bus) return false;
    Error err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", err.get(), &reply, "s", name.c_str());
    if (r < 0) return false;
    MessagePtr owned(reply);
    int has = 0;
    if (sd_bus_message_read(reply, "b", &has) < 0) return false;
    return has != 0;
}

}  // namespace qm::platform::dbus
