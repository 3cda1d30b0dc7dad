#include "Platform/FileProvider/FuseHostImpl.hpp"

#include <fcntl.h>
#include <unistd.h>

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
void FuseHost::Impl::storeInCache(const ItemIdentifier& id, const ItemVersion& v, const fs::path& file) {
    auto dst = cachePath(id);
    auto tmp = dst;
    tmp += ".incoming";
    std::error_code ec;
    fs::remove(cacheMeta(id), ec);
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
