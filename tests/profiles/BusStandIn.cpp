#include "BusStandIn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace qm::test {

namespace fs = std::filesystem;

PrivateBus::PrivateBus() {
    const fs::path socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    std::string addressArg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addressArg.c_str(), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start dbus-daemon");
    for (int i = 0; i < 500; ++i) {
        sd_bus* probe = nullptr;
        if (fs::exists(socket) && sd_bus_new(&probe) >= 0) {
            sd_bus_set_address(probe, address_.c_str());
            sd_bus_set_bus_client(probe, 1);
            bool ok = sd_bus_start(probe) >= 0;
            sd_bus_flush_close_unref(probe);
            if (ok) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    session_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
    system_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() {
    session_.reset();
    system_.reset();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

BusService::BusService(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) throw std::runtime_error("sd_bus_new failed");
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) throw std::runtime_error("cannot connect to the private bus");
}

BusService::~BusService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto* s : slots_) sd_bus_slot_unref(s);
    sd_bus_flush_close_unref(bus_);
}

void BusService::requestName(const std::string& name) {
    if (sd_bus_request_name(bus_, name.c_str(), 0) < 0) throw std::runtime_error("cannot own " + name);
}

void BusService::addObject(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus_, &slot, path, interface, vtable, userdata) < 0)
        throw std::runtime_error(std::string("cannot serve ") + path);
    slots_.push_back(slot);
}

void BusService::start() {
    thread_ = std::thread([this] {
        while (!stop_) {
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return;
            if (r > 0) continue;
            sd_bus_wait(bus_, 20'000);
        }
    });
}

// --- notifications ---------------------------------------------------------------------------

static int notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationsStandIn*>(userdata);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
    sd_bus_message_skip(m, "as");
    NotificationsStandIn::Shown shown{app, summary, body, ""};
    if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            if (std::string(key) == "x-quillmere-identifier") {
                const char* value = nullptr;
                sd_bus_message_read(m, "v", "s", &value);
                shown.identifier = value;
            } else if (std::string(key) == "sound-name") {
                const char* value = nullptr;
                sd_bus_message_read(m, "v", "s", &value);
                shown.soundName = value;
            } else if (std::string(key) == "suppress-sound") {
                int value = 0;
                sd_bus_message_read(m, "v", "b", &value);
                shown.suppressSound = value != 0;
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    std::uint32_t id;
    {
        std::lock_guard lock(self->mutex);
        self->shown.push_back(shown);
        id = self->nextId++;
    }
    return sd_bus_reply_method_return(m, "u", id);
}

static int closeNotification(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationsStandIn*>(userdata);
    std::uint32_t id = 0;
    sd_bus_message_read(m, "u", &id);
    {
        std::lock_guard lock(self->mutex);
        self->closed.push_back(id);
    }
    return sd_bus_reply_method_return(m, "");
}

static int getCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationsStandIn*>(userdata);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    {
        std::lock_guard lock(self->mutex);
        sd_bus_message_open_container(reply, 'a', "s");
        for (const auto& cap : self->capabilities) sd_bus_message_append(reply, "s", cap.c_str());
        sd_bus_message_close_container(reply);
    }
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

static const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

void NotificationsStandIn::serveOn(BusService& service) {
    service.requestName("org.freedesktop.Notifications");
    service.addObject("/org/freedesktop/Notifications", "org.freedesktop.Notifications", kNotificationsVtable, this);
}

// --- fprintd -------------------------------------------------------------------------------------

static constexpr const char* kDevicePath = "/net/reactivated/Fprint/Device/0";
static constexpr const char* kDeviceInterface = "net.reactivated.Fprint.Device";

static void record(FprintdStandIn* self, std::string call) {
    std::lock_guard lock(self->mutex);
    self->calls.push_back(std::move(call));
}

static int getDefaultDevice(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FprintdStandIn*>(userdata);
    record(self, "GetDefaultDevice");
    std::lock_guard lock(self->mutex);
    if (!self->hasDevice)
        return sd_bus_error_set(error, "net.reactivated.Fprint.Error.NoSuchDevice", "No devices available");
    return sd_bus_reply_method_return(m, "o", kDevicePath);
}

static int listEnrolledFingers(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FprintdStandIn*>(userdata);
    const char* user = nullptr;
    sd_bus_message_read(m, "s", &user);
    record(self, std::string("ListEnrolledFingers(") + user + ")");
    std::vector<std::string> enrolled;
    {
        std::lock_guard lock(self->mutex);
        enrolled = self->enrolled;
    }
    if (enrolled.empty())
        return sd_bus_error_set(error, "net.reactivated.Fprint.Error.NoEnrolledPrints", "No fingerprints enrolled");
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& f : enrolled) sd_bus_message_append(reply, "s", f.c_str());
    sd_bus_message_close_container(reply);
    int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

static int recordOnly(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FprintdStandIn*>(userdata);
    std::string call = sd_bus_message_get_member(m);
    const char* arg = nullptr;
    if (sd_bus_message_peek_type(m, nullptr, nullptr) > 0 && sd_bus_message_read(m, "s", &arg) >= 0)
        call += std::string("(") + arg + ")";
    record(self, call);
    return sd_bus_reply_method_return(m, "");
}

static int verifyStart(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FprintdStandIn*>(userdata);
    const char* finger = nullptr;
    sd_bus_message_read(m, "s", &finger);
    record(self, std::string("VerifyStart(") + finger + ")");
    int r = sd_bus_reply_method_return(m, "");
    std::vector<std::pair<std::string, bool>> script;
    {
        std::lock_guard lock(self->mutex);
        script = self->verifyScript;
    }
    for (const auto& [result, done] : script)
        sd_bus_emit_signal(sd_bus_message_get_bus(m), kDevicePath, kDeviceInterface, "VerifyStatus", "sb",
                           result.c_str(), static_cast<int>(done));
    return r;
}

static const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetDefaultDevice", "", "o", getDefaultDevice, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

static const sd_bus_vtable kDeviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListEnrolledFingers", "s", "as", listEnrolledFingers, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Claim", "s", "", recordOnly, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Release", "", "", recordOnly, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("VerifyStart", "s", "", verifyStart, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("VerifyStop", "", "", recordOnly, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("VerifyStatus", "sb", 0),
    SD_BUS_VTABLE_END};

void FprintdStandIn::serveOn(BusService& service) {
    service.requestName("net.reactivated.Fprint");
    service.addObject("/net/reactivated/Fprint/Manager", "net.reactivated.Fprint.Manager", kManagerVtable, this);
    service.addObject(kDevicePath, kDeviceInterface, kDeviceVtable, this);
}

}  // namespace qm::test
