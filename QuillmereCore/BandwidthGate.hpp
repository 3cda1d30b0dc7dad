#pragma once
// Applies a mount's bandwidth schedule to its transfers. A gate is a snapshot: it reads the mount's
// schedule from the defaults suite once, when it is built; later changes reach only gates built
// afterwards.
//
// Rates: a window limit L in kbit/s becomes a stream rate R in KiB/s: 0 (no limit) without an active
// window or when L <= 0, else L / 8 (integer division) but at least 1.

#include "Platform/ISO8601.hpp"
#include "QuillmereCore/BandwidthSchedule.hpp"
#include "QuillmereCore/ThrottledStream.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qm::platform {
class Defaults;
}

namespace qm {

class BandwidthGate {
public:
    static constexpr const char* appGroupSuite = "group.com.quillmere.shared";

    // `clock` is the time source and sleeper of the gate's waits and streams.
    explicit BandwidthGate(BandwidthSchedule schedule, platform::Clock clock = platform::Clock::system());
    // Loads "bandwidthSchedule_" + mountUUID from the suite. No UUID, a suite that cannot be opened or
    // read, no stored data value, or one that is not a schedule document: the unlimited schedule.
    explicit BandwidthGate(const std::optional<std::string>& mountUUID, const std::string& suiteName = appGroupSuite,
                           platform::Clock clock = platform::Clock::system());
    // The same from a suite the caller keeps open (no file is opened for the gate).
    BandwidthGate(const std::optional<std::string>& mountUUID, const platform::Defaults& suite,
                  platform::Clock clock = platform::Clock::system());

    // After `byteCount` bytes moved in `elapsed` seconds, waits as long as the limit in force at `date`
    // requires. Never fails; cancelling `cancellation` ends the wait early.
    void throttleUpload(std::int64_t byteCount, double elapsed, Date date,
                        const platform::CancellationToken& cancellation = {}) const;
    void throttleDownload(std::int64_t byteCount, double elapsed, Date date,
                          const platform::CancellationToken& cancellation = {}) const;

    // A new stream at the rate in force at `date` (0 when none).
    std::shared_ptr<ThrottledStream> uploadStream(Date date) const;
    std::shared_ptr<ThrottledStream> downloadStream(Date date) const;

    // R of a window limit L (see above).
    static std::int64_t streamRate(std::int64_t limitKbps);

private:
    std::int64_t uploadRate(Date date) const;
    std::int64_t downloadRate(Date date) const;

    BandwidthSchedule schedule_;
    platform::Clock clock_;
};

}  // namespace qm
