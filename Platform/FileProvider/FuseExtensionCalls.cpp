/*
 * Turns the extension's callback-style operations into blocking calls that return a result, throw
 * the extension's error, or give up at a deadline. In the single-answer calls a shared flag
 * decides whether the waiter or the callback settles the outcome, so an answer after the deadline
 * is dropped, cleaned up, or passed to a `late` hook. For changes the server made after all, the
 * late handlers then correct the node table and the kernel's cached names. Revalidations also keep
 * a shared count of checks that are overdue and still unanswered. Listings are paged through one
 * page at a time, with guards against a server that never finishes.
 */
#include "Platform/FileProvider/FuseHostImpl.hpp"

namespace qm::fp {
using namespace fusehost;

Request FuseHost::Impl::hostRequest() {
    Request r;
    r.callerRetries = true;
    return r;
}

milliseconds FuseHost::Impl::deadlineFor(std::int64_t bytes) const {
    // A configured rate of zero or less counts as 1, which keeps the division below defined.
    auto rate = std::max<std::int64_t>(opt.slowestTransferBytesPerSecond, 1);
    // Whole seconds only, since the division comes first: at 1,000,000 bytes per second, 2,500,000
    // bytes add 2000 ms to the request timeout and 900,000 add nothing. A negative size counts as
    // 0.
    return opt.requestTimeout + milliseconds(std::max<std::int64_t>(bytes, 0) / rate * 1000);
}

ItemPtr FuseHost::Impl::callItem(const ItemIdentifier& id) {
    auto [item,
          err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(opt.requestTimeout, [&](auto p, auto done) {
        return ext->item(id, hostRequest(), [p, done](ItemPtr i, std::exception_ptr e) {
            // Whoever sets the flag first owns the outcome. An answer that finds it already set
            // must not touch the promise.
            if (!done->exchange(true)) p->set_value({std::move(i), e});
        });
    });
    if (err) std::rethrow_exception(err);
    // Comes before the null check, so an answer without an item still counts as the server having
    // answered.
    serverAnswered();
    if (!item) throw FileProviderError(ErrorCode::noSuchItem);
    return item;
}

// Takes the check out of the overdue count, but only if it was put there. With
// `revalidationOverdue` under the same mutex, each check adds at most one and removes at most that
// one, whichever of the two runs first.
void FuseHost::Impl::revalidationAnswered(Revalidation& r, std::atomic<int>& overdue) {
    std::lock_guard lock(r.mu);
    if (r.answered) return;
    r.answered = true;
    if (r.overdue) overdue -= 1;
}

void FuseHost::Impl::revalidationOverdue(Revalidation& r, std::atomic<int>& overdue) {
    std::lock_guard lock(r.mu);
    // An answer can slip in between the timeout and this call. Counting the check then would leave
    // the count too high for good, as no further answer would take it down.
    if (r.answered || r.overdue) return;
    r.overdue = true;
    overdue += 1;
}

ItemPtr FuseHost::Impl::revalidateItem(const ItemIdentifier& id) {
    // The callback holds its own copies of `check` and `overdue` and does not use `this`, because
    // it may run long after this call has timed out and returned.
    auto check = std::make_shared<Revalidation>();
    auto overdue = overdueRevalidations;
    try {
        auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(
            revalidationDeadline(), [&](auto p, auto done) {
                return ext->item(id, hostRequest(), [p, done, check, overdue](ItemPtr i, std::exception_ptr e) {
                    // Runs before the flag is tested, so an answer too late for the waiter still
                    // lowers the overdue count.
                    revalidationAnswered(*check, *overdue);
                    if (!done->exchange(true)) p->set_value({std::move(i), e});
                });
            });
        if (err) std::rethrow_exception(err);
        if (!item) throw FileProviderError(ErrorCode::noSuchItem);
        return item;
    } catch (const std::system_error& e) {
        // Only silence counts as overdue. If the extension itself reports ETIMEDOUT, the callback
        // has already marked the check answered and this changes nothing.
        if (e.code().value() == ETIMEDOUT) revalidationOverdue(*check, *overdue);
        throw;
    }
}

ItemPtr FuseHost::Impl::callItemNamed(const ItemIdentifier& parent, const std::string& name, bool check) {
    // Null for an ordinary lookup, which then waits the full request timeout and never touches the
    // overdue count.
    auto revalidation = check ? std::make_shared<Revalidation>() : nullptr;
    auto overdue = overdueRevalidations;
    try {
        auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(
            check ? revalidationDeadline() : opt.requestTimeout, [&](auto p, auto done) {
                return ext->itemNamed(parent, name, hostRequest(),
                                      [p, done, revalidation, overdue](ItemPtr i, std::exception_ptr e) {
                                          if (revalidation) revalidationAnswered(*revalidation, *overdue);
                                          if (!done->exchange(true)) p->set_value({std::move(i), e});
                                      });
            });
        if (err) std::rethrow_exception(err);
        if (!item) throw FileProviderError(ErrorCode::noSuchItem);
        serverAnswered();
        return item;
    } catch (const std::system_error& e) {
        if (revalidation && e.code().value() == ETIMEDOUT) revalidationOverdue(*revalidation, *overdue);
        throw;
    }
}

std::pair<fs::path, ItemPtr> FuseHost::Impl::callFetch(const ItemIdentifier& id, std::int64_t expectedSize) {
    using R = std::tuple<std::optional<fs::path>, ItemPtr, std::exception_ptr>;
    auto [url, item, err] = awaitCompletion<R>(deadlineFor(expectedSize), [&](auto p, auto done) {
        return ext->fetchContents(id, std::nullopt, hostRequest(),
                           [p, done](std::optional<fs::path> u, ItemPtr i, std::exception_ptr e) {
                               // A download that comes too late is nobody's: its file goes.
                               if (done->exchange(true)) {
                                   std::error_code ec;
                                   if (u) fs::remove(*u, ec);
                                   return;
                               }
                               p->set_value({std::move(u), std::move(i), e});
                           });
    });
    if (err) std::rethrow_exception(err);
    // Success needs both the file and its item; an answer lacking either is treated as a failed
    // transfer, not as a missing item.
    if (!url || !item) throw FileProviderError(ErrorCode::serverUnreachable);
    serverAnswered();
    return {*url, item};
}

ItemPtr FuseHost::Impl::callCreate(const ItemTemplate& tmpl, ItemFields fields,
                                   const std::optional<fs::path>& contents) {
    auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(
        deadlineFor(tmpl.size.value_or(0)), [&](auto p, auto done) {
            return ext->createItem(tmpl, fields, contents, 0, hostRequest(),
                                   [p, done](ItemPtr i, ItemFields, bool, std::exception_ptr e) {
                                       if (!done->exchange(true)) p->set_value({std::move(i), e});
                                   });
        });
    if (err) std::rethrow_exception(err);
    if (!item) throw FileProviderError(ErrorCode::serverUnreachable);
    serverAnswered();
    return item;
}

ItemPtr FuseHost::Impl::callModify(const ItemTemplate& tmpl, const ItemVersion& base, ItemFields fields,
                   const std::optional<fs::path>& contents, std::function<void(ItemPtr, std::exception_ptr)> late) {
    auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(
        deadlineFor(tmpl.size.value_or(0)), [&](auto p, auto done) {
            return ext->modifyItem(tmpl, base, fields, contents, 0, hostRequest(),
                                   [p, done, late](ItemPtr i, ItemFields, bool, std::exception_ptr e) {
                                       if (!done->exchange(true)) {
                                           p->set_value({std::move(i), e});
                                       } else if (late) {
                                           // The waiter has already thrown by now, so this runs in
                                           // the extension's callback. `late` must therefore own
                                           // what it captures and not rely on the caller's stack.
                                           late(std::move(i), e);
                                       }
                                   });
        });
    if (err) std::rethrow_exception(err);
    if (!item) throw FileProviderError(ErrorCode::serverUnreachable);
    serverAnswered();
    return item;
}

void FuseHost::Impl::callDelete(const ItemIdentifier& id, const ItemVersion& base, DeleteItemOptions options,
                                std::function<void(std::exception_ptr)> late) {
    auto err = awaitCompletion<std::exception_ptr>(opt.requestTimeout, [&](auto p, auto done) {
        return ext->deleteItem(id, base, options, hostRequest(), [p, done, late](std::exception_ptr e) {
            if (!done->exchange(true)) {
                p->set_value(e);
            } else if (late) {
                // A null `e` here means the deletion went through after the caller had been told
                // it timed out.
                late(e);
            }
        });
    });
    if (err) std::rethrow_exception(err);
    serverAnswered();
}

void FuseHost::Impl::onWorker(const std::shared_ptr<Lifeline>& life, std::function<void(Impl&)> f) {
    // Held through the queueing, so `host` cannot be cleared under this mutex between the check
    // and its use.
    std::lock_guard lock(life->mu);
    if (!life->host) return;
    Impl* host = life->host;
    host->queueNotification([host, f = std::move(f)] { f(*host); });
}

void FuseHost::Impl::lateDeleted(const ItemIdentifier& id) {
    fuse_ino_t parentIno = 0;
    std::string name;
    {
        const TableLock table(nodeTable);
        auto n = nodeTable.byId(table, id);
        // Nothing is left to do when the identifier is no longer in the table, for example because
        // the node was already removed or replaced.
        if (!n) return;
        if (auto p = nodeTable.byId(table, n->parent)) {
            // The name may have gone to another file since the deletion was given up, so the entry
            // goes only if it still points to this inode.
            if (auto c = p->children.find(n->name); c != p->children.end() && c->second == n->ino) p->children.erase(c);
            parentIno = p->ino;
        }
        name = n->name;
        if (!n->pendingKey.empty()) dropPending(table, n->pendingKey);
        n->pendingKey.clear();
        nodeTable.ids(table).erase(id);
        // The node outlives its item, as the kernel may still refer to the inode. Item "42"
        // becomes "deleted:42", so the node no longer carries the identifier just taken out of the
        // table.
        n->id = "deleted:" + id;
        dropCache(id);
        log().notice("The server removed " + name + " after all, after its deletion had been given up");
    }
    // Called after the table lock is released: the kernel may wait for a running operation on the
    // folder, and that operation may need the lock.
    if (parentIno && session) fuse_lowlevel_notify_inval_entry(session, parentIno, name.c_str(), name.size());
}

void FuseHost::Impl::lateRenamed(fuse_ino_t ino, fuse_ino_t oldParent, const std::string& oldName,
                                 const ItemPtr& item) {
    fuse_ino_t newParent = 0;
    std::string newName;
    {
        const TableLock table(nodeTable);
        auto n = nodeTable.node(table, ino);
        if (!n) return;
        if (auto p = nodeTable.node(table, oldParent)) {
            // Leaves the old name alone if another inode has taken it in the meantime.
            if (auto c = p->children.find(oldName); c != p->children.end() && c->second == ino) p->children.erase(c);
        }
        auto updated = upsert(table, *item);
        // When the table holds a different node for the item, the identifier is moved to `n`,
        // whose inode is the one the kernel knows from before the rename.
        if (updated != n) nodeTable.rekey(table, n, item->itemIdentifier());
        n->parent = item->parentItemIdentifier();
        n->name = item->filename();
        newName = n->name;
        if (auto np = nodeTable.byId(table, n->parent)) {
            np->children[n->name] = n->ino;
            newParent = np->ino;
        }
        log().notice("The server renamed " + oldName + " to " + newName +
                     " after all, after the rename had been given up");
    }
    if (!session) return;
    // Both names are invalidated: the old one could go on resolving to the file, and the new one
    // could still be cached as missing or as something else.
    fuse_lowlevel_notify_inval_entry(session, oldParent, oldName.c_str(), oldName.size());
    if (newParent) fuse_lowlevel_notify_inval_entry(session, newParent, newName.c_str(), newName.size());
}

// Pages through the container's listing, handing each page on as it arrives (so no more than
// one page of items is held at a time). Throws the extension's error.
void FuseHost::Impl::listPages(const ItemIdentifier& container,
                               const std::function<std::size_t(std::vector<ItemPtr>)>& onPage, bool revalidation) {
    auto enumerator = ext->enumerator(container, hostRequest());
    Page page = initialPageSortedByName();
    // A listing goes forward or fails: each page must be one not offered before, and pages must keep
    // bringing names.
    std::set<std::string> pagesSeen{hashName(std::string(page.begin(), page.end()))};
    std::size_t names = 0;
    int withoutNews = 0;
    auto circling = [&](const std::string& why) {
        enumerator->invalidate();
        return std::system_error(EIO, std::generic_category(), "the server's listing " + why);
    };
    for (;;) {
        // A fresh observer for each page, since its promise can be fulfilled only once. It is
        // shared with the enumerator, so a page arriving after the timeout does not write into a
        // dead stack frame.
        auto obs = std::make_shared<CollectObserver>();
        if (revalidation) {
            obs->revalidation = std::make_shared<Revalidation>();
            obs->overdue = overdueRevalidations;
        }
        auto fut = obs->finished.get_future();
        enumerator->enumerateItems(obs, page);
        if (fut.wait_for(revalidation ? revalidationDeadline() : opt.requestTimeout) != std::future_status::ready) {
            if (revalidation) revalidationOverdue(*obs->revalidation, *overdueRevalidations);
            throw std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time");
        }
        auto [next, err] = fut.get();
        if (err) std::rethrow_exception(err);
        auto added = onPage(std::move(obs->items));
        // `onPage` returns how many names were new to it, which may be fewer than the page held.
        names += added;
        // Counts empty-handed pages in a row: pages adding 0, 0 and 5 names give 1, 2 and then 0.
        withoutNews = added ? 0 : withoutNews + 1;
        serverAnswered();
        // Tested before the limits, so a listing that ends with this page is accepted even if the
        // page took it past the maximum.
        if (!next) break;
        if (names > kMaxListedNames) {
            throw circling("holds more than " + std::to_string(kMaxListedNames) + " names");
        }
        if (withoutNews >= kMaxPagesWithoutNews) {
            throw circling("brought no new name in " + std::to_string(withoutNews) + " pages");
        }
        // For pages A, B and then A again, the third insert fails and the listing stops instead of
        // looping.
        if (!pagesSeen.insert(hashName(std::string(next->begin(), next->end()))).second) {
            throw circling("offered a page it had given before");
        }
        page = *next;
    }
    enumerator->invalidate();
}

}  // namespace qm::fp
