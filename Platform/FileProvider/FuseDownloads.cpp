#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/FileMove.hpp"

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
    auto key = cache.key(id);
    auto d = std::make_shared<Download>();
    {
        auto locked = cache.locked();
        if (cache.pin(locked, id, v, size, pin)) return nullptr;
        if (auto it = downloads.find(key); it != downloads.end()) {
            it->second->handles += 1;
            return it->second;
        }
        d->key = key;
        d->id = id;
        d->expectedSize = size;
        d->at = cache.incomingPath(key);
        d->file = std::make_shared<platform::GrowingFile>(d->at);
        // The download holds what the item was listed with; a server that sends more fails it, unless
        // the item changed meanwhile and now says it is larger.
        d->file->limitTo(size, [ext = ext, id, v, timeout = opt.requestTimeout](std::int64_t) -> std::int64_t {
            auto item = awaitCompletion<ItemPtr>(timeout, [&](auto p, auto done) {
                return ext->item(id, hostRequest(), [p, done](ItemPtr i, std::exception_ptr) {
                    if (!done->exchange(true)) p->set_value(std::move(i));
                });
            });
            if (!item || item->itemVersion() == v) return 0;
            return item->documentSize().value_or(0);
        });
        d->handles = 1;
        downloads[key] = d;
    }
    try {
        cache.ensureRoom(size);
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
        auto locked = cache.locked();
        d->handles -= 1;
        if (!d->stored) return;
        held = d->pin;
    }
    cache.release(held);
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
            auto locked = cache.locked();
            downloadEnded.wait_for(locked.lock(), opt.requestTimeout, [&] { return d->ended; });
            std::rethrow_exception(d->failure ? d->failure : given);
        }
        {
            auto locked = cache.locked();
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
    {
        auto locked = cache.locked();
        if (downloadEnded.wait_for(locked.lock(), opt.requestTimeout, [&] { return d->ended; })) {
            if (d->failure) std::rethrow_exception(d->failure);
            if (!d->stored) throw FileProviderError(ErrorCode::noSuchItem);  // the item went meanwhile
            return;
        }
    }
    auto late = std::make_exception_ptr(
        std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time"));
    failDownload(d, late);
    std::rethrow_exception(late);
}

void FuseHost::Impl::openDownloadFd(const FuseContentCache::Locked&, Download& d) {
    if (d.fd < 0) d.fd = ::open(d.at.c_str(), O_RDONLY | O_CLOEXEC);
}

int FuseHost::Impl::downloadFd(Download& d) {
    auto locked = cache.locked();
    openDownloadFd(locked, d);
    if (d.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read the download");
    return d.fd;
}

void FuseHost::Impl::finishDownload(const std::shared_ptr<Download>& d, const ItemPtr& item, std::exception_ptr error) {
    std::error_code ec;
    {
        auto locked = cache.locked();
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
        // On the disk before it takes its name in the cache (outside the cache's lock).
        if (int err = platform::syncFile(d->at)) throw std::system_error(err, std::generic_category(), "cannot keep the download");
        {
            // The item learns the version unless the download is no longer its contents.
            const TableLock table(*this);
            auto locked = cache.locked();
            if (d->ended) {
                fs::remove(d->at, ec);
                return;
            }
            if (!d->discarded) upsert(table, *item);
        }
        auto version = hex(item->itemVersion().contentVersion);
        {
            auto locked = cache.locked();
            if (d->ended) {
                fs::remove(d->at, ec);
                return;
            }
            openDownloadFd(locked, *d);
            if (d->discarded) {
                fs::remove(d->at, ec);
            } else {
                d->pin = cache.enter(locked, d->id, version, d->at, d->handles);
                d->at = cache.dataPath(d->key);
                d->storedVersion = item->itemVersion();
                d->stored = true;
            }
            d->ended = true;
            if (auto it = downloads.find(d->key); it != downloads.end() && it->second == d) downloads.erase(it);
        }
        downloadEnded.notify_all();
        cache.trim();
    } catch (...) {
        failDownload(d, std::current_exception());
    }
}

void FuseHost::Impl::discardDownload(const ItemIdentifier& id) {
    auto locked = cache.locked();
    if (auto it = downloads.find(cache.key(id)); it != downloads.end()) {
        it->second->discarded = true;
        downloads.erase(it);
    }
}

void FuseHost::Impl::failAllDownloads() {
    std::vector<std::shared_ptr<Download>> all;
    {
        auto locked = cache.locked();
        for (auto& [key, d] : downloads) all.push_back(d);
    }
    auto ending = std::make_exception_ptr(std::system_error(ECANCELED, std::generic_category(), "the mount is stopping"));
    for (auto& d : all) failDownload(d, ending);
}

void FuseHost::Impl::failDownload(const std::shared_ptr<Download>& d, std::exception_ptr error) {
    {
        auto locked = cache.locked();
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

void FuseHost::Impl::dropCache(const ItemIdentifier& id) {
    {
        auto locked = cache.locked();
        cache.erase(locked, cache.key(id));
    }
    discardDownload(id);
}

}  // namespace qm::fp
