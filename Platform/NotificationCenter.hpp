#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qm::platform {

// In-process publish/subscribe by notification name (the process-local default notification centre).
// Observers run synchronously on the posting thread, outside the centre's lock.
class NotificationCenter {
public:
    using Handler = std::function<void(const std::string& name)>;
    using Token = int;

    static NotificationCenter& defaultCenter();

    Token addObserver(const std::string& name, Handler handler);
    void removeObserver(Token token);
    void post(const std::string& name);

private:
    std::mutex mutex_;
    Token next_ = 1;
    std::map<Token, std::pair<std::string, Handler>> observers_;
};

}  // namespace qm::platform
