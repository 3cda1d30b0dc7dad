#pragma once
#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <string>

namespace qm::platform::dbus {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// An sd_bus_error freed on scope exit.
struct Error {
    sd_bus_error error{};  // all fields zero, as SD_BUS_ERROR_NULL
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { sd_bus_error_free(&error); }
    sd_bus_error* get() { return &error; }
    std::string name() const { return error.name ? error.name : ""; }
};

// A fresh private connection to the user's session bus ($DBUS_SESSION_BUS_ADDRESS) or to the system
// bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket); empty when there is none.
BusPtr openSessionBus();
BusPtr openSystemBus();

// How long a method call may wait for its reply.
inline constexpr std::chrono::milliseconds kCallTimeout{5000};

// Whether a name has an owner on the bus; false when the bus cannot answer.
bool nameHasOwner(sd_bus* bus, const std::string& name);

}  // namespace qm::platform::dbus
