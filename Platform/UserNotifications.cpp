#include "Platform/UserNotifications.hpp"

#include "Platform/DBus.hpp"

namespace qm::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr std::uint64_t callTimeoutUsec() {
    return static_cast<std::uint64_t>(std::chrono::microseconds(dbus::kCallTimeout).count());
}

}  // namespace

std::optional<std::uint32_t> UserNotifications::add(const NotificationRequest& request) {
    auto bus = dbus::openSessionBus();
    if (!bus) return std::nullopt;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kInterface, "Notify") < 0) return std::nullopt;
    dbus::MessagePtr call(raw);
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's)
    if (sd_bus_message_append(call.get(), "susss", kApplicationName, 0u, "", request.title.c_str(),
                              request.body.c_str()) < 0 ||
        sd_bus_message_append(call.get(), "as", 0) < 0 ||
        sd_bus_message_append(call.get(), "a{sv}", 1, "x-quillmere-identifier", "s", request.identifier.c_str()) < 0 ||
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

std::string UserNotifications::escapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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

void UserNotifications::close(std::uint32_t id) {
    auto bus = dbus::openSessionBus();
    if (!bus) return;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kService, kPath, kInterface, "CloseNotification") < 0) return;
    dbus::MessagePtr call(raw);
    if (sd_bus_message_append(call.get(), "u", id) < 0) return;
    dbus::Error err;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus.get(), call.get(), callTimeoutUsec(), err.get(), &reply) >= 0) sd_bus_message_unref(reply);
}

}  // namespace qm::platform
