#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/FileMove.hpp"
#include "Platform/UUID.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

namespace qm::fp {
using namespace fusehost;

std::optional<fs::path> FuseHost::Impl::pinCached(const ItemIdentifier& id, const ItemVersion& v, std::int64_t size,
                                                  CachePin& pin) {
    auto key = cacheKey(id);
    auto it = cacheIndex.find(key);
    if (it == cacheIndex.end() || it->second.version != hex(v.contentVersion)) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(cacheData(key), ec)) {
        // Removed behind our back: the index follows the folder.
        eraseCacheEntry(key);
        return std::nullopt;
    }
    if (it->second.size != size) {
        // Not the bytes of the item (cut short by a crash, or changed behind our back): a program
        // would read another file than the one listed. They go, and the item is fetched again.
        log().notice("Dropped the cached contents of " + id + ": " + std::to_string(it->second.size) +
                     " bytes where the item has " + std::to_string(size));
        eraseCacheEntry(key);
        return std::nullopt;
    }
    it->second.readers += 1;
    it->second.lastUse = ++useCounter;
    pin = CachePin{key, it->second.generation};
    return cacheData(key);
}

void FuseHost::Impl::releaseCached(const CachePin& pin) {
    {
        std::lock_guard lock(cacheMu);
        auto it = cacheIndex.find(pin.key);
        // A pin of contents replaced since holds nothing of the new ones.
        if (it == cacheIndex.end() || it->second.generation != pin.generation) return;
        if (it->second.readers > 0) it->second.readers -= 1;
        if (it->second.readers > 0) return;
    }
    trimCache(cacheLimit);
}

fs::path FuseHost::Impl::incomingPath(const std::string& key) const {
    return cacheDir() / (key + "." + UUID::random().uuidString() + ".incoming");
}

void FuseHost::Impl::eraseCacheEntry(const std::string& key) {
    if (auto it = cacheIndex.find(key); it != cacheIndex.end()) {
        cacheBytes -= it->second.size;
        cacheIndex.erase(it);
    }
    std::error_code ec;
    fs::remove(cacheData(key), ec);
    fs::remove(cacheDir() / (key + ".version"), ec);
}

void fusehost::writeFileReplacing(const fs::path& path, const std::string& text, bool sync) {
    platform::writeFileReplacing(path, text, 0600, sync);
}

bool fusehost::sameContents(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 16), by(1 << 16);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return x.eof() && y.eof();
}

// The file comes in under a name of its own (a copy across file systems may be slow and is made
// outside the lock); the entry's files and its place in the index then change together.
void FuseHost::Impl::storeInCache(const ItemIdentifier& id, const ItemVersion& v, const fs::path& file, CachePin* pin) {
    auto incoming = incomingPath(cacheKey(id));
    std::error_code ec;
    try {
        platform::moveFileReplacing(file, incoming);
        // On the disk before it takes its name: a crash never leaves a cached file of other bytes.
        if (int err = platform::syncFile(incoming)) throw std::system_error(err, std::generic_category(), "cannot keep the contents");
        std::lock_guard lock(cacheMu);
        auto entered = enterInCache(id, hex(v.contentVersion), incoming, pin ? 1 : 0);
        if (pin) *pin = entered;
    } catch (...) {
        fs::remove(incoming, ec);
        fs::remove(file, ec);
        throw;
    }
    trimCache(cacheLimit);
}

FuseHost::Impl::CachePin FuseHost::Impl::enterInCache(const ItemIdentifier& id, const std::string& version,
                                                       const fs::path& incoming, int readers) {
    auto key = cacheKey(id);
    auto dst = cacheData(key);
    std::error_code ec;
    eraseCacheEntry(key);
    // The contents take their name before the version that names them: contents without a version
    // are dropped at the next start, never served.
    fs::rename(incoming, dst);
    try {
        writeFileReplacing(cacheMeta(id), version + "\n", false);
    } catch (...) {
        fs::rename(dst, incoming, ec);
        fs::remove(cacheMeta(id), ec);
        throw;
    }
    auto& e = cacheIndex[key];
    e.version = version;
    e.size = static_cast<std::int64_t>(fs::file_size(dst, ec));
    e.lastUse = ++useCounter;
    e.generation = useCounter;
    e.readers = readers;
    cacheBytes += e.size;
    return CachePin{key, e.generation};
}

std::int64_t FuseHost::Impl::trimCache(std::int64_t limit) {
    std::int64_t freed = 0;
    std::lock_guard lock(cacheMu);
    if (cacheBytes <= limit) return 0;
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [key, e] : cacheIndex) {
        if (e.readers == 0) order.emplace_back(e.lastUse, key);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [use, key] : order) {
        if (cacheBytes <= limit) break;
        freed += cacheIndex[key].size;
        eraseCacheEntry(key);
    }
    return freed;
}

void FuseHost::Impl::ensureRoom(std::int64_t bytes) {
    auto room = [&] {
        std::error_code ec;
        auto space = fs::space(cacheDir(), ec);
        return ec ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(space.available);
    };
    auto shortBy = bytes + opt.diskReserveBytes - room();
    if (shortBy <= 0) return;
    std::int64_t held;
    {
        std::lock_guard lock(cacheMu);
        held = cacheBytes;
    }
    trimCache(std::max<std::int64_t>(0, held - shortBy));
    if (bytes + opt.diskReserveBytes > room()) {
        throw std::system_error(ENOSPC, std::generic_category(), "the disk of the local data is nearly full");
    }
}

void FuseHost::Impl::loadCacheIndex() {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    std::lock_guard lock(cacheMu);
    for (const auto& entry : fs::directory_iterator(cacheDir(), ec)) {
        if (entry.path().extension() != ".data") continue;
        auto key = entry.path().stem().string();
        std::ifstream in(cacheDir() / (key + ".version"));
        std::string version;
        if (!in || !std::getline(in, version) || version.empty()) {
            eraseCacheEntry(key);
            continue;
        }
        auto& e = cacheIndex[key];
        e.version = version;
        e.size = static_cast<std::int64_t>(entry.file_size(ec));
        cacheBytes += e.size;
        found.emplace_back(entry.last_write_time(ec), key);
    }
    // The order of use is not kept across starts; the order of storing stands in for it.
    std::sort(found.begin(), found.end());
    for (const auto& [time, key] : found) {
        cacheIndex[key].lastUse = ++useCounter;
        cacheIndex[key].generation = useCounter;
    }
}

std::int64_t defaultContentCacheLimit(const fs::path& dir) {
    constexpr std::int64_t most = 2ll << 30;
    std::error_code ec;
    auto space = fs::space(dir, ec);
    if (ec) return most;
    return std::min(most, static_cast<std::int64_t>(space.available / 10));
}

// What an interrupted store or record left behind.
void FuseHost::Impl::removeLeftovers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cacheDir(), ec)) {
        auto ext = entry.path().extension();
        if (ext == ".incoming" || ext == ".tmp") fs::remove(entry.path(), ec);
    }
}

void FuseHost::Impl::dropCache(const ItemIdentifier& id) {
    {
        std::lock_guard lock(cacheMu);
        eraseCacheEntry(cacheKey(id));
    }
    discardDownload(id);
}

std::shared_ptr<std::mutex> FuseHost::Impl::contentLock(fuse_ino_t ino) {
    std::lock_guard lock(mu);
    auto& m = contentLocks[ino];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

}  // namespace qm::fp
