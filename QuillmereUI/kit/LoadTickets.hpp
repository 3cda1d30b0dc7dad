#pragma once
// Loads and jobs started one after the other whose results may come back out of order: each start
// takes a ticket, and the later start wins. A result either counts only while its ticket is the last
// one taken (isCurrent), or is applied unless a later one has been applied already (admit), so an
// earlier load that ends first still shows until the later one lands.

#include <atomic>
#include <memory>

namespace qm::ui {

class LoadTickets {
public:
    class Ticket {
    public:
        // Whether no start has come after this one (nor cancelAll). Safe on any thread, so a job can
        // ask from its worker whether it is still wanted.
        bool isCurrent() const { return counter_ && counter_->load() == value_; }

    private:
        friend class LoadTickets;
        std::shared_ptr<std::atomic<unsigned>> counter_;
        unsigned value_ = 0;
    };

    Ticket begin() {
        Ticket t;
        t.counter_ = counter_;
        t.value_ = ++*counter_;
        return t;
    }

    // Whether the result of `ticket` may be applied now: not when a later-started one has been
    // applied. Records it as applied when so. GUI thread only.
    bool admit(const Ticket& ticket) {
        if (ticket.value_ < applied_) return false;
        applied_ = ticket.value_;
        return true;
    }

    // Overtakes every running job (their owner is going away).
    void cancelAll() { ++*counter_; }

private:
    std::shared_ptr<std::atomic<unsigned>> counter_ = std::make_shared<std::atomic<unsigned>>(0);
    unsigned applied_ = 0;
};

}  // namespace qm::ui
