#include "Platform/FileProvider/FuseHostImpl.hpp"

#include <fcntl.h>

#include <limits>

// A file not in the cache is downloaded into the cache's folder under a name of its own, and every
// reader of it follows that download: a read is answered once the bytes it asks for are there. When
// the extension answers, the whole file becomes the cached contents of the version it names (its size
// checked first); a download that fails, or stops bringing bytes, leaves nothing in the cache and
// fails its readers with its cause.

namespace qm::fp {
using namespace fusehost;

std::shared_ptr<FuseHost::Impl::Download> FuseHost::Impl::cachedOrDownload(const ItemIdentifier& id,
                                                                            const ItemVersion& v, std::int64_t size,
                                                                            CachePin& pin) {
    auto key = cacheKey(id);
    auto d = std::make_shared<Download>();
    {
        std::lock_guard lock(cacheMu);
        if (pinCached(id, v, pin)) return nullptr;
        if (auto it = downloads.find(key); it != downloads.end()) {
            it->second->handles += 1;
            return it->second;
        }
        d->key = key;
        d->id = id;
        d->expectedSize = size;
        d->at = incomingPath(key);
        d->file = std::make_shared<platform::GrowingFile>(d->at);
        d->handles = 1;
        downloads[key] = d;
    }
    try {
        ensureRoom(size);
    } catch (...) {
        failDownload(d, std::current_exception());
        throw;
    }
    ext->fetchContentsInto(id, std::nullopt, hostRequest(), d->file,
                           [life = lifeline, d](ItemPtr item, std::exception_ptr error) {
                               std::lock_guard lock(life->mu);
                               if (life->host) {
                                   life->host->finishDownload(d, item, error);
                               } else {
                                   std::error_code ec;
                                   fs::remove(d->file->path(), ec);
                               }
                           });
    return d;
}

void FuseHost::Impl::leaveDownload(const std::shared_ptr<Download>& d) {
    CachePin held;
    {
        std::lock_guard lock(cacheMu);
        d->handles -= 1;
        if (!d->stored) return;
        held = d->pin;
    }
    releaseCached(held);
}

std::int64_t FuseHost::Impl::awaitBytes(const std::shared_ptr<Download>& d, std::int64_t offset) {
    for (;;) {
        auto before = d->file->length();
        // Before its first bytes a download may come whole (the extension or its server cannot hand
        // out parts): it has as long as a whole fetch has.
        auto patience = before == 0 ? deadlineFor(d->expectedSize) : opt.requestTimeout;
        std::optional<std::int64_t> there;
        try {
            there = d->file->waitFor(offset, patience);
        } catch (...) {
            // The writer gave up; the extension's answer names the cause as readers should see it.
            auto given = std::current_exception();
            std::unique_lock lock(cacheMu);
            downloadEnded.wait_for(lock, opt.requestTimeout, [&] { return d->ended; });
            std::rethrow_exception(d->failure ? d->failure : given);
        }
        {
            std::lock_guard lock(cacheMu);
            if (d->failure) std::rethrow_exception(d->failure);
        }
        if (there) return *there;
        if (d->file->length() == before) {
            auto stalled = std::make_exception_ptr(
                std::system_error(ETIMEDOUT, std::generic_category(), "the server sent nothing more in time"));
            failDownload(d, stalled);
            std::rethrow_exception(stalled);
        }
    }
}

void FuseHost::Impl::awaitStored(const std::shared_ptr<Download>& d) {
    awaitBytes(d, std::numeric_limits<std::int64_t>::max());
    // The file is whole; the extension's answer follows.
    std::unique_lock lock(cacheMu);
    if (!downloadEnded.wait_for(lock, opt.requestTimeout, [&] { return d->ended; })) {
        lock.unlock();
        auto late = std::make_exception_ptr(
            std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time"));
        failDownload(d, late);
        std::rethrow_exception(late);
    }
    if (d->failure) std::rethrow_exception(d->failure);
    if (!d->stored) throw FileProviderError(ErrorCode::noSuchItem);  // the item went meanwhile
}

void FuseHost::Impl::openDownloadFd(Download& d) {
    if (d.fd < 0) d.fd = ::open(d.at.c_str(), O_RDONLY | O_CLOEXEC);
}

int FuseHost::Impl::downloadFd(Download& d) {
    std::lock_guard lock(cacheMu);
    openDownloadFd(d);
    if (d.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read the download");
    return d.fd;
}

void FuseHost::Impl::finishDownload(const std::shared_ptr<Download>& d, const ItemPtr& item, std::exception_ptr error) {
    std::error_code ec;
    {
        std::lock_guard lock(cacheMu);
        if (d->ended) {
            // Given up meanwhile: the late bytes are nobody's.
            fs::remove(d->at, ec);
            return;
        }
    }
    if (!error && item) serverAnswered();
    try {
        if (error) std::rethrow_exception(error);
        if (!item) throw FileProviderError(ErrorCode::serverUnreachable);
        auto length = d->file->finalLength();
        if (!length) throw FileProviderError(ErrorCode::serverUnreachable);
        // Nothing written at all is an empty file.
        if (*length == 0 && !fs::exists(d->at, ec)) writeFileReplacing(d->at, "", false);
        auto onDisk = static_cast<std::int64_t>(fs::file_size(d->at));
        if (onDisk != *length || (item->documentSize() && *item->documentSize() != *length)) {
            throw std::system_error(EIO, std::generic_category(),
                                    "the download holds " + std::to_string(onDisk) + " bytes, not the " +
                                        std::to_string(item->documentSize().value_or(*length)) + " it should");
        }
        {
            // The item learns the version unless the download is no longer its contents.
            std::lock_guard g(mu);
            std::lock_guard lock(cacheMu);
            if (d->ended) {
                fs::remove(d->at, ec);
                return;
            }
            if (!d->discarded) upsert(*item);
        }
        auto version = hex(item->itemVersion().contentVersion);
        {
            std::lock_guard lock(cacheMu);
            if (d->ended) {
                fs::remove(d->at, ec);
                return;
            }
            openDownloadFd(*d);
            if (d->discarded) {
                fs::remove(d->at, ec);
            } else {
                d->pin = enterInCache(d->id, version, d->at, d->handles);
                d->at = cacheData(d->key);
                d->storedVersion = item->itemVersion();
                d->stored = true;
            }
            d->ended = true;
            if (auto it = downloads.find(d->key); it != downloads.end() && it->second == d) downloads.erase(it);
        }
        downloadEnded.notify_all();
        trimCache(cacheLimit);
    } catch (...) {
        failDownload(d, std::current_exception());
    }
}

void FuseHost::Impl::discardDownload(const ItemIdentifier& id) {
    std::lock_guard lock(cacheMu);
    if (auto it = downloads.find(cacheKey(id)); it != downloads.end()) {
        it->second->discarded = true;
        downloads.erase(it);
    }
}

void FuseHost::Impl::failDownload(const std::shared_ptr<Download>& d, std::exception_ptr error) {
    {
        std::lock_guard lock(cacheMu);
        if (d->stored) return;
        // Whatever came (also late, after the download was given up) goes.
        std::error_code ec;
        fs::remove(d->at, ec);
        if (d->ended) return;
        d->ended = true;
        d->failure = error;
        if (auto it = downloads.find(d->key); it != downloads.end() && it->second == d) downloads.erase(it);
    }
    d->file->abandon(error);
    downloadEnded.notify_all();
    log().info("The download of " + visiblePath(d->id) + " ended without its contents: " + describe(error));
}

}  // namespace qm::fp
