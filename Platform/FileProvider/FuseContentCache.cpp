#include "Platform/FileProvider/FuseHostImpl.hpp"

#include <fstream>

namespace qm::fp {
using namespace fusehost;

std::optional<fs::path> FuseHost::Impl::cachedContents(const ItemIdentifier& id, const ItemVersion& v) {
    std::ifstream in(cacheMeta(id));
    std::string stored;
    if (!in || !std::getline(in, stored)) return std::nullopt;
    if (stored != hex(v.contentVersion)) return std::nullopt;
    if (!fs::exists(cachePath(id))) return std::nullopt;
    return cachePath(id);
}

// Moves (or copies across file systems) a file into the cache as the contents of (id, version).
void FuseHost::Impl::storeInCache(const ItemIdentifier& id, const ItemVersion& v, const fs::path& file) {
    auto dst = cachePath(id);
    auto tmp = dst;
    tmp += ".incoming";
    std::error_code ec;
    fs::rename(file, tmp, ec);
    if (ec) {
        fs::copy_file(file, tmp, fs::copy_options::overwrite_existing);
        fs::remove(file, ec);
    }
    fs::rename(tmp, dst);
    std::ofstream(cacheMeta(id), std::ios::trunc) << hex(v.contentVersion) << "\n";
}

void FuseHost::Impl::dropCache(const ItemIdentifier& id) {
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
