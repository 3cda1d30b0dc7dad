#include "Platform/NotificationCenter.hpp"

#include <vector>

namespace qm::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter c;
    return c;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Handler handler) {
    std::lock_guard lock(mutex_);
    Token t = next_++;
    observers_[t] = {name, std::move(handler)};
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name) {
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [t, e] : observers_)
            if (e.first == name) handlers.push_back(e.second);
    }
    for (auto& h : handlers) h(name);
}

}  // namespace qm::platform
