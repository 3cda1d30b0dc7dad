#pragma once
#include "Platform/Biometrics.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qm {

// Asks the user to confirm an action with a biometric check. Every answer is yes or no; no error
// reaches the caller. Each operation uses a fresh authentication context, so no success is reused;
// a second call during a check runs its own check.
class TouchIDManager {
public:
    using ContextFactory = std::function<std::unique_ptr<platform::BiometricContext>()>;

    static TouchIDManager& shared();

    // Whether biometrics can be used now (a reader with an enrolled finger).
    bool isBiometricAvailable();
    // True only when the user passed the check shown with the reason. Unavailable biometrics give
    // false without any prompt; a failed, cancelled or timed-out check gives false.
    bool authenticate(const std::string& reason);
    // True at once when the mount needs no authorisation; otherwise a check with
    // "Unlock <display name> in Quillmere".
    bool authorizeMount(const std::string& displayName, bool requiresAuth);
    // A check with "Reveal credentials for <host> in Quillmere".
    bool authorizeCredentialReveal(const std::string& host);

    // Where contexts come from (fprintd unless replaced, as tests do).
    void setContextFactory(ContextFactory factory);

private:
    TouchIDManager();
    std::unique_ptr<platform::BiometricContext> makeContext();

    std::mutex mutex_;
    ContextFactory factory_;
};

}  // namespace qm
