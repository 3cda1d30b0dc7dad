#include "Platform/FileProvider/FuseHostImpl.hpp"

#include "Platform/UUID.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace qm::fp {
using namespace fusehost;

// The one place where the binding's failures become errno values: each one a program gets is
// logged here once, with the operation, the path and the cause.
void FuseHost::Impl::replyError(fuse_req_t req, const char* op, fuse_ino_t ino, const char* name, int err,
                                const std::string& cause) {
    if (err != 0) {
        std::string path;
        ItemIdentifier id;
        {
            const TableLock table(nodeTable);
            if (auto n = nodeTable.node(table, ino)) id = n->id;
        }
        path = id.empty() ? "inode " + std::to_string(ino) : visiblePath(id);
        if (name) path += (path == "/" ? "" : "/") + std::string(name);
        auto text =
            std::string(op) + " " + path + ": " + std::strerror(err) + (cause.empty() ? "" : " (" + cause + ")");
        // Answers a program asks for all the time are no trouble of ours.
        bool routine = err == ENOENT || err == EEXIST || err == ENOTEMPTY || err == EISDIR || err == ENOTDIR;
        if (routine) {
            log().info(text);
        } else {
            log().error(text);
        }
    }
    fuse_reply_err(req, err);
}

template <class F>
void FuseHost::Impl::guarded(fuse_req_t req, const char* op, fuse_ino_t ino, const char* name, F&& f) {
    try {
        f();
    } catch (...) {
        auto err = std::current_exception();
        self(req)->replyError(req, op, ino, name, errnoForError(err), describe(err));
    }
}

int FuseHost::Impl::nameError(const char* name) {
    std::string n(name);
    if (n.size() > 255) return ENAMETOOLONG;
    return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ? EINVAL : 0;
}

void FuseHost::Impl::refuseName(const char* name) const {
    if (auto why = ext->refusedName(name); !why.empty()) throw std::system_error(EINVAL, std::generic_category(), why);
}

void FuseHost::Impl::opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* s = self(req);
    s->itemRequests.fetch_add(1, std::memory_order_relaxed);
    guarded(req, "lookup", parent, name, [&] {
        if (int e = nameError(name); e == ENAMETOOLONG) throw std::system_error(e, std::generic_category());
        auto n = s->child(parent, name);
        if (!n) {
            fuse_entry_param e{};
            e.ino = 0;
            e.entry_timeout = 0;
            fuse_reply_entry(req, &e);
            return;
        }
        s->replyEntry(req, n);
    });
}

void FuseHost::Impl::opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto* s = self(req);
    s->itemRequests.fetch_add(1, std::memory_order_relaxed);
    guarded(req, "getattr", ino, nullptr, [&] {
        const TableLock table(s->nodeTable);
        auto n = s->nodeTable.node(table, ino);
        if (!n) throw std::system_error(ENOENT, std::generic_category());
        auto st = s->attrOf(table, *n);
        fuse_reply_attr(req, &st, s->attrTimeout());
    });
}

void FuseHost::Impl::opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attrIn, int toSet, fuse_file_info* fiIn) {
    auto* s = self(req);
    // A file cut through its path is opened, cut and sent: a transfer.
    if ((toSet & FUSE_SET_ATTR_SIZE) && !fiIn) {
        struct stat copy = *attrIn;
        return s->onTransferThread([req, ino, copy, toSet]() mutable { setattrNow(req, ino, &copy, toSet, nullptr); });
    }
    setattrNow(req, ino, attrIn, toSet, fiIn);
}

void FuseHost::Impl::setattrNow(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    auto* s = self(req);
    guarded(req, "setattr", ino, nullptr, [&] {
        if (toSet & FUSE_SET_ATTR_SIZE) {
            if (fi) {
                auto* h = reinterpret_cast<Handle*>(fi->fh);
                if (!h->writable) throw std::system_error(EBADF, std::generic_category());
                s->beginChange(h->pendingKey);
                if (::ftruncate(h->fd, attr->st_size) != 0) throw std::system_error(errno, std::generic_category());
                s->streamResized(h->pendingKey, attr->st_size);
                s->markDirty(h->pendingKey, true);
            } else {
                // truncate(2) on a path: open for writing, cut, send.
                auto h = s->openFile(ino, O_WRONLY);
                s->beginChange(h->pendingKey);
                int rc = ::ftruncate(h->fd, attr->st_size);
                int err = errno;
                if (rc == 0) s->markDirty(h->pendingKey, true);
                int refused = s->closeHandle(h, true);
                if (rc != 0) throw std::system_error(err, std::generic_category());
                if (refused) throw std::system_error(refused, std::generic_category());
            }
        }
        std::shared_ptr<Node> n;
        if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
            n = s->setModificationTime(ino,
                                       (toSet & FUSE_SET_ATTR_MTIME_NOW)
                                           ? system_clock::now()
                                           : Date(duration_cast<Date::duration>(seconds(attr->st_mtim.tv_sec) +
                                                                                nanoseconds(attr->st_mtim.tv_nsec))));
        }
        const TableLock table(s->nodeTable);
        if (!n) n = s->nodeTable.node(table, ino);
        if (!n) throw std::system_error(ENOENT, std::generic_category());
        auto st = s->attrOf(table, *n);
        fuse_reply_attr(req, &st, s->attrTimeout());
    });
}

void FuseHost::Impl::opReaddirOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* s = self(req);
    guarded(req, "opendir", ino, nullptr, [&] {
        s->ensureListed(ino);
        auto dh = std::make_unique<DirHandle>();
        const TableLock table(s->nodeTable);
        auto d = s->nodeTable.node(table, ino);
        if (!d) throw std::system_error(ENOENT, std::generic_category());
        dh->entries.emplace_back(".", ino, true);
        dh->entries.emplace_back("..", ino, true);
        for (const auto& [name, cino] : d->children) {
            auto c = s->nodeTable.node(table, cino);
            if (c) dh->entries.emplace_back(name, cino, c->dir);
        }
        {
            std::lock_guard hl(s->handleMu);
            s->openDirs.insert(dh.get());
        }
        fi->fh = reinterpret_cast<std::uint64_t>(dh.release());
        fuse_reply_open(req, fi);
    });
}

// Replies to a directory read with the handle's entries from `off` on, as many as fit in `size`
// bytes. `add` writes one entry into the buffer it is given (as fuse_add_direntry does) and gives
// the size the entry needs.
template <class Add>
int FuseHost::Impl::replyEntries(fuse_req_t req, size_t size, off_t off, const DirHandle& dh, Add add) {
    std::vector<char> buf(size);
    size_t used = 0;
    for (auto i = static_cast<size_t>(off); i < dh.entries.size(); ++i) {
        size_t need = add(buf.data() + used, size - used, dh.entries[i], static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
    }
    return fuse_reply_buf(req, buf.data(), used);
}

void FuseHost::Impl::opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    replyEntries(req, size, off, *reinterpret_cast<DirHandle*>(fi->fh),
                 [req](char* buf, size_t rest, const auto& entry, off_t next) {
                     const auto& [name, ino, dir] = entry;
                     struct stat st{};
                     st.st_ino = ino;
                     st.st_mode = dir ? S_IFDIR : S_IFREG;
                     return fuse_add_direntry(req, buf, rest, name.c_str(), &st, next);
                 });
}

// Entries with their attributes: the kernel learns every child's entry with the listing, so
// `ls -l` or a file manager needs no look-up per child. "." and ".." carry no entry.
void FuseHost::Impl::opReaddirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto* s = self(req);
    const TableLock table(s->nodeTable);
    // Every entry that goes with its attributes counts as a look-up the kernel will forget.
    std::vector<std::shared_ptr<Node>> given;
    int rc = replyEntries(req, size, off, *reinterpret_cast<DirHandle*>(fi->fh),
                          [req, s, &given, &table](char* buf, size_t rest, const auto& entry, off_t next) {
                              const auto& [name, ino, dir] = entry;
                              fuse_entry_param e{};
                              auto n = name == "." || name == ".." ? nullptr : s->nodeTable.node(table, ino);
                              if (n) {
                                  e = s->entryOf(table, *n);
                              } else {
                                  e.attr.st_ino = ino;
                                  e.attr.st_mode = dir ? S_IFDIR : S_IFREG;
                              }
                              auto need = fuse_add_direntry_plus(req, buf, rest, name.c_str(), &e, next);
                              if (n && need <= rest) {
                                  FuseNodeTable::kernelLearned(*n);
                                  given.push_back(n);
                              }
                              return need;
                          });
    if (rc != 0) {
        for (auto& n : given) n->lookups -= 1;
    }
}

void FuseHost::Impl::opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
    {
        std::lock_guard hl(self(req)->handleMu);
        self(req)->openDirs.erase(dh);
    }
    delete dh;
    fuse_reply_err(req, 0);
}

void FuseHost::Impl::opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto* s = self(req);
    guarded(req, "mkdir", parent, name, [&] {
        if (int e = nameError(name)) throw std::system_error(e, std::generic_category());
        if (s->child(parent, name)) throw std::system_error(EEXIST, std::generic_category());
        s->refuseName(name);
        ItemTemplate t;
        {
            const TableLock table(s->nodeTable);
            auto p = s->nodeTable.node(table, parent);
            if (!p) throw std::system_error(ENOENT, std::generic_category());
            t.parent = p->id;
        }
        t.name = name;
        t.type = platform::UTType::folder();
        auto item = s->callCreate(t, fieldFilename | fieldParentItemIdentifier, std::nullopt);
        const TableLock table(s->nodeTable);
        auto n = s->upsert(table, *item);
        n->dir = true;
        // A new folder is empty: offline it lists as such.
        n->listed = true;
        n->listedAt = {};
        if (auto p = s->nodeTable.node(table, parent)) p->children[item->filename()] = n->ino;
        auto e = s->entryOf(table, *n);
        FuseNodeTable::kernelLearned(*n);
        if (fuse_reply_entry(req, &e) != 0) n->lookups -= 1;
    });
}

void FuseHost::Impl::opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* s = self(req);
    guarded(req, "unlink", parent, name, [&] {
        s->removeChild(parent, name, false);
        fuse_reply_err(req, 0);
    });
}

void FuseHost::Impl::opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto* s = self(req);
    guarded(req, "rmdir", parent, name, [&] {
        s->removeChild(parent, name, true);
        fuse_reply_err(req, 0);
    });
}

// A rename over an existing name never removes the target first: over a file it is one replacing
// move on the server (the target stays as it was when the move fails); over an empty folder the
// folder is removed and made again when the move fails; a folder that is not empty is refused.
void FuseHost::Impl::opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                              const char* newName, unsigned int flags) {
    auto* s = self(req);
    guarded(req, "rename", parent, name, [&] {
        if (int e = nameError(newName)) throw std::system_error(e, std::generic_category());
        if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) throw std::system_error(EINVAL, std::generic_category());
        auto n = s->child(parent, name);
        if (!n) throw std::system_error(ENOENT, std::generic_category());
        if (std::string(name) != newName) s->refuseName(newName);
        auto target = s->child(newParent, newName);
        if (target == n) target = nullptr;
        if (target) {
            if (flags & RENAME_NOREPLACE) throw std::system_error(EEXIST, std::generic_category());
            if (target->dir != n->dir) throw std::system_error(target->dir ? EISDIR : ENOTDIR, std::generic_category());
        }
        auto sendLock = s->holdSends(*n);
        auto targetSendLock = target ? s->holdSends(*target) : std::unique_lock<std::mutex>();
        ItemTemplate t;
        ItemVersion base;
        bool localOnly;
        ItemFields fields = 0;
        {
            const TableLock table(s->nodeTable);
            auto np = s->nodeTable.node(table, newParent);
            if (!np) throw std::system_error(ENOENT, std::generic_category());
            t.identifier = n->id;
            t.parent = np->id;
            t.name = newName;
            t.type = n->dir ? platform::UTType::folder() : platform::UTType::data();
            base = n->version;
            localOnly = n->localOnly;
            if (t.parent != n->parent) fields |= fieldParentItemIdentifier;
            if (t.name != n->name) fields |= fieldFilename;
        }
        if (localOnly && target && !target->localOnly) {
            // A file not sent yet takes the place of a server file: its send becomes a modification
            // of that file, based on the version seen here (the usual save by write and rename).
            s->replaceByLocal(n, target, parent, name);
            fuse_reply_err(req, 0);
            return;
        }
        bool removedEmptyFolder = false;
        if (target && target->dir && !localOnly && fields) {
            s->ensureListed(target->ino, true);
            {
                const TableLock table(s->nodeTable);
                if (!target->children.empty()) throw std::system_error(ENOTEMPTY, std::generic_category());
            }
            s->removeChild(newParent, newName, true);
            removedEmptyFolder = true;
        }
        if (!localOnly && fields) {
            ItemPtr item;
            try {
                item =
                    s->callModify(t, base, fields, std::nullopt,
                                  [life = s->lifeline, ino = n->ino, parent, oldName = std::string(name)](
                                      ItemPtr done, std::exception_ptr e) {
                                      if (e || !done) return;
                                      onWorker(life, [=](Impl& host) { host.lateRenamed(ino, parent, oldName, done); });
                                  });
            } catch (...) {
                if (removedEmptyFolder) s->remakeFolder(newParent, newName);
                // A move the server cannot make (a folder on S3) is one across file systems to the
                // program: mv copies and deletes by itself then.
                if (int e = errnoForError(std::current_exception()); e == ENOTSUP || e == ENOSYS) {
                    throw std::system_error(EXDEV, std::generic_category(),
                                            "the server cannot move it: " + describe(std::current_exception()));
                }
                throw;
            }
            const TableLock table(s->nodeTable);
            if (target && !removedEmptyFolder) s->forgetReplaced(table, target);
            if (auto p = s->nodeTable.node(table, parent)) p->children.erase(name);
            auto updated = s->upsert(table, *item);
            if (updated != n) s->nodeTable.rekey(table, n, item->itemIdentifier());
            n->parent = t.parent;
            n->name = item->filename();
            if (auto np = s->nodeTable.node(table, newParent)) np->children[n->name] = n->ino;
        } else {
            std::shared_ptr<Pending> moved;
            {
                const TableLock table(s->nodeTable);
                if (target) s->forgetReplaced(table, target);
                if (auto p = s->nodeTable.node(table, parent)) p->children.erase(name);
                n->parent = t.parent;
                n->name = newName;
                if (auto np = s->nodeTable.node(table, newParent)) np->children[n->name] = n->ino;
                if (auto found = s->pendingWrites.find(table, n->pendingKey); !n->pendingKey.empty() && found) {
                    found->parent = t.parent;
                    found->name = newName;
                    moved = found;
                }
            }
            if (moved) s->savePending(*moved);
        }
        fuse_reply_err(req, 0);
    });
}

void FuseHost::Impl::opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fiIn) {
    auto* s = self(req);
    fuse_file_info copy = *fiIn;
    s->onTransferThread([s, req, ino, copy]() mutable {
        auto* fi = &copy;
        guarded(req, "open", ino, nullptr, [&] {
            auto h = s->openFile(ino, fi->flags);
            {
                const TableLock table(s->nodeTable);
                auto n = s->nodeTable.node(table, ino);
                fi->keep_cache = n && !h->writable && h->pendingKey.empty() && n->kernelCachedVersion &&
                                 *n->kernelCachedVersion == n->version;
                if (n && h->pendingKey.empty()) n->kernelCachedVersion = n->version;
                if (n && !h->pendingKey.empty()) n->kernelCachedVersion.reset();
            }
            s->track(h.get());
            fi->fh = reinterpret_cast<std::uint64_t>(h.release());
            fuse_reply_open(req, fi);
        });
    });
}

void FuseHost::Impl::opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    auto* s = self(req);
    guarded(req, "create", parent, name, [&] {
        if (int e = nameError(name)) throw std::system_error(e, std::generic_category());
        if (auto existing = s->child(parent, name)) {
            if (fi->flags & O_EXCL) throw std::system_error(EEXIST, std::generic_category());
            auto h = s->openFile(existing->ino, fi->flags | O_TRUNC);
            const TableLock table(s->nodeTable);
            auto e = s->entryOf(table, *existing);
            s->track(h.get());
            fi->fh = reinterpret_cast<std::uint64_t>(h.release());
            FuseNodeTable::kernelLearned(*existing);
            if (fuse_reply_create(req, &e, fi) != 0) existing->lookups -= 1;
            return;
        }
        s->refuseName(name);
        auto p = std::make_shared<Pending>();
        p->key = UUID::random().uuidString();
        p->create = true;
        p->name = name;
        p->dirty = true;
        p->unfinished = true;
        {
            const TableLock table(s->nodeTable);
            auto parentNode = s->nodeTable.node(table, parent);
            if (!parentNode) throw std::system_error(ENOENT, std::generic_category());
            p->parent = parentNode->id;
        }
        auto data = s->pendingWrites.data(p->key);
        int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category());
        auto h = std::make_unique<Handle>();
        h->fd = fd;
        h->writable = true;
        h->pendingKey = p->key;
        try {
            s->markUnfinished(p->key);
            s->savePending(*p);
        } catch (...) {
            ::close(fd);
            ::unlink(data.c_str());
            throw;
        }
        const TableLock table(s->nodeTable);
        p->nextAttempt = s->now() + s->opt.retryInitial;
        s->offerStream(*p);
        s->pendingWrites.add(table, p->key, p);
        auto n = s->nodeTable.addLocalNode(table, p->parent, name, p->key);
        h->ino = n->ino;
        s->pendingWrites.writerOpened(table, p->key);
        auto e = s->entryOf(table, *n);
        s->track(h.get());
        fi->fh = reinterpret_cast<std::uint64_t>(h.release());
        FuseNodeTable::kernelLearned(*n);
        if (fuse_reply_create(req, &e, fi) != 0) n->lookups -= 1;
    });
}

// A read of a file still arriving is answered once all the bytes it asks for are there (or the file
// ended before them): the kernel takes a short answer for the end of the file.
static void replyFromFd(fuse_req_t req, int fd, off_t off, size_t count) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(count);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void FuseHost::Impl::opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    if (!h->download) return replyFromFd(req, h->fd, off, size);
    auto* s = self(req);
    auto answer = [s, req, h, size, off] {
        guarded(req, "read", h->ino, nullptr, [&] {
            const auto& d = h->download;
            const auto end = static_cast<std::int64_t>(off) + static_cast<std::int64_t>(size);
            if (size > 0) s->downloads.awaitBytes(d, end - 1);
            const auto there = std::min(d->file->length(), end) - static_cast<std::int64_t>(off);
            if (there <= 0) {
                fuse_reply_buf(req, nullptr, 0);
                return;
            }
            replyFromFd(req, s->downloads.fd(*d), off, static_cast<size_t>(there));
        });
    };
    // Bytes still to come are waited for on a transfer thread.
    const auto end = static_cast<std::int64_t>(off) + static_cast<std::int64_t>(size);
    if (h->download->file->length() >= end || h->download->file->finalLength()) return answer();
    s->onTransferThread(answer);
}

void FuseHost::Impl::opWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
    auto* s = self(req);
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    guarded(req, "write", h->ino, nullptr, [&] {
        if (!h->writable) throw std::system_error(EBADF, std::generic_category());
        s->beginChange(h->pendingKey);
        const size_t size = fuse_buf_size(in);
        size_t done = 0;
        auto fail = [&](int err) {
            // What did reach the working copy (before a full disk, say) is still to be sent.
            if (done > 0) s->markDirty(h->pendingKey, true);
            s->streamResized(h->pendingKey, -1);  // an upload following the writes cannot go on
            throw std::system_error(err, std::generic_category());
        };
        // Bytes the kernel handed over in memory are written from there; bytes still in its pipe pass
        // through a small buffer of this thread's (never a buffer of the whole write).
        static thread_local std::unique_ptr<char[]> piece;
        while (done < size && in->idx < in->count) {
            const fuse_buf& b = in->buf[in->idx];
            const char* data;
            size_t count;
            if (!(b.flags & FUSE_BUF_IS_FD)) {
                data = static_cast<const char*>(b.mem) + in->off;
                count = std::min(b.size - in->off, size - done);
                in->off += count;
                if (in->off == b.size) {
                    in->idx += 1;
                    in->off = 0;
                }
            } else {
                if (!piece) piece = std::make_unique_for_overwrite<char[]>(kWritePiece);
                fuse_bufvec into = FUSE_BUFVEC_INIT(std::min(kWritePiece, size - done));
                into.buf[0].mem = piece.get();
                const ssize_t got = fuse_buf_copy(&into, in, static_cast<fuse_buf_copy_flags>(0));
                if (got < 0) fail(static_cast<int>(-got));
                if (got == 0) break;
                data = piece.get();
                count = static_cast<size_t>(got);
            }
            for (size_t at = 0; at < count;) {
                auto n = ::pwrite(h->fd, data + at, count - at, off + static_cast<off_t>(done));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    fail(errno);
                }
                at += static_cast<size_t>(n);
                done += static_cast<size_t>(n);
            }
        }
        s->streamWrote(h->pendingKey, off, done);
        s->markDirty(h->pendingKey, true);
        fuse_reply_write(req, done);
    });
}

void FuseHost::Impl::opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto* s = self(req);
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    s->onTransferThread([s, req, h] {
        guarded(req, "flush", h->ino, nullptr,
                [&] { s->replyError(req, "flush", h->ino, nullptr, s->flushHandle(*h), "refused by the server"); });
    });
}

// The local copy is made durable, then sent like a close and waited for: a write the server did not
// take fails here with its cause (it stays pending, sent again at the next fsync or close). The file
// stays open; later writes go at the next fsync or close. fdatasync is the same. A file still arriving
// is waited for until it is whole in the cache.
void FuseHost::Impl::opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    auto* s = self(req);
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    const char* op = datasync ? "fdatasync" : "fsync";
    s->onTransferThread([s, req, h, op] {
        guarded(req, op, h->ino, nullptr, [&] {
            if (h->download) {
                s->downloads.awaitStored(h->download);
            } else if (::fsync(h->fd) != 0) {
                throw std::system_error(errno, std::generic_category());
            }
            s->replyError(req, op, h->ino, nullptr, s->flushHandle(*h, true), "not taken by the server");
        });
    });
}

void FuseHost::Impl::opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto* s = self(req);
    auto* raw = reinterpret_cast<Handle*>(fi->fh);
    s->onTransferThread([s, req, raw] {
        std::unique_ptr<Handle> h(raw);
        {
            std::lock_guard hl(s->handleMu);
            s->openHandles.erase(h.get());
        }
        s->closeHandle(h, false);
        fuse_reply_err(req, 0);
    });
}

void FuseHost::Impl::onTransferThread(std::function<void()> f) {
    if (!transferWork) return f();
    transferWork->submit(std::move(f));
}

void FuseHost::Impl::replyEntry(fuse_req_t req, const std::shared_ptr<Node>& n) {
    const TableLock table(nodeTable);
    // Forgotten meanwhile: the kernel learns it again, so the table holds it again.
    if (!nodeTable.node(table, n->ino)) {
        nodeTable.nodes(table)[n->ino] = n;
        nodeTable.ids(table).try_emplace(n->id, n->ino);
    }
    auto e = entryOf(table, *n);
    FuseNodeTable::kernelLearned(*n);
    if (fuse_reply_entry(req, &e) != 0) n->lookups -= 1;
}

void FuseHost::Impl::opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    auto* s = self(req);
    {
        const TableLock table(s->nodeTable);
        s->nodeTable.kernelForgot(table, ino, nlookup);
    }
    fuse_reply_none(req);
}

void FuseHost::Impl::opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto* s = self(req);
    {
        const TableLock table(s->nodeTable);
        for (size_t i = 0; i < count; ++i) s->nodeTable.kernelForgot(table, forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

void FuseHost::Impl::opStatfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st{};
    st.f_bsize = 65536;
    st.f_frsize = 65536;
    st.f_blocks = 1ull << 30;
    st.f_bfree = 1ull << 30;
    st.f_bavail = 1ull << 30;
    st.f_files = 1ull << 30;
    st.f_ffree = 1ull << 30;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void FuseHost::Impl::opInit(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    if (conn->capable & FUSE_CAP_SPLICE_READ) conn->want |= FUSE_CAP_SPLICE_READ;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Every listing brings its entries' attributes (not only the first batch of it).
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Writes come in pieces of at most 128 KiB. Each of the kernel's request threads reads a write
    // whole into a buffer of its own, which then stays resident: libfuse would move larger writes
    // through a pipe instead, but its pipe needs more than the system lets a pipe hold. With 1 MiB
    // pieces every thread that took a write held 1 MiB (16 MiB with as many writers).
    conn->max_write = 128u << 10;
    conn->max_readahead = 1u << 20;
}

fuse_lowlevel_ops FuseHost::Impl::ops() {
    fuse_lowlevel_ops o{};
    o.init = opInit;
    o.lookup = opLookup;
    o.forget = opForget;
    o.forget_multi = opForgetMulti;
    o.getattr = opGetattr;
    o.setattr = opSetattr;
    o.opendir = opReaddirOpen;
    o.readdir = opReaddir;
    o.readdirplus = opReaddirPlus;
    o.releasedir = opReleasedir;
    o.mkdir = opMkdir;
    o.unlink = opUnlink;
    o.rmdir = opRmdir;
    o.rename = opRename;
    o.open = opOpen;
    o.create = opCreate;
    o.read = opRead;
    o.write_buf = opWriteBuf;
    o.flush = opFlush;
    o.fsync = opFsync;
    o.release = opRelease;
    o.statfs = opStatfs;
    o.symlink = opSymlink;
    o.link = opLink;
    o.mknod = opMknod;
    return o;
}

}  // namespace qm::fp
