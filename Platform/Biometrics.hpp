#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform {

// One authentication context: asks whether biometrics can be used now and runs one biometric check.
// A context is used for one check and dropped, so no success carries over to a later check.
class BiometricContext {
public:
    struct Reply {
        bool success = false;
        std::optional<std::string> error;  // why the check did not pass (no match, timed out, ...)
    };

    virtual ~BiometricContext() = default;
    // Whether a reader is present with a finger enrolled for this user.
    virtual bool canEvaluatePolicy() = 0;
    // Shows the reason to the user and waits for one check; never throws.
    virtual Reply evaluatePolicy(const std::string& reason) = 0;
};

// Contexts over fprintd on the system bus. The reason is shown as a desktop notification while the
// reader waits for a finger; a check that sees no finger within `verifyTimeout` ends like a
// cancelled prompt.
struct FprintdOptions {
    std::chrono::milliseconds verifyTimeout{30000};
};
std::unique_ptr<BiometricContext> makeFprintdContext(FprintdOptions options = {});

}  // namespace qm::platform
