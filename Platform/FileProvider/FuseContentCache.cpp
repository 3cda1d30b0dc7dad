#include "Platform/FileProvider/FuseHostImpl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

namespace qm::fp {
using namespace fusehost;

std::optional<fs::path> FuseHost::Impl::pinCached(const ItemIdentifier& id, const ItemVersion& v) {
    std::ifstream in(cacheMeta(id));
    std::string stored;
    if (!in || !std::getline(in, stored)) return std::nullopt;
    if (stored != hex(v.contentVersion)) return std::nullopt;
    std::lock_guard lock(cacheMu);
    auto it = cacheIndex.find(cacheKey(id));
    if (it == cacheIndex.end() || !fs::exists(cachePath(id))) return std::nullopt;
    it->second.readers += 1;
    it->second.lastUse = ++useCounter;
    return cachePath(id);
}

void FuseHost::Impl::releaseCached(const std::string& key) {
    {
        std::lock_guard lock(cacheMu);
        auto it = cacheIndex.find(key);
        if (it == cacheIndex.end()) return;
        if (it->second.readers > 0) it->second.readers -= 1;
        if (it->second.readers > 0) return;
    }
    trimCache(cacheLimit);
}

void fusehost::writeFileReplacing(const fs::path& path, const std::string& text, bool sync) {
    auto tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.filename().string());
    std::size_t done = 0;
    int err = 0;
    while (done < text.size() && !err) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) err = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (!err && sync && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + path.filename().string());
    }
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

// Moves (or copies across file systems) a file into the cache as the contents of (id, version). On
// failure (a full disk) nothing half-written stays behind and the source is left as it was.
void FuseHost::Impl::storeInCache(const ItemIdentifier& id, const ItemVersion& v, const fs::path& file, bool pin) {
    auto key = cacheKey(id);
    auto dst = cacheData(key);
    auto tmp = dst;
    tmp += ".incoming";
    std::error_code ec;
    dropCache(id);
    try {
        fs::rename(file, tmp, ec);
        if (ec) {
            fs::copy_file(file, tmp, fs::copy_options::overwrite_existing);
            fs::remove(file, ec);
        }
        fs::rename(tmp, dst);
        writeFileReplacing(cacheMeta(id), hex(v.contentVersion) + "\n", false);
    } catch (...) {
        fs::remove(tmp, ec);
        fs::remove(dst, ec);
        throw;
    }
    {
        std::lock_guard lock(cacheMu);
        auto& e = cacheIndex[key];
        e.size = static_cast<std::int64_t>(fs::file_size(dst, ec));
        e.lastUse = ++useCounter;
        e.readers = pin ? 1 : 0;
        cacheBytes += e.size;
    }
    trimCache(cacheLimit);
}

std::int64_t FuseHost::Impl::trimCache(std::int64_t limit) {
    std::vector<std::string> victims;
    std::int64_t freed = 0;
    {
        std::lock_guard lock(cacheMu);
        if (cacheBytes <= limit) return 0;
        std::vector<std::pair<std::uint64_t, std::string>> order;
        for (const auto& [key, e] : cacheIndex) {
            if (e.readers == 0) order.emplace_back(e.lastUse, key);
        }
        std::sort(order.begin(), order.end());
        for (const auto& [use, key] : order) {
            if (cacheBytes <= limit) break;
            auto it = cacheIndex.find(key);
            cacheBytes -= it->second.size;
            freed += it->second.size;
            cacheIndex.erase(it);
            victims.push_back(key);
        }
    }
    std::error_code ec;
    for (const auto& key : victims) {
        fs::remove(cacheDir() / (key + ".version"), ec);
        fs::remove(cacheData(key), ec);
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
        if (!fs::exists(cacheDir() / (key + ".version"))) {
            fs::remove(entry.path(), ec);
            continue;
        }
        cacheIndex[key].size = static_cast<std::int64_t>(entry.file_size(ec));
        cacheBytes += cacheIndex[key].size;
        found.emplace_back(entry.last_write_time(ec), key);
    }
    // The order of use is not kept across starts; the order of storing stands in for it.
    std::sort(found.begin(), found.end());
    for (const auto& [time, key] : found) cacheIndex[key].lastUse = ++useCounter;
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
        if (auto it = cacheIndex.find(cacheKey(id)); it != cacheIndex.end()) {
            cacheBytes -= it->second.size;
            cacheIndex.erase(it);
        }
    }
    std::error_code ec;
    fs::remove(cachePath(id), ec);
    fs::remove(cacheMeta(id), ec);
}

std::shared_ptr<std::mutex> FuseHost::Impl::contentLock(fuse_ino_t ino) {
    std::lock_guard lock(mu);
    auto& m = contentLocks[ino];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

}  // namespace qm::fp
