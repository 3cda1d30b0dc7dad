#include "QuillmereCore/BandwidthGate.hpp"

#include "Platform/Defaults.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;

namespace {

// Virtual time. Sleeps are recorded. With `autoAdvance` every sleep moves the clock by its length at
// once; otherwise a sleep waits a real millisecond (or until cancelled) and the test moves the clock.
// The clock it hands out shares ownership of it: a stream's timer may outlive the test's own reference.
class FakeClock : public std::enable_shared_from_this<FakeClock> {
public:
    explicit FakeClock(bool autoAdvance) : autoAdvance_(autoAdvance) {}

    platform::Clock clock() {
        auto self = shared_from_this();
        return platform::Clock{[self] { return Date(std::chrono::nanoseconds(self->nowNs_.load())); },
                               [self](std::chrono::nanoseconds d, const platform::CancellationToken& token) {
                                   if (!self->autoAdvance_)
                                       return token.sleepFor(std::min<std::chrono::nanoseconds>(d, 1ms));
                                   {
                                       std::lock_guard lock(self->mutex_);
                                       self->sleeps_.push_back(d);
                                   }
                                   if (token.isCancelled()) return false;
                                   self->nowNs_ += d.count();
                                   return true;
                               }};
    }
    void advance(std::chrono::nanoseconds d) { nowNs_ += d.count(); }
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(nowNs_.load()); }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    bool autoAdvance_;
    std::atomic<std::int64_t> nowNs_{0};
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

// What a delivery received: chunk sizes, the virtual time of each, and the threads it ran on.
struct Received {
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::vector<std::chrono::nanoseconds> times;
    std::vector<std::thread::id> threads;
    std::size_t total = 0;

    ThrottledStream::Delivery into(const std::shared_ptr<FakeClock>& clock) {
        return [this, clock](ThrottledStream::Bytes b) {
            std::lock_guard lock(mutex);
            sizes.push_back(b.size());
            times.push_back(clock ? clock->elapsed() : 0ns);
            threads.push_back(std::this_thread::get_id());
            total += b.size();
        };
    }
    std::size_t chunks() {
        std::lock_guard lock(mutex);
        return sizes.size();
    }
};

// Waits (in real time, at most 5 s) until the condition holds.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 5000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

Date mondayNoon() {
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 3;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

BandwidthSchedule mondays(std::int64_t up, std::int64_t down) {
    return BandwidthSchedule{1, {{{"mon"}, std::nullopt, std::nullopt, up, down}}, false};
}

TEST(BandwidthGateTest, StreamRateFromWindowLimit) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{-3, 0}, {0, 0}, {1, 1}, {15, 1}, {16, 2}, {2048, 256}};
    for (auto [kbps, rate] : cases) EXPECT_EQ(BandwidthGate::streamRate(kbps), rate) << kbps;
}

TEST(BandwidthGateTest, WaitsAfterATransferAsTheLimitRequires) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::int64_t up, down;
        bool upload;
        std::int64_t bytes;
        double elapsed;
        std::optional<std::chrono::nanoseconds> sleep;
        Date at = mondayNoon();
    };
    const Case cases[] = {
        {"1 MiB at 256 KiB/s after 1 s", 2048, 0, true, 1048576, 1.0, 3s},
        {"1 MiB at 256 KiB/s after 5 s", 2048, 0, true, 1048576, 5.0, {}},
        {"minimum rate of 1 KiB/s", 4, 0, true, 2048, 0.5, 1500ms},
        {"not-a-number elapsed is ignored", 4, 0, true, 2048, nan, 2s},
        {"negative elapsed is ignored", 4, 0, true, 2048, -7.0, 2s},
        {"nothing moved", 4, 0, true, 0, 0.0, {}},
        {"upload limit 0: uploads pass", 0, 8, true, 4096, 0.0, {}},
        {"upload limit 0: downloads follow down_kbps", 0, 8, false, 4096, 0.0, 4s},
        {"outside every window", 8, 8, true, 4096, 0.0, {}, mondayNoon() + 24h},
        {"rounded to whole nanoseconds", 24, 0, true, 1, 0.0, std::chrono::nanoseconds(325521)},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<FakeClock>(true);
        BandwidthGate gate(mondays(c.up, c.down), clock->clock());
        if (c.upload)
            gate.throttleUpload(c.bytes, c.elapsed, c.at);
        else
            gate.throttleDownload(c.bytes, c.elapsed, c.at);
        auto sleeps = clock->sleeps();
        if (c.sleep) {
            ASSERT_EQ(sleeps.size(), 1u) << c.what;
            EXPECT_EQ(sleeps[0], *c.sleep) << c.what;
        } else {
            EXPECT_TRUE(sleeps.empty()) << c.what;
        }
    }
    // An absurd transfer waits the longest time a 64-bit count of nanoseconds holds.
    auto clock = std::make_shared<FakeClock>(true);
    ThrottledStream(1, clock->clock()).enforceRateLimit(INT64_MAX, 0);
    EXPECT_EQ(clock->sleeps().at(0).count(), INT64_MAX);

    // A cancelled wait returns early, without an error.
    platform::CancellationToken cancelled;
    cancelled.cancel();
    BandwidthGate(mondays(8, 8)).throttleDownload(1 << 30, 0, mondayNoon(), cancelled);
}

TEST(BandwidthGateTest, ReadsTheMountsStoredScheduleOnce) {
    test::ScopedHome home;
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const std::string key = std::string("bandwidthSchedule_") + uuid;
    auto suite = platform::Defaults::suite(BandwidthGate::appGroupSuite);
    using Rates = std::pair<std::int64_t, std::int64_t>;
    auto rateFor = [&](const std::optional<std::string>& id,
                       const std::string& suiteName = BandwidthGate::appGroupSuite) {
        BandwidthGate gate(id, suiteName);
        return std::pair(gate.uploadStream(mondayNoon())->limitKbps(), gate.downloadStream(mondayNoon())->limitKbps());
    };
    auto bytes = [](const std::string& s) { return platform::Defaults::Bytes(s.begin(), s.end()); };
    const std::string doc = nlohmann::json(mondays(2048, 64)).dump();

    EXPECT_EQ(rateFor(uuid), Rates(0, 0));  // nothing stored
    suite->setData(key, bytes(doc));
    EXPECT_EQ(rateFor(uuid), Rates(256, 8));
    EXPECT_EQ(rateFor(std::nullopt), Rates(0, 0));
    EXPECT_EQ(rateFor(uuid, ""), Rates(0, 0));  // no such suite
    EXPECT_EQ(rateFor(uuid, "other.suite"), Rates(0, 0));

    BandwidthGate snapshot{std::optional<std::string>(uuid)};
    suite->setString(key, doc);  // a text, not a data value
    EXPECT_EQ(rateFor(uuid), Rates(0, 0));
    EXPECT_EQ(snapshot.uploadStream(mondayNoon())->limitKbps(), 256);
    suite->setData(key, bytes(R"({"schedule_version":1})"));
    EXPECT_EQ(rateFor(uuid), Rates(0, 0));

    platform::Defaults::suite("other.suite")->setData(key, bytes(doc));
    EXPECT_EQ(rateFor(uuid, "other.suite"), Rates(256, 8));
}

TEST(ThrottledStreamTest, UnlimitedOrEmptyDataIsDeliveredAtOnce) {
    for (auto [rate, size] : {std::pair<std::int64_t, std::size_t>{0, 10000}, {-1, 10}, {5, 0}}) {
        ThrottledStream stream(rate);
        Received got;
        stream.throttle(ThrottledStream::Bytes(size, 1), got.into(nullptr));
        ASSERT_EQ(got.sizes, std::vector<std::size_t>{size});
        EXPECT_EQ(got.threads[0], std::this_thread::get_id());
    }
}

TEST(ThrottledStreamTest, ChunksFollowTheInterval) {
    EXPECT_EQ(ThrottledStream::chunkInterval(1), 4s);
    EXPECT_EQ(ThrottledStream::chunkInterval(256), 15625us);
    EXPECT_EQ(ThrottledStream::chunkInterval(3), std::chrono::nanoseconds(1333333333));

    struct Case {
        std::int64_t rate;
        std::size_t size;
        std::vector<std::size_t> chunks;
        std::vector<std::chrono::nanoseconds> times;
    };
    const Case cases[] = {
        {1, 8193, {4096, 4096, 1}, {0s, 4s, 8s}},
        {256, 10000, {4096, 4096, 1808}, {0ms, 15625us, 31250us}},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<FakeClock>(true);
        ThrottledStream stream(c.rate, clock->clock());
        Received got;
        stream.throttle(ThrottledStream::Bytes(c.size, 7), got.into(clock));
        ASSERT_TRUE(eventually([&] { return got.chunks() == c.chunks.size(); }));
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(got.sizes, c.chunks);
        EXPECT_EQ(got.times, c.times);
        EXPECT_NE(got.threads[0], std::this_thread::get_id());
    }
}

TEST(ThrottledStreamTest, CancelStopsTheLatestDeliveryOnly) {
    auto clock = std::make_shared<FakeClock>(false);
    ThrottledStream stream(1, clock->clock());  // one chunk every 4 s
    Received first, second;
    stream.throttle(ThrottledStream::Bytes(4 * 4096, 1), first.into(clock));
    ASSERT_TRUE(eventually([&] { return first.chunks() == 1; }));  // the first chunk comes at once
    clock->advance(4s);
    ASSERT_TRUE(eventually([&] { return first.chunks() == 2; }));

    stream.throttle(ThrottledStream::Bytes(3 * 4096, 2), second.into(clock));
    ASSERT_TRUE(eventually([&] { return second.chunks() == 1; }));
    stream.cancel();
    clock->advance(100s);
    ASSERT_TRUE(eventually([&] { return first.chunks() == 4; }));  // the earlier delivery runs to its end
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(second.chunks(), 1u);
    EXPECT_EQ(first.total, 4u * 4096);

    // Cancelling with nothing running, and cancelling twice, are harmless.
    stream.cancel();
    stream.cancel();
}

TEST(ThrottledStreamTest, DeliveryOutlivesTheStream) {
    auto clock = std::make_shared<FakeClock>(false);
    Received kept;
    {
        ThrottledStream stream(1, clock->clock());
        stream.throttle(ThrottledStream::Bytes(3 * 4096 + 5, 1), kept.into(clock));
    }
    clock->advance(100s);
    ASSERT_TRUE(eventually([&] { return kept.chunks() == 4; }));
    std::lock_guard lock(kept.mutex);
    EXPECT_EQ(kept.total, 3u * 4096 + 5);
}

}  // namespace
