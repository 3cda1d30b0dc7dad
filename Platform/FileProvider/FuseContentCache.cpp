#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/FileMove.hpp"
#include "Platform/UUID.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

namespace qm::fp::fusehost {

FuseContentCache::FuseContentCache(fs::path dir, std::string domainIdentifier, std::int64_t diskReserveBytes)
    : dir_(std::move(dir)), domainIdentifier_(std::move(domainIdentifier)), diskReserveBytes_(diskReserveBytes) {}

std::string FuseContentCache::key(const ItemIdentifier& id) const { return hashName(domainIdentifier_ + "\n" + id); }

void FuseContentCache::open(std::int64_t limit) {
    limit_ = limit;
    removeLeftovers();
    load();
    trim();
}

std::int64_t FuseContentCache::bytes() {
    auto locked = this->locked();
    return bytes_;
}

std::optional<fs::path> FuseContentCache::pin(const Locked& locked, const ItemIdentifier& id, const ItemVersion& v,
                                              std::int64_t size, CachePin& pin) {
    auto key = this->key(id);
    auto it = index_.find(key);
    if (it == index_.end() || it->second.version != hex(v.contentVersion)) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(dataPath(key), ec)) {
        // Removed behind our back: the index follows the folder.
        erase(locked, key);
        return std::nullopt;
    }
    if (it->second.size != size) {
        // Not the bytes of the item (cut short by a crash, or changed behind our back): a program
        // would read another file than the one listed. They go, and the item is fetched again.
        log().notice("Dropped the cached contents of " + id + ": " + std::to_string(it->second.size) +
                     " bytes where the item has " + std::to_string(size));
        erase(locked, key);
        return std::nullopt;
    }
    it->second.readers += 1;
    it->second.lastUse = ++useCounter_;
    pin = CachePin{key, it->second.generation};
    return dataPath(key);
}

void FuseContentCache::release(const CachePin& pin) {
    {
        auto locked = this->locked();
        auto it = index_.find(pin.key);
        // A pin of contents replaced since holds nothing of the new ones.
        if (it == index_.end() || it->second.generation != pin.generation) return;
        if (it->second.readers > 0) it->second.readers -= 1;
        if (it->second.readers > 0) return;
    }
    trim();
}

fs::path FuseContentCache::incomingPath(const std::string& key) const {
    return dir_ / (key + "." + UUID::random().uuidString() + ".incoming");
}

void FuseContentCache::erase(const Locked&, const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) {
        bytes_ -= it->second.size;
        index_.erase(it);
    }
    std::error_code ec;
    fs::remove(dataPath(key), ec);
    fs::remove(dir_ / (key + ".version"), ec);
}

void writeFileReplacing(const fs::path& path, const std::string& text, bool sync) {
    platform::writeFileReplacing(path, text, 0600, sync);
}

bool sameContents(const fs::path& a, const fs::path& b) {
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
void FuseContentCache::store(const ItemIdentifier& id, const ItemVersion& v, const fs::path& file, CachePin* pin) {
    auto incoming = incomingPath(key(id));
    std::error_code ec;
    try {
        platform::moveFileReplacing(file, incoming);
        // On the disk before it takes its name: a crash never leaves a cached file of other bytes.
        if (int err = platform::syncFile(incoming))
            throw std::system_error(err, std::generic_category(), "cannot keep the contents");
        auto locked = this->locked();
        auto entered = enter(locked, id, hex(v.contentVersion), incoming, pin ? 1 : 0);
        if (pin) *pin = entered;
    } catch (...) {
        fs::remove(incoming, ec);
        fs::remove(file, ec);
        throw;
    }
    trim();
}

CachePin FuseContentCache::enter(const Locked& locked, const ItemIdentifier& id, const std::string& version,
                                 const fs::path& incoming, int readers) {
    auto key = this->key(id);
    auto dst = dataPath(key);
    std::error_code ec;
    erase(locked, key);
    // The contents take their name before the version that names them: contents without a version
    // are dropped at the next start, never served.
    fs::rename(incoming, dst);
    try {
        writeFileReplacing(versionPath(id), version + "\n", false);
    } catch (...) {
        fs::rename(dst, incoming, ec);
        fs::remove(versionPath(id), ec);
        throw;
    }
    auto& e = index_[key];
    e.version = version;
    e.size = static_cast<std::int64_t>(fs::file_size(dst, ec));
    e.lastUse = ++useCounter_;
    e.generation = useCounter_;
    e.readers = readers;
    bytes_ += e.size;
    return CachePin{key, e.generation};
}

void FuseContentCache::retag(const ItemIdentifier& id, const ItemVersion& from, const ItemVersion& to) {
    if (from.contentVersion == to.contentVersion) return;
    auto key = this->key(id);
    auto locked = this->locked();
    auto it = index_.find(key);
    if (it == index_.end() || it->second.version != hex(from.contentVersion)) return;
    try {
        writeFileReplacing(versionPath(id), hex(to.contentVersion) + "\n", false);
        it->second.version = hex(to.contentVersion);
    } catch (...) {
        erase(locked, key);
    }
}

std::int64_t FuseContentCache::trim(std::int64_t limit) {
    std::int64_t freed = 0;
    auto locked = this->locked();
    if (bytes_ <= limit) return 0;
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [key, e] : index_) {
        if (e.readers == 0) order.emplace_back(e.lastUse, key);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [use, key] : order) {
        if (bytes_ <= limit) break;
        freed += index_[key].size;
        erase(locked, key);
    }
    return freed;
}

void FuseContentCache::ensureRoom(std::int64_t bytes) {
    auto room = [&] {
        std::error_code ec;
        auto space = fs::space(dir_, ec);
        return ec ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(space.available);
    };
    auto shortBy = bytes + diskReserveBytes_ - room();
    if (shortBy <= 0) return;
    std::int64_t held;
    {
        auto locked = this->locked();
        held = bytes_;
    }
    trim(std::max<std::int64_t>(0, held - shortBy));
    if (bytes + diskReserveBytes_ > room()) {
        throw std::system_error(ENOSPC, std::generic_category(), "the disk of the local data is nearly full");
    }
}

void FuseContentCache::load() {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    auto locked = this->locked();
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        if (entry.path().extension() != ".data") continue;
        auto key = entry.path().stem().string();
        std::ifstream in(dir_ / (key + ".version"));
        std::string version;
        if (!in || !std::getline(in, version) || version.empty()) {
            erase(locked, key);
            continue;
        }
        auto& e = index_[key];
        e.version = version;
        e.size = static_cast<std::int64_t>(entry.file_size(ec));
        bytes_ += e.size;
        found.emplace_back(entry.last_write_time(ec), key);
    }
    // The order of use is not kept across starts; the order of storing stands in for it.
    std::sort(found.begin(), found.end());
    for (const auto& [time, key] : found) {
        index_[key].lastUse = ++useCounter_;
        index_[key].generation = useCounter_;
    }
}

// What an interrupted store or record left behind.
void FuseContentCache::removeLeftovers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        auto ext = entry.path().extension();
        if (ext == ".incoming" || ext == ".tmp") fs::remove(entry.path(), ec);
    }
}

}  // namespace qm::fp::fusehost

namespace qm::fp {

std::int64_t defaultContentCacheLimit(const fs::path& dir) {
    constexpr std::int64_t most = 2ll << 30;
    std::error_code ec;
    auto space = fs::space(dir, ec);
    if (ec) return most;
    return std::min(most, static_cast<std::int64_t>(space.available / 10));
}

}  // namespace qm::fp
