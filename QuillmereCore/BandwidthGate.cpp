#include "QuillmereCore/BandwidthGate.hpp"

#include "Platform/Defaults.hpp"

#include <exception>

namespace qm {
namespace {

BandwidthSchedule loadSchedule(const std::optional<std::string>& mountUUID, const platform::Defaults& suite) {
    if (!mountUUID) return BandwidthSchedule::unlimited();
    try {
        auto data = suite.data(BandwidthSchedule::defaultsKeyPrefix + *mountUUID);
        if (!data) return BandwidthSchedule::unlimited();
        return BandwidthSchedule::parse(std::string(data->begin(), data->end()));
    } catch (const std::exception&) {
        return BandwidthSchedule::unlimited();
    }
}

BandwidthSchedule loadSchedule(const std::optional<std::string>& mountUUID, const std::string& suiteName) {
    if (!mountUUID) return BandwidthSchedule::unlimited();
    try {
        auto suite = platform::Defaults::suite(suiteName);
        if (!suite) return BandwidthSchedule::unlimited();
        return loadSchedule(mountUUID, *suite);
    } catch (const std::exception&) {
        return BandwidthSchedule::unlimited();
    }
}

}  // namespace

BandwidthGate::BandwidthGate(BandwidthSchedule schedule, platform::Clock clock)
    : schedule_(std::move(schedule)), clock_(std::move(clock)) {}

BandwidthGate::BandwidthGate(const std::optional<std::string>& mountUUID, const std::string& suiteName,
                             platform::Clock clock)
    : BandwidthGate(loadSchedule(mountUUID, suiteName), std::move(clock)) {}

BandwidthGate::BandwidthGate(const std::optional<std::string>& mountUUID, const platform::Defaults& suite,
                             platform::Clock clock)
    : BandwidthGate(loadSchedule(mountUUID, suite), std::move(clock)) {}

std::int64_t BandwidthGate::streamRate(std::int64_t limitKbps) {
    if (limitKbps <= 0) return 0;
    return std::max<std::int64_t>(limitKbps / 8, 1);
}

std::int64_t BandwidthGate::uploadRate(Date date) const {
    auto w = schedule_.activeWindow(date);
    return w ? streamRate(w->upKbps) : 0;
}

std::int64_t BandwidthGate::downloadRate(Date date) const {
    auto w = schedule_.activeWindow(date);
    return w ? streamRate(w->downKbps) : 0;
}

void BandwidthGate::throttleUpload(std::int64_t byteCount, double elapsed, Date date,
                                   const platform::CancellationToken& cancellation) const {
    ThrottledStream(uploadRate(date), clock_).enforceRateLimit(byteCount, elapsed, cancellation);
}

void BandwidthGate::throttleDownload(std::int64_t byteCount, double elapsed, Date date,
                                     const platform::CancellationToken& cancellation) const {
    ThrottledStream(downloadRate(date), clock_).enforceRateLimit(byteCount, elapsed, cancellation);
}

std::shared_ptr<ThrottledStream> BandwidthGate::uploadStream(Date date) const {
    return std::make_shared<ThrottledStream>(uploadRate(date), clock_);
}

std::shared_ptr<ThrottledStream> BandwidthGate::downloadStream(Date date) const {
    return std::make_shared<ThrottledStream>(downloadRate(date), clock_);
}

}  // namespace qm
