#include "QuillmereCore/TouchIDManager.hpp"

namespace qm {

TouchIDManager::TouchIDManager() : factory_([] { return platform::makeFprintdContext(); }) {}

TouchIDManager& TouchIDManager::shared() {
    static TouchIDManager instance;
    return instance;
}

void TouchIDManager::setContextFactory(ContextFactory factory) {
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
}

std::unique_ptr<platform::BiometricContext> TouchIDManager::makeContext() {
    ContextFactory factory;
    {
        std::lock_guard lock(mutex_);
        factory = factory_;
    }
    return factory ? factory() : nullptr;
}

bool TouchIDManager::isBiometricAvailable() {
    auto context = makeContext();
    return context && context->canEvaluatePolicy();
}

bool TouchIDManager::authenticate(const std::string& reason) {
    auto context = makeContext();
    if (!context || !context->canEvaluatePolicy()) return false;
    // The lock is not held here: a check waits for the user, and other calls go on meanwhile.
    auto reply = context->evaluatePolicy(reason);
    if (reply.error) return false;
    return reply.success;
}

bool TouchIDManager::authorizeMount(const std::string& displayName, bool requiresAuth) {
    if (!requiresAuth) return true;
    return authenticate("Unlock " + displayName + " in Quillmere");
}

bool TouchIDManager::authorizeCredentialReveal(const std::string& host) {
    return authenticate("Reveal credentials for " + host + " in Quillmere");
}

}  // namespace qm
