#include "QuillmereFileProvider/FileProviderExtensionDetail.hpp"

#include "Platform/Defaults.hpp"
#include "Platform/Paths.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

namespace qm {

using namespace extension_detail;

namespace {

std::mutex gClockMutex;
// Never destroyed, as the group suites below: workers may still read them while the process ends.
platform::Clock& clockStorage() {
    static auto* clock = new platform::Clock(platform::Clock::system());
    return *clock;
}

// The group suite that holds the bandwidth schedules, kept open for the process (one per group
// container, which only tests move): every transfer reads its mount's schedule afresh from the file
// without opening the database again.
std::shared_ptr<platform::Defaults> groupSuite() {
    static auto* mutex = new std::mutex;
    static auto* open = new std::map<std::filesystem::path, std::shared_ptr<platform::Defaults>>;
    const auto container = platform::groupContainer();
    std::lock_guard lock(*mutex);
    auto& suite = (*open)[container];
    if (!suite) suite = platform::Defaults::suite(BandwidthGate::appGroupSuite);
    return suite;
}

}  // namespace

platform::Clock extension_detail::currentClock() {
    std::lock_guard lock(gClockMutex);
    return clockStorage();
}

BandwidthGate extension_detail::currentGate(const std::optional<std::string>& mount, const platform::Clock& clock) {
    if (auto suite = groupSuite()) return BandwidthGate(mount, *suite, clock);
    return BandwidthGate(BandwidthSchedule::unlimited(), clock);
}

void extension_detail::throttleDownload(const std::optional<std::string>& mount, std::int64_t bytes, Date start) {
    const auto clock = currentClock();
    const Date now = clock.now();
    currentGate(mount, clock).throttleDownload(bytes, std::chrono::duration<double>(now - start).count(), now);
}
void extension_detail::throttleUpload(const std::optional<std::string>& mount, std::int64_t bytes, Date start) {
    const auto clock = currentClock();
    const Date now = clock.now();
    currentGate(mount, clock).throttleUpload(bytes, std::chrono::duration<double>(now - start).count(), now);
}

void extension_detail::prepareTransfers(const fp::DomainIdentifier& domain) {
    static std::once_flag once;
    std::call_once(once, [&domain] {
        platform::TaskPool::shared().submit([mount = AdapterCache::mountUUIDText(domain)] {
            try {
                (void)currentGate(mount, currentClock());  // opens the suite's database
            } catch (...) {
                // The first transfer reads it again and reports what it meets.
            }
            (void)platform::TaskPool::transfers();
        });
    });
}

void FileProviderExtension::setClockForTesting(std::optional<platform::Clock> clock) {
    std::lock_guard lock(gClockMutex);
    clockStorage() = clock ? *clock : platform::Clock::system();
}

}  // namespace qm
