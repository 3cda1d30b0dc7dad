/*
 * Shows and withdraws desktop notifications over the session bus with sd-bus. Sending first asks
 * the service for its capabilities, which decide whether the body is escaped, then builds one
 * Notify message and returns the number from the reply; that number is what closing takes. Each
 * public call opens its own connection, so nothing is kept between calls, and a failing step ends
 * the call early.
 */
#include "Platform/UserNotifications.hpp"

#include "Platform/DBus.hpp"

#include <vector>

namespace qm::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr std::uint64_t callTimeoutUsec() {
    // sd_bus_call takes its time-out in microseconds: a limit of 2 s would be passed as 2000000.
    return static_cast<std::uint64_t>(std::chrono::microseconds(dbus::kCallTimeout).count());
}

// The service's capabilities; empty when it does not answer.
std::vector<std::string> capabilities(sd_bus* bus) {
    std::vector<std::string> out;
    dbus::Error err;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kService, kPath, kInterface, "GetCapabilities", err.get(), &reply, "") < 0) return out;
    dbus::MessagePtr owned(reply);
    if (sd_bus_message_enter_container(reply, 'a', "s") < 0) return out;
    // Points into the reply's own memory, so each string is copied into `out` before the reply is
    // released.
    const char* cap = nullptr;
    while (sd_bus_message_read(reply, "s", &cap) > 0) out.emplace_back(cap);
    return out;
}

// Writes the a{sv} argument of Notify. On false a container may still be open, so the caller must
// drop the whole message.
bool appendHints(sd_bus_message* call, const NotificationRequest& request) {
    if (sd_bus_message_open_container(call, 'a', "{sv}") < 0) return false;
    // One dictionary entry: a string key and a variant whose content has the given type. `value`
    // goes through C varargs, so it must match `type`: a C string for "s", an int for "b".
    auto entry = [&](const char* key, const char* type, auto value) {
        return sd_bus_message_open_container(call, 'e', "sv") >= 0 && sd_bus_message_append(call, "s", key) >= 0 &&
               sd_bus_message_append(call, "v", type, value) >= 0 && sd_bus_message_close_container(call) >= 0;
    };
    if (!entry("x-quillmere-identifier", "s", request.identifier.c_str())) return false;
    // An unset `sound` adds no hint at all, which differs from false.
    if (request.sound) {
        bool ok = *request.sound ? entry("sound-name", "s", UserNotifications::kSoundName)
                                 : entry("suppress-sound", "b", 1);
        if (!ok) return false;
    }
    return sd_bus_message_close_container(call) >= 0;
}

}  // namespace

std::string escapeNotificationMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
    // gives "a&lt;b&amp;c".
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::uint32_t> UserNotifications::add(const NotificationRequest& request) {
    auto bus = dbus::openSessionBus();
    if (!bus) return std::nullopt;
    // File and mount names come from servers: a service that reads markup in bodies must not
    // interpret them.
    std::string body = request.body;
    // Escapes from request.body, not from `body`, so a capability listed twice cannot escape the
    // text twice.
    for (const auto& cap : capabilities(bus.get()))
        if (cap == "body-markup") body = escapeNotificationMarkup(request.body);
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kInterface, "Notify") < 0) return std::nullopt;
    // The appends below must keep the order of the signature susssasa{sv}i. The 0 for replaces_id
    // asks for a new notification, and the 0 after "as" is an element count: no actions.
    dbus::MessagePtr call(raw);
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's)
    if (sd_bus_message_append(call.get(), "susss", kApplicationName, 0u, "", request.title.c_str(), body.c_str()) < 0 ||
        sd_bus_message_append(call.get(), "as", 0) < 0 || !appendHints(call.get(), request) ||
        sd_bus_message_append(call.get(), "i", -1) < 0)
        return std::nullopt;
    dbus::Error err;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus.get(), call.get(), callTimeoutUsec(), err.get(), &reply) < 0) return std::nullopt;
    dbus::MessagePtr owned(reply);
    std::uint32_t id = 0;
    if (sd_bus_message_read(reply, "u", &id) < 0) return std::nullopt;
    return id;
}

void UserNotifications::close(std::uint32_t id) {
    auto bus = dbus::openSessionBus();
    if (!bus) return;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kInterface, "CloseNotification") < 0) return;
    dbus::MessagePtr call(raw);
    if (sd_bus_message_append(call.get(), "u", id) < 0) return;
    dbus::Error err;
    sd_bus_message* reply = nullptr;
    // The reply carries nothing that is needed; it is only released.
    if (sd_bus_call(bus.get(), call.get(), callTimeoutUsec(), err.get(), &reply) >= 0) sd_bus_message_unref(reply);
}

bool UserNotifications::isServiceAvailable() {
    auto bus = dbus::openSessionBus();
    return bus && dbus::nameHasOwner(bus.get(), kService);
}

}  // namespace qm::platform
