#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// One notification shown to the user at once.
struct NotificationRequest {
    std::string identifier;  // ours; travels as the hint "x-quillmere-identifier"
    std::string title;
    std::string body;
};

// User notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). Every failure (no bus, no service, a refusal, a time-out) is ignored.
struct UserNotifications {
    static constexpr const char* kApplicationName = "Quillmere";

    // Shows the notification; the service's number for it when it was accepted.
    static std::optional<std::uint32_t> add(const NotificationRequest& request);
    // The text with the characters that notification bodies read as markup ("&", "<", ">") escaped,
    // for bodies that carry names from outside (files, mounts, servers).
    static std::string escapeMarkup(const std::string& text);
    // Withdraws a notification shown earlier.
    static void close(std::uint32_t id);
};

}  // namespace qm::platform
