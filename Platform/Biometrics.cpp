#include "Platform/Biometrics.hpp"

#include "Platform/DBus.hpp"
#include "Platform/UserNotifications.hpp"

#include <cstdlib>

namespace qm::platform {

namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManagerInterface = "net.reactivated.Fprint.Manager";
constexpr const char* kDeviceInterface = "net.reactivated.Fprint.Device";
// An empty user name stands for the user of the calling process.
constexpr const char* kCurrentUser = "";

class FprintdContext final : public BiometricContext {
public:
    explicit FprintdContext(FprintdOptions options) : options_(options) {}

    bool canEvaluatePolicy() override { return connectToReader(); }

    Reply evaluatePolicy(const std::string& reason) override {
        if (!connectToReader()) return {false, "no fingerprint reader with an enrolled finger"};
        if (!callDevice("Claim", "s", kCurrentUser)) return {false, "the fingerprint reader is busy"};

        VerifyState state;
        sd_bus_slot* rawSlot = nullptr;
        if (sd_bus_match_signal(bus_.get(), &rawSlot, nullptr, device_.c_str(), kDeviceInterface, "VerifyStatus",
                                &FprintdContext::onVerifyStatus, &state) < 0) {
            callDevice("Release", "");
            return {false, "cannot follow the fingerprint reader"};
        }
        dbus::SlotPtr slot(rawSlot);

        auto shown = UserNotifications::add({"quillmere.biometric", UserNotifications::kApplicationName,
                                             reason + "\nTouch the fingerprint reader."});
        Reply reply;
        if (!callDevice("VerifyStart", "s", "any")) {
            reply = {false, "the fingerprint check could not start"};
        } else {
            waitForResult(state);
            callDevice("VerifyStop", "");
            if (!state.done)
                reply = {false, state.disconnected ? "the fingerprint reader went away" : "timed out"};
            else if (state.result == "verify-match")
                reply = {true, std::nullopt};
            else
                reply = {false, state.result};
        }
        callDevice("Release", "");
        if (shown) UserNotifications::close(*shown);
        return reply;
    }

private:
    struct VerifyState {
        bool done = false;
        bool disconnected = false;
        std::string result;
    };

    static int onVerifyStatus(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* state = static_cast<VerifyState*>(userdata);
        const char* result = nullptr;
        int done = 0;
        if (sd_bus_message_read(m, "sb", &result, &done) < 0) return 0;
        if (done && !state->done) {
            state->done = true;
            state->result = result ? result : "";
        }
        return 0;
    }

    // The default reader, when it has at least one finger enrolled for this user.
    bool connectToReader() {
        if (bus_ && !device_.empty()) return true;
        device_.clear();
        bus_ = dbus::openSystemBus();
        if (!bus_) return false;
        dbus::Error err;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus_.get(), kService, kManagerPath, kManagerInterface, "GetDefaultDevice", err.get(),
                               &reply, "") < 0)
            return false;
        dbus::MessagePtr owned(reply);
        const char* path = nullptr;
        if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return false;
        const std::string device = path;

        dbus::Error listErr;
        sd_bus_message* fingers = nullptr;
        if (sd_bus_call_method(bus_.get(), kService, device.c_str(), kDeviceInterface, "ListEnrolledFingers",
                               listErr.get(), &fingers, "s", kCurrentUser) < 0)
            return false;
        dbus::MessagePtr ownedFingers(fingers);
        char** names = nullptr;
        if (sd_bus_message_read_strv(fingers, &names) < 0) return false;
        bool any = names && names[0];
        for (char** n = names; n && *n; ++n) free(*n);
        free(names);
        if (any) device_ = device;
        return any;
    }

    template <class... Args>
    bool callDevice(const char* method, const char* signature, Args... args) {
        dbus::Error err;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus_.get(), kService, device_.c_str(), kDeviceInterface, method, err.get(), &reply,
                                   signature, args...);
        if (r >= 0) sd_bus_message_unref(reply);
        return r >= 0;
    }

    void waitForResult(VerifyState& state) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + options_.verifyTimeout;
        while (!state.done) {
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) {
                state.disconnected = true;
                return;
            }
            if (r > 0) continue;
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return;
            auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            if (sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(usec)) < 0) {
                state.disconnected = true;
                return;
            }
        }
    }

    FprintdOptions options_;
    dbus::BusPtr bus_;
    std::string device_;
};

}  // namespace

std::unique_ptr<BiometricContext> makeFprintdContext(FprintdOptions options) {
    return std::make_unique<FprintdContext>(options);
}

}  // namespace qm::platform
