#pragma once
// Sources of path updates and power messages that the tests drive by hand.

#include "QuillmereProtocols/NetworkMonitor.hpp"
#include "QuillmereProtocols/PowerMonitor.hpp"

namespace qm::test {

class FakePathSource : public NetworkPathSource {
public:
    void start(std::function<void(const NetworkPath&)> onUpdate) override {
        ++starts;
        handler = std::move(onUpdate);
    }
    void cancel() override { handler = nullptr; }
    void emit(bool satisfied, bool expensive = false) {
        if (handler) handler(NetworkPath{satisfied, expensive});
    }

    int starts = 0;
    std::function<void(const NetworkPath&)> handler;
};

class FakePowerSource : public PowerEventSource {
public:
    bool start(std::function<void(PowerMessage)> onMessage) override {
        ++starts;
        if (!registrationWorks) return false;
        handler = std::move(onMessage);
        return true;
    }
    void acknowledge() override { ++acknowledgements; }
    void stop() override { handler = nullptr; }
    void emit(PowerMessage m) {
        if (handler) handler(m);
    }

    bool registrationWorks = true;
    int starts = 0;
    int acknowledgements = 0;
    std::function<void(PowerMessage)> handler;
};

}  // namespace qm::test
