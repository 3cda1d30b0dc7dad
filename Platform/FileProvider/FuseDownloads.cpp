/*
 * Lets readers use a file's contents while they are still arriving from the extension.
 * cachedOrDownload pins a cached copy, joins a download under way or starts a new one; the
 * extension's answer goes to finishDownload, which checks the length, syncs the file and hands it
 * to store. Readers wait in awaitBytes or awaitStored and give up their share with leave. A
 * download ends once, through store or fail. The table of downloads and their ended state are
 * guarded by the cache's lock, so functions taking a Locked expect the caller to hold it already.
 */
#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/FileMove.hpp"

#include <fcntl.h>

#include <limits>

namespace qm::fp {
using namespace fusehost;

// ---- the host's side: the extension's fetch and its answer

std::shared_ptr<FuseHost::Impl::Download> FuseHost::Impl::cachedOrDownload(const ItemIdentifier& id,
                                                                            const ItemVersion& v, std::int64_t size,
                                                                            CachePin& pin) {
    std::shared_ptr<Download> d;
    {
        // Lookup, join and add happen under one lock, so two openers of the same item cannot both
        // start a fetch. A null result means the contents are cached and `pin` holds them.
        auto locked = cache.locked();
        if (cache.pin(locked, id, v, size, pin)) return nullptr;
        if (auto joined = downloads.join(locked, cache.key(id))) return joined;
        d = downloads.add(locked, id, size, deadlineFor(size));
        // The download holds what the item was listed with; a server that sends more fails it, unless
        // the item changed meanwhile and now says it is larger.
        d->file->limitTo(size, [ext = ext, id, v, timeout = opt.requestTimeout](std::int64_t) -> std::int64_t {
            auto item = awaitCompletion<ItemPtr>(timeout, [&](auto p, auto done) {
                return ext->item(id, hostRequest(), [p, done](ItemPtr i, std::exception_ptr) {
                    if (!done->exchange(true)) p->set_value(std::move(i));
                });
            });
            // Zero grants no larger limit: the item could not be had, or its version is still the
            // one that was listed.
            if (!item || item->itemVersion() == v) return 0;
            return item->documentSize().value_or(0);
        });
    }
    // The download is already in the table and others may have joined it, so a failure here must
    // end it for them too, not just throw to this caller.
    try {
        cache.ensureRoom(size);
    } catch (...) {
        downloads.fail(d, std::current_exception());
        throw;
    }
    // The answer may come after the host is gone. The lifeline's mutex keeps the host in place
    // during finishDownload; without a host only the partial file is left to remove.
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

// Every problem found here is thrown and caught below, so that each one ends in fail and wakes the
// waiting readers.
void FuseHost::Impl::finishDownload(const std::shared_ptr<Download>& d, const ItemPtr& item, std::exception_ptr error) {
    {
        auto locked = cache.locked();
        if (downloads.endedAlready(locked, *d)) return;
    }
    if (!error && item) serverAnswered();
    try {
        if (error) std::rethrow_exception(error);
        if (!item) throw FileProviderError(ErrorCode::serverUnreachable);
        std::error_code ec;
        auto length = d->file->finalLength();
        if (!length) throw FileProviderError(ErrorCode::serverUnreachable);
        // Nothing written at all is an empty file.
        if (*length == 0 && !fs::exists(d->at, ec)) writeFileReplacing(d->at, "", false);
        auto onDisk = static_cast<std::int64_t>(fs::file_size(d->at));
        // Two checks: the disk must hold what the writer counted, and that must equal the item's
        // size if it states one. With 90 bytes written for an item of 100, the download fails with
        // EIO.
        if (onDisk != *length || (item->documentSize() && *item->documentSize() != *length)) {
            throw std::system_error(EIO, std::generic_category(),
                                    "the download holds " + std::to_string(onDisk) + " bytes, not the " +
                                        std::to_string(item->documentSize().value_or(*length)) + " it should");
        }
        // On the disk before it takes its name in the cache (outside the cache's lock).
        if (int err = platform::syncFile(d->at))
            throw std::system_error(err, std::generic_category(), "cannot keep the download");
        {
            // The item learns the version unless the download is no longer its contents.
            const TableLock table(nodeTable);
            // Checked a second time because the lock was free during the sync, when a reader's
            // timeout may have ended the download. The node table is locked before the cache.
            auto locked = cache.locked();
            if (downloads.endedAlready(locked, *d)) return;
            // The item answered with the download is older than a time set meanwhile: the node keeps that.
            if (!d->discarded && !d->retagged(item->itemVersion())) upsert(table, *item);
        }
        downloads.store(d, item);
    } catch (...) {
        downloads.fail(d, std::current_exception());
    }
}

// Removes the stored copy and also detaches a download under way, which would otherwise put the
// dropped contents back. The lock is released first because discard takes it itself.
void FuseHost::Impl::dropCache(const ItemIdentifier& id) {
    {
        auto locked = cache.locked();
        cache.erase(locked, cache.key(id));
    }
    downloads.discard(id);
}

// ---- the downloads themselves

FuseDownloads::FuseDownloads(FuseContentCache& cache, milliseconds requestTimeout,
                             std::function<std::string(const ItemIdentifier&)> describe)
    : cache_(cache), requestTimeout_(requestTimeout), describe_(std::move(describe)) {}

std::shared_ptr<Download> FuseDownloads::join(const Locked&, const std::string& key) {
    auto it = underWay_.find(key);
    if (it == underWay_.end()) return nullptr;
    it->second->handles += 1;
    return it->second;
}

// The caller must have tried join under the same lock, since an entry with the same key would be
// replaced. The count starts at 1 for the caller's own handle.
std::shared_ptr<Download> FuseDownloads::add(const Locked&, const ItemIdentifier& id, std::int64_t expectedSize,
                                             milliseconds firstBytesPatience) {
    auto d = std::make_shared<Download>();
    d->key = cache_.key(id);
    d->id = id;
    d->expectedSize = expectedSize;
    d->firstBytesPatience = firstBytesPatience;
    d->at = cache_.incomingPath(d->key);
    d->file = std::make_shared<platform::GrowingFile>(d->at);
    d->handles = 1;
    underWay_[d->key] = d;
    return d;
}

// Before the contents are stored, leaving only lowers the count. Afterwards the handle also has a
// cache pin to give back: if three opened and one left early, store enters the file for 2 handles,
// and each of those releases the pin here.
void FuseDownloads::leave(const std::shared_ptr<Download>& d) {
    CachePin held;
    {
        auto locked = cache_.locked();
        d->handles -= 1;
        if (!d->stored) return;
        held = d->pin;
    }
    cache_.release(held);
}

// Waits in rounds and gives up only when a whole round brings nothing. If the file grows from 4096
// to 8192 bytes without reaching `offset`, another round starts; if it stays at 4096, the download
// fails for all its readers. The first round, at length 0, uses the patience set for first bytes.
std::int64_t FuseDownloads::awaitBytes(const std::shared_ptr<Download>& d, std::int64_t offset) {
    for (;;) {
        auto before = d->file->length();
        auto patience = before == 0 ? d->firstBytesPatience : requestTimeout_;
        std::optional<std::int64_t> there;
        try {
            there = d->file->waitFor(offset, patience);
        } catch (...) {
            // The writer gave up; the extension's answer names the cause as readers should see it.
            auto given = std::current_exception();
            auto locked = cache_.locked();
            // The wait lets go of the cache's lock, which store and fail need to set `ended`.
            ended_.wait_for(locked.lock(), requestTimeout_, [&] { return d->ended; });
            std::rethrow_exception(d->failure ? d->failure : given);
        }
        {
            auto locked = cache_.locked();
            if (d->failure) std::rethrow_exception(d->failure);
        }
        if (there) return *there;
        if (d->file->length() == before) {
            auto stalled = std::make_exception_ptr(
                std::system_error(ETIMEDOUT, std::generic_category(), "the server sent nothing more in time"));
            fail(d, stalled);
            std::rethrow_exception(stalled);
        }
    }
}

// Asks for an offset no file reaches, so the wait lasts until the writer is done, then waits for
// store or fail to settle the outcome.
void FuseDownloads::awaitStored(const std::shared_ptr<Download>& d) {
    awaitBytes(d, std::numeric_limits<std::int64_t>::max());
    // The file is whole; the extension's answer follows.
    {
        auto locked = cache_.locked();
        if (ended_.wait_for(locked.lock(), requestTimeout_, [&] { return d->ended; })) {
            if (d->failure) std::rethrow_exception(d->failure);
            if (!d->stored) throw FileProviderError(ErrorCode::noSuchItem);  // the item went meanwhile
            return;
        }
    }
    auto late = std::make_exception_ptr(
        std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time"));
    fail(d, late);
    std::rethrow_exception(late);
}

// Opened once and shared by all readers. An open descriptor keeps working after the file is
// renamed or removed.
void FuseDownloads::openFd(const Locked&, Download& d) {
    if (d.fd < 0) d.fd = ::open(d.at.c_str(), O_RDONLY | O_CLOEXEC);
}

int FuseDownloads::fd(Download& d) {
    auto locked = cache_.locked();
    openFd(locked, d);
    if (d.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read the download");
    return d.fd;
}

// Also deletes what a late answer left on disk, so callers can simply return when this gives true.
bool FuseDownloads::endedAlready(const Locked&, Download& d) {
    if (!d.ended) return false;
    std::error_code ec;
    fs::remove(d.at, ec);
    return true;
}

void FuseDownloads::store(const std::shared_ptr<Download>& d, const ItemPtr& item) {
    {
        auto locked = cache_.locked();
        if (endedAlready(locked, *d)) return;
        // Must come before the file is moved or removed below, so that handles already open can go
        // on reading.
        openFd(locked, *d);
        if (d->discarded) {
            std::error_code ec;
            fs::remove(d->at, ec);
        } else {
            // If the version was retagged during the transfer, the contents are stored under the
            // new version, not the one the server answered with.
            const ItemVersion version = d->retagged(item->itemVersion()) ? *d->retagTo : item->itemVersion();
            d->pin = cache_.enter(locked, d->id, hex(version.contentVersion), d->at, d->handles);
            d->at = cache_.dataPath(d->key);
            d->storedVersion = version;
            d->stored = true;
        }
        d->ended = true;
        // After a discard, a newer download may hold this key; comparing with `d` keeps that one
        // in the table.
        if (auto it = underWay_.find(d->key); it != underWay_.end() && it->second == d) underWay_.erase(it);
    }
    ended_.notify_all();
    cache_.trim();
}

void FuseDownloads::retag(const ItemIdentifier& id, const ItemVersion& from, const ItemVersion& to) {
    auto locked = cache_.locked();
    if (auto it = underWay_.find(cache_.key(id)); it != underWay_.end()) {
        it->second->retagFrom = from;
        it->second->retagTo = to;
    }
}

// Later openers no longer find this download and start a new one, while present readers keep
// theirs. When it completes, store deletes the file instead of caching it.
void FuseDownloads::discard(const ItemIdentifier& id) {
    auto locked = cache_.locked();
    if (auto it = underWay_.find(cache_.key(id)); it != underWay_.end()) {
        it->second->discarded = true;
        underWay_.erase(it);
    }
}

void FuseDownloads::failAll() {
    std::vector<std::shared_ptr<Download>> all;
    {
        // Copied first because fail takes the same lock and erases from the table being walked.
        auto locked = cache_.locked();
        for (auto& [key, d] : underWay_) all.push_back(d);
    }
    auto ending =
        std::make_exception_ptr(std::system_error(ECANCELED, std::generic_category(), "the mount is stopping"));
    for (auto& d : all) fail(d, ending);
}

// The first ending wins: stored contents are never undone, and a second failure does not replace
// the first.
void FuseDownloads::fail(const std::shared_ptr<Download>& d, std::exception_ptr error) {
    {
        auto locked = cache_.locked();
        if (d->stored) return;
        // Whatever came (also late, after the download was given up) goes.
        std::error_code ec;
        fs::remove(d->at, ec);
        if (d->ended) return;
        d->ended = true;
        d->failure = error;
        if (auto it = underWay_.find(d->key); it != underWay_.end() && it->second == d) underWay_.erase(it);
    }
    // Called after `failure` is set, so a reader woken by this finds the cause already recorded.
    d->file->abandon(error);
    ended_.notify_all();
    log().info("The download of " + describe_(d->id) + " ended without its contents: " + describe(error));
}

}  // namespace qm::fp
