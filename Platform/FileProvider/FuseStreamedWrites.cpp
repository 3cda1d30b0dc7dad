/*
 * Uploads a working copy while a program is still writing it. Writes reported to streamWrote
 * advance the stream's in-order count; once enough bytes are there, startStream opens a
 * GrowingFile on the pending data and runs the request on a thread of its own, which later writes
 * feed. A send claims the stream with takeStream and gets the server's answer through
 * finishStream, while a mismatch ends in abandonStream. Both ways retire the stream, and
 * joinRetiredStreams later collects its thread. Where the table lock mu and a stream's own lock
 * are both needed, mu comes first.
 */
#include "Platform/FileProvider/FuseHostImpl.hpp"

namespace qm::fp {
using namespace fusehost;

void FuseHost::Impl::offerStream(Pending& p) { p.stream = std::make_shared<Stream>(); }

void FuseHost::Impl::streamWrote(const std::string& key, std::int64_t offset, std::size_t count) {
    std::shared_ptr<Pending> p;
    std::shared_ptr<Stream> st;
    {
        std::lock_guard lock(mu);
        auto it = pending.find(key);
        if (it == pending.end() || !it->second->stream) return;
        p = it->second;
        st = p->stream;
    }
    bool start = false;
    {
        std::lock_guard lock(st->mu);
        if (offset == st->next) {
            st->next += static_cast<std::int64_t>(count);
            if (st->file) {
                try {
                    st->file->grew(st->next);
                } catch (const std::system_error&) {
                    // Abandoned meanwhile: the file goes whole at its send.
                }
                return;
            }
            // With streamAfterBytes at 8, a write of 5 bytes at 0 and one of 4 at 5 bring next to
            // 9, so the second starts the upload. A write at 12 after them would not match next
            // and falls through to the abandon below.
            start = st->next >= opt.streamAfterBytes;
            if (!start) return;
        }
    }
    if (start) return startStream(p, *st);
    std::lock_guard lock(mu);
    // A send may have taken the stream since mu was released, so it is dropped only if the entry
    // still holds the same one.
    if (p->stream == st) abandonStream(*p);
}

void FuseHost::Impl::streamResized(const std::string& key, std::int64_t size) {
    std::lock_guard lock(mu);
    auto it = pending.find(key);
    if (it == pending.end() || !it->second->stream) return;
    auto& st = *it->second->stream;
    {
        std::lock_guard streamLock(st.mu);
        if (size == st.next) return;
    }
    // Called after the stream's lock is released, because abandonStream locks st.mu itself.
    abandonStream(*it->second);
}

void FuseHost::Impl::startStream(const std::shared_ptr<Pending>& p, Stream& st) {
    ItemTemplate tmpl;
    {
        std::lock_guard lock(mu);
        if (p->stream.get() != &st) return;  // abandoned meanwhile
        // As many uploads follow their writes as the limit allows; the files written beside them are
        // sent whole when closed.
        if (streamsRunning->fetch_add(1) >= std::max(0, opt.maxStreamedUploads)) {
            // fetch_add gives the count before this upload: with a limit of 2, the third caller
            // gets 2, takes its own count back and drops the stream.
            streamsRunning->fetch_sub(1);
            abandonStream(*p);
            return;
        }
        std::shared_ptr<Node> n;
        tmpl = sendTemplate(*p, n);
        st.create = p->create;
        st.id = p->id;
        st.parent = tmpl.parent;
        st.name = tmpl.name;
        st.base = p->baseVersion;
    }
    const ItemFields fields = st.create ? fieldContents | fieldFilename | fieldParentItemIdentifier : fieldContents;
    auto file = std::make_shared<platform::GrowingFile>(pendingData(p->key));
    std::lock_guard streamLock(st.mu);
    {
        std::lock_guard lock(st.answer->mu);
        // abandonStream sets gaveUp first and reads st.file under st.mu afterwards. Since this
        // check and the setting of st.file happen under one hold of st.mu, either gaveUp is seen
        // here or the new file is seen there; no request is left following a file nobody gives up.
        if (st.file || st.answer->gaveUp) {
            streamsRunning->fetch_sub(1);
            return;
        }
    }
    // Other writes may have advanced next since the start was decided; this reports them all at
    // once.
    file->grew(st.next);
    st.file = file;
    // Set before the thread exists: were it set inside the thread, joinRetiredStreams(false) could
    // take a thread that has not got going for one that has returned, and wait for it.
    st.requestRunning->store(true);
    st.thread = std::thread([ext = ext, tmpl, fields, create = st.create, base = st.base, file, answer = st.answer,
                             running = st.requestRunning, count = streamsRunning] {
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
                ext->createItemStreamed(tmpl, fields, file, 0, hostRequest(), done);
            } else {
                ext->modifyItemStreamed(tmpl, base, fields, file, 0, hostRequest(), done);
            }
        } catch (...) {
            // A throw counts as an answer too, so finishStream wakes at once instead of waiting
            // out its deadline.
            done(nullptr, 0, false, std::current_exception());
        }
        count->fetch_sub(1);
        running->store(false);
    });
}

void FuseHost::Impl::abandonStream(Pending& p) {
    auto st = std::move(p.stream);
    if (!st) return;
    {
        std::lock_guard lock(st->answer->mu);
        st->answer->gaveUp = true;
    }
    std::shared_ptr<platform::GrowingFile> file;
    {
        std::lock_guard lock(st->mu);
        file = st->file;
    }
    if (file) file->abandon();
    retireStream(st);
}

std::shared_ptr<FuseHost::Impl::Stream> FuseHost::Impl::takeStream(const std::shared_ptr<Pending>& p,
                                                                    const ItemTemplate& tmpl, std::int64_t size,
                                                                    bool otherWriters) {
    std::lock_guard lock(mu);
    auto st = p->stream;
    if (!st) return nullptr;
    bool fits;
    {
        std::lock_guard streamLock(st->mu);
        // A time set by the program goes with a whole send: the stream was asked for without it.
        fits = st->file && st->next == size && !otherWriters && !tmpl.modified && st->create == p->create &&
               st->parent == tmpl.parent && st->name == tmpl.name &&
               (st->create || (st->id == p->id && st->base == p->baseVersion));
    }
    if (!fits) {
        abandonStream(*p);
        return nullptr;
    }
    // From here on the entry has no stream, so later writes and resizes no longer touch the one
    // being finished.
    p->stream.reset();
    return st;
}

ItemPtr FuseHost::Impl::finishStream(const std::shared_ptr<Stream>& st, const std::string& name, std::int64_t size) {
    st->file->finish(size);
    auto& answer = *st->answer;
    ItemPtr item;
    std::exception_ptr error;
    {
        std::unique_lock lock(answer.mu);
        if (!answer.cv.wait_for(lock, deadlineFor(size), [&] { return answer.answered; })) {
            // Set under the same lock as the failed wait, so an answer arriving later finds it and
            // keeps neither item nor error.
            answer.gaveUp = true;
            lock.unlock();
            retireStream(st);
            throw std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time");
        }
        item = answer.item;
        error = answer.error;
    }
    retireStream(st);
    if (item) return item;
    log().notice("The upload of " + name + " while it was written did not complete (" +
                 (error ? describe(error) : std::string("no answer")) + "); it is sent whole");
    return nullptr;
}

void FuseHost::Impl::retireStream(const std::shared_ptr<Stream>& st) {
    std::lock_guard lock(retiredMu);
    retiredStreams.push_back(st);
}

void FuseHost::Impl::joinRetiredStreams(bool all) {
    std::vector<std::shared_ptr<Stream>> done;
    {
        std::lock_guard lock(retiredMu);
        for (auto it = retiredStreams.begin(); it != retiredStreams.end();) {
            if (all || !(*it)->requestRunning->load()) {
                done.push_back(std::move(*it));
                it = retiredStreams.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside retiredMu, so other threads can retire streams while this one waits for a
    // slow request.
    for (auto& st : done) {
        std::thread t;
        {
            std::lock_guard lock(st->mu);
            t = std::move(st->thread);
        }
        if (t.joinable()) t.join();
    }
}

void FuseHost::Impl::abandonAllStreams() {
    {
        std::lock_guard lock(mu);
        for (auto& [key, p] : pending) abandonStream(*p);
    }
    joinRetiredStreams(true);
}

}  // namespace qm::fp
