/*
 * Sends a pending write's file to the server while a program is still writing it, provided the
 * writes run in order from the first byte. The host's methods tie a stream to its pending write
 * under the table's lock, and the upload methods run the request on a thread of its own that
 * follows the growing working copy. At send time the stream is taken if it still matches the
 * write, then finished for its answer; otherwise it is abandoned and retired for a later join.
 * Locks nest in one order: table, stream, answer.
 */
#include "Platform/FileProvider/FuseHostImpl.hpp"

namespace qm::fp {
using namespace fusehost;

// ---- the host's side: which pending write holds which stream (under mu)

void FuseHost::Impl::offerStream(Pending& p) { p.stream = std::make_shared<Stream>(); }

// Holds its own references to the write and the stream, because the table's lock is released
// before the stream is advanced and, perhaps, begun.
void FuseHost::Impl::streamWrote(const std::string& key, std::int64_t offset, std::size_t count) {
    std::shared_ptr<Pending> p;
    std::shared_ptr<Stream> st;
    {
        const TableLock table(nodeTable);
        auto found = pendingWrites.find(table, key);
        if (!found || !found->stream) return;
        p = found;
        st = p->stream;
    }
    switch (streams.wrote(*st, offset, count)) {
        case FuseStreamedUploads::Wrote::followed: return;
        case FuseStreamedUploads::Wrote::begins: return startStream(p, *st);
        case FuseStreamedUploads::Wrote::outOfOrder: break;
    }
    const TableLock table(nodeTable);
    // The lock was dropped in between, so the write may have lost this stream already; only the
    // one that saw the write out of order is abandoned.
    if (p->stream == st) abandonStream(table, *p);
}

// A resize to exactly the bytes written so far changes nothing. With 4096 bytes written, a resize
// to 4096 keeps the stream, while one to 0 or 8192 abandons it.
void FuseHost::Impl::streamResized(const std::string& key, std::int64_t size) {
    const TableLock table(nodeTable);
    auto found = pendingWrites.find(table, key);
    if (!found || !found->stream) return;
    if (streams.endsAt(*found->stream, size)) return;
    abandonStream(table, *found);
}

void FuseHost::Impl::startStream(const std::shared_ptr<Pending>& p, Stream& st) {
    ItemTemplate tmpl;
    {
        const TableLock table(nodeTable);
        if (p->stream.get() != &st) return;  // abandoned meanwhile
        // From here a slot is held: begin gives it back if it starts nothing, otherwise the
        // request's thread does when its call returns.
        if (!streams.reserve()) {
            abandonStream(table, *p);
            return;
        }
        std::shared_ptr<Node> n;
        tmpl = sendTemplate(table, *p, n);
        st.create = p->create;
        st.id = p->id;
        st.parent = tmpl.parent;
        st.name = tmpl.name;
        st.base = p->baseVersion;
    }
    streams.begin(st, tmpl, pendingWrites.data(p->key), hostRequest());
}

void FuseHost::Impl::abandonStream(const TableLock&, Pending& p) {
    auto st = std::move(p.stream);
    if (st) streams.abandon(st);
}

// Hands the stream to the caller and detaches it from the write, so later writes no longer advance
// it. Null means the file must be sent whole.
std::shared_ptr<FuseHost::Impl::Stream> FuseHost::Impl::takeStream(const std::shared_ptr<Pending>& p,
                                                                   const ItemTemplate& tmpl, std::int64_t size,
                                                                   bool otherWriters) {
    const TableLock table(nodeTable);
    auto st = p->stream;
    if (!st) return nullptr;
    if (!streams.fits(*st, tmpl, size, otherWriters, p->create, p->id, p->baseVersion)) {
        abandonStream(table, *p);
        return nullptr;
    }
    p->stream.reset();
    return st;
}

ItemPtr FuseHost::Impl::finishStream(const std::shared_ptr<Stream>& st, const std::string& name, std::int64_t size) {
    return streams.finish(st, name, size, deadlineFor(size));
}

void FuseHost::Impl::abandonAllStreams() {
    {
        const TableLock table(nodeTable);
        for (auto& [key, p] : pendingWrites.all(table)) abandonStream(table, *p);
    }
    // Joining can wait for a request to end, so it is done after the table's lock is released.
    streams.joinRetired(true);
}

// ---- the uploads themselves

FuseStreamedUploads::FuseStreamedUploads(std::shared_ptr<ReplicatedExtension> ext, std::int64_t afterBytes,
                                         int maxRunning)
    : ext_(std::move(ext)), afterBytes_(afterBytes), maxRunning_(maxRunning) {}

// Only a write at the current end is accepted. After 4096 bytes from offset 0, the next must start
// at 4096; a rewrite at 0 or a gap to 8192 is out of order and leaves the count as it was.
FuseStreamedUploads::Wrote FuseStreamedUploads::wrote(Stream& st, std::int64_t offset, std::size_t count) {
    std::lock_guard lock(st.mu);
    if (offset != st.next) return Wrote::outOfOrder;
    st.next += static_cast<std::int64_t>(count);
    if (st.file) {
        try {
            st.file->grew(st.next);
        } catch (const std::system_error&) {
            // Abandoned meanwhile: the file goes whole at its send.
        }
        return Wrote::followed;
    }
    // Until begin has set the file, each further write past the threshold gets this answer again,
    // so begin has to cope with a second call.
    return st.next >= afterBytes_ ? Wrote::begins : Wrote::followed;
}

bool FuseStreamedUploads::endsAt(Stream& st, std::int64_t size) {
    std::lock_guard lock(st.mu);
    return size == st.next;
}

bool FuseStreamedUploads::reserve() {
    // The old value decides: with a limit of 2 and 2 running, fetch_add returns 2 and the slot is
    // given back. A negative limit counts as 0 and refuses every stream.
    if (running_->fetch_add(1) >= std::max(0, maxRunning_)) {
        running_->fetch_sub(1);
        return false;
    }
    return true;
}

void FuseStreamedUploads::begin(Stream& st, const ItemTemplate& tmpl, const std::filesystem::path& data,
                                const Request& request) {
    const ItemFields fields = st.create ? fieldContents | fieldFilename | fieldParentItemIdentifier : fieldContents;
    auto file = std::make_shared<platform::GrowingFile>(data);
    std::lock_guard streamLock(st.mu);
    {
        std::lock_guard lock(st.answer->mu);
        // Another writer began the stream first, or it was abandoned after the table's lock was
        // dropped.
        if (st.file || st.answer->gaveUp) {
            running_->fetch_sub(1);
            return;
        }
    }
    // Announces the bytes written before the upload began. The stream's lock is held until the
    // file is set, so no write falls between the two.
    file->grew(st.next);
    st.file = file;
    // Set before the thread exists, so joinRetired does not take a request that is just starting
    // for one that has ended.
    st.requestRunning->store(true);
    // The thread holds copies and shared pointers, not the stream itself, so it needs neither the
    // stream nor this object to stay alive.
    st.thread = std::thread([ext = ext_, tmpl, fields, create = st.create, base = st.base, file, answer = st.answer,
                             running = st.requestRunning, count = running_, request] {
        WriteCompletion done = [answer](ItemPtr item, ItemFields, bool, std::exception_ptr error) {
            std::lock_guard lock(answer->mu);
            if (answer->answered) return;
            answer->answered = true;
            // Nobody waits for an answer the host gave up on: what it sent is sent whole again.
            if (!answer->gaveUp) {
                answer->item = std::move(item);
                answer->error = error;
            }
            answer->cv.notify_all();
        };
        try {
            if (create) {
                ext->createItemStreamed(tmpl, fields, file, 0, request, done);
            } else {
                ext->modifyItemStreamed(tmpl, base, fields, file, 0, request, done);
            }
        } catch (...) {
            // An exception becomes the answer, so finish wakes at once instead of waiting out its
            // deadline.
            done(nullptr, 0, false, std::current_exception());
        }
        count->fetch_sub(1);
        running->store(false);
    });
}

bool FuseStreamedUploads::fits(Stream& st, const ItemTemplate& tmpl, std::int64_t size, bool otherWriters, bool create,
                               const ItemIdentifier& id, const ItemVersion& base) {
    std::lock_guard lock(st.mu);
    // A time set by the program goes with a whole send: the stream was asked for without it.
    return st.file && st.next == size && !otherWriters && !tmpl.modified && st.create == create &&
           st.parent == tmpl.parent && st.name == tmpl.name && (st.create || (st.id == id && st.base == base));
}

void FuseStreamedUploads::abandon(const std::shared_ptr<Stream>& st) {
    {
        // Set before the file is read below. As begin checks this flag and sets the file under one
        // hold of the stream's lock, either begin sees the flag and starts nothing, or the file is
        // found here and abandoned.
        std::lock_guard lock(st->answer->mu);
        st->answer->gaveUp = true;
    }
    std::shared_ptr<platform::GrowingFile> file;
    {
        std::lock_guard lock(st->mu);
        file = st->file;
    }
    if (file) file->abandon();
    retire(st);
}

// Needs a stream that has begun, which fits makes sure of. Returns the item, or null when the
// request failed and the file must go whole; throws ETIMEDOUT when no answer comes by the
// deadline.
ItemPtr FuseStreamedUploads::finish(const std::shared_ptr<Stream>& st, const std::string& name, std::int64_t size,
                                    std::chrono::milliseconds deadline) {
    st->file->finish(size);
    auto& answer = *st->answer;
    ItemPtr item;
    std::exception_ptr error;
    {
        std::unique_lock lock(answer.mu);
        if (!answer.cv.wait_for(lock, deadline, [&] { return answer.answered; })) {
            answer.gaveUp = true;
            lock.unlock();
            retire(st);
            throw std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time");
        }
        item = answer.item;
        error = answer.error;
    }
    retire(st);
    if (item) return item;
    log().notice("The upload of " + name + " while it was written did not complete (" +
                 (error ? describe(error) : std::string("no answer")) + "); it is sent whole");
    return nullptr;
}

// Keeps the stream alive until its thread is joined, since destroying a joinable std::thread ends
// the process.
void FuseStreamedUploads::retire(const std::shared_ptr<Stream>& st) {
    std::lock_guard lock(retiredMu_);
    retired_.push_back(st);
}

// Without `all`, takes only streams whose request has ended, so the joins are short; with it,
// waits for every retired one. The joins run outside the list's lock, so retire is not held up
// meanwhile.
void FuseStreamedUploads::joinRetired(bool all) {
    std::vector<std::shared_ptr<Stream>> done;
    {
        std::lock_guard lock(retiredMu_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (all || !(*it)->requestRunning->load()) {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& st : done) {
        std::thread t;
        {
            std::lock_guard lock(st->mu);
            t = std::move(st->thread);
        }
        if (t.joinable()) t.join();
    }
}

}  // namespace qm::fp
