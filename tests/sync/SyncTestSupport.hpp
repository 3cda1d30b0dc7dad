#pragma once
#include "Platform/Clock.hpp"
#include "Platform/ISO8601.hpp"
#include "Platform/SQLite.hpp"
#include "support/TestSupport.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// A clock whose time moves only when told to or when something sleeps on it: a sleep advances the
// time by its length at once and is recorded. After `blockAfter` sleeps, further sleeps wait for
// their token to be cancelled (so a repeating activity stops at a known run).
class ManualClock {
public:
    explicit ManualClock(Date start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + std::chrono::hours(14))
        : state_(std::make_shared<State>()) {
        state_->now = start;
    }

    Date now() const {
        std::lock_guard lock(state_->mutex);
        return state_->now;
    }
    void advance(double seconds) {
        std::lock_guard lock(state_->mutex);
        state_->now = platform::addingSeconds(state_->now, seconds);
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(state_->mutex);
        return state_->sleeps;
    }
    void blockAfter(std::size_t sleeps) {
        std::lock_guard lock(state_->mutex);
        state_->blockAfter = sleeps;
    }
    // Called after each recorded sleep, before it returns.
    void onSleep(std::function<void()> hook) {
        std::lock_guard lock(state_->mutex);
        state_->onSleep = std::move(hook);
    }

    platform::Clock clock() const {
        auto s = state_;
        return platform::Clock{
            [s] {
                std::lock_guard lock(s->mutex);
                return s->now;
            },
            [s](std::chrono::nanoseconds d, const platform::CancellationToken& token) {
                std::function<void()> hook;
                bool hold = false;
                {
                    std::lock_guard lock(s->mutex);
                    hold = s->sleeps.size() >= s->blockAfter;
                    if (!hold) {
                        if (token.isCancelled()) return false;
                        s->sleeps.push_back(std::chrono::duration<double>(d).count());
                        s->now += std::chrono::duration_cast<Date::duration>(d);
                        hook = s->onSleep;
                    }
                }
                if (hold) {
                    while (token.sleepFor(std::chrono::hours(1))) {
                    }
                    return false;
                }
                if (hook) hook();
                return !token.isCancelled();
            },
        };
    }

    std::string stamp(double secondsFromNow = 0) const {
        return iso8601::formatWithMilliseconds(platform::addingSeconds(now(), secondsFromNow));
    }

private:
    struct State {
        std::mutex mutex;
        Date now;
        std::vector<double> sleeps;
        std::size_t blockAfter = static_cast<std::size_t>(-1);
        std::function<void()> onSleep;
    };
    std::shared_ptr<State> state_;
};

// A private home with the storage root of the sync queue and the audit log pointed at a folder of
// its own (as the test variable does in the programs).
class ScopedStorageRoot {
public:
    ScopedStorageRoot()
        : root_(home_.root() / "storage"), env_("QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", root_.string()) {}
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path library() const { return root_ / "Library"; }
    const ScopedHome& home() const { return home_; }

private:
    ScopedHome home_;
    std::filesystem::path root_;
    ScopedEnv env_;
};

// The table's columns as "name TYPE [NOT NULL] [DEFAULT x] [PK]", read from the file itself.
inline std::vector<std::string> describeColumns(const std::filesystem::path& file, const std::string& table) {
    auto db = sql::Database::open(file);
    auto st = db->prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    st.bind(1, table);
    std::vector<std::string> out;
    while (st.step()) {
        std::string c = st.columnText(0) + " " + st.columnText(1);
        if (st.columnInt64(2)) c += " NOT NULL";
        if (!st.isNull(3)) c += " DEFAULT " + st.columnText(3);
        if (st.columnInt64(4)) c += " PK";
        out.push_back(c);
    }
    return out;
}

// The CREATE statement stored for a table or an index.
inline std::string storedSQL(const std::filesystem::path& file, const std::string& name) {
    auto db = sql::Database::open(file);
    auto st = db->prepare("SELECT sql FROM sqlite_master WHERE name = ?");
    st.bind(1, name);
    return st.step() ? st.columnText(0) : std::string();
}

// Polls `done` until it holds or about ten seconds have passed.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace qm::test
