#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// One notification shown to the user at once.
struct NotificationRequest {
    std::string identifier;  // ours; travels as the hint "x-quillmere-identifier"
    std::string title;
    std::string body;        // plain text; escaped for services that read markup in bodies
    // true: the desktop's message sound; false: silent; nothing: the service's own choice.
    std::optional<bool> sound;
};

// User notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). Every failure (no bus, no service, a refusal, a time-out) is ignored.
struct UserNotifications {
    static constexpr const char* kApplicationName = "Quillmere";
    static constexpr const char* kSoundName = "message-new-instant";

    // Shows the notification; the service's number for it when it was accepted.
    static std::optional<std::uint32_t> add(const NotificationRequest& request);
    // Withdraws a notification shown earlier.
    static void close(std::uint32_t id);
    // Whether a notification service runs on the session bus now (notifications are allowed).
    static bool isServiceAvailable();
};

// `text` with "&", "<" and ">" written as entities, so a service that reads markup shows it as is.
std::string escapeNotificationMarkup(const std::string& text);

}  // namespace qm::platform
