#include "Platform/Keychain.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace qm::platform::keychain {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quillmere.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::mutex& callMutex() {
    static std::mutex m;
    return m;
}

OSStatus statusOf(GError* err) {
    if (!err) return errSecSuccess;
    OSStatus st = errSecInternal;
    if (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR || err->domain == G_SPAWN_ERROR) st = errSecParam;
    g_error_free(err);
    return st;
}

}  // namespace

OSStatus storeItem(const std::string& service, const std::string& account, const std::vector<std::uint8_t>& value,
               const std::string& label) {
    std::lock_guard lock(callMutex());
    SecretValue* sv = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                       static_cast<gssize>(value.size()), "application/octet-stream");
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sv, nullptr,
                                                    &err, "service", service.c_str(), "account", account.c_str(),
                                                    nullptr);
    secret_value_unref(sv);
    if (err) return statusOf(err);
    return ok ? errSecSuccess : errSecInternal;
}

OSStatus copyItem(const std::string& service, const std::string& account, std::vector<std::uint8_t>& value) {
    std::lock_guard lock(callMutex());
    GError* err = nullptr;
    SecretValue* sv = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", service.c_str(),
                                                         "account", account.c_str(), nullptr);
    if (err) return statusOf(err);
    if (!sv) return errSecItemNotFound;
    gsize len = 0;
    const gchar* bytes = secret_value_get(sv, &len);
    value.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + len);
    secret_value_unref(sv);
    return errSecSuccess;
}

OSStatus removeItem(const std::string& service, const std::string& account) {
    std::lock_guard lock(callMutex());
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (err) return statusOf(err);
    return removed ? errSecSuccess : errSecItemNotFound;
}

}  // namespace qm::platform::keychain
