#include "Platform/FileProvider/FuseHostImpl.hpp"

namespace qm::fp {
using namespace fusehost;

Request FuseHost::Impl::hostRequest() {
    Request r;
    r.callerRetries = true;
    return r;
}

milliseconds FuseHost::Impl::deadlineFor(std::int64_t bytes) const {
    auto rate = std::max<std::int64_t>(opt.slowestTransferBytesPerSecond, 1);
    return opt.requestTimeout + milliseconds(std::max<std::int64_t>(bytes, 0) / rate * 1000);
}

ItemPtr FuseHost::Impl::callItem(const ItemIdentifier& id) {
    auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(opt.requestTimeout, [&](auto p, auto done) {
        ext->item(id, hostRequest(), [p, done](ItemPtr i, std::exception_ptr e) {
            if (!done->exchange(true)) p->set_value({std::move(i), e});
        });
    });
    if (err) std::rethrow_exception(err);
    serverAnswered();
    if (!item) throw FileProviderError(ErrorCode::noSuchItem);
    return item;
}

std::pair<fs::path, ItemPtr> FuseHost::Impl::callFetch(const ItemIdentifier& id, std::int64_t expectedSize) {
    using R = std::tuple<std::optional<fs::path>, ItemPtr, std::exception_ptr>;
    auto [url, item, err] = awaitCompletion<R>(deadlineFor(expectedSize), [&](auto p, auto done) {
        ext->fetchContents(id, std::nullopt, hostRequest(),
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
    if (!url || !item) throw FileProviderError(ErrorCode::serverUnreachable);
    serverAnswered();
    return {*url, item};
}

ItemPtr FuseHost::Impl::callCreate(const ItemTemplate& tmpl, ItemFields fields, const std::optional<fs::path>& contents) {
    auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(deadlineFor(tmpl.size.value_or(0)), [&](auto p, auto done) {
        ext->createItem(tmpl, fields, contents, 0, hostRequest(),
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
                   const std::optional<fs::path>& contents) {
    auto [item, err] = awaitCompletion<std::pair<ItemPtr, std::exception_ptr>>(deadlineFor(tmpl.size.value_or(0)), [&](auto p, auto done) {
        ext->modifyItem(tmpl, base, fields, contents, 0, hostRequest(),
                        [p, done](ItemPtr i, ItemFields, bool, std::exception_ptr e) {
                            if (!done->exchange(true)) p->set_value({std::move(i), e});
                        });
    });
    if (err) std::rethrow_exception(err);
    if (!item) throw FileProviderError(ErrorCode::serverUnreachable);
    serverAnswered();
    return item;
}

void FuseHost::Impl::callDelete(const ItemIdentifier& id, const ItemVersion& base, DeleteItemOptions options) {
    auto err = awaitCompletion<std::exception_ptr>(opt.requestTimeout, [&](auto p, auto done) {
        ext->deleteItem(id, base, options, hostRequest(), [p, done](std::exception_ptr e) {
            if (!done->exchange(true)) p->set_value(e);
        });
    });
    if (err) std::rethrow_exception(err);
    serverAnswered();
}

// Pages through the container's listing, handing each page on as it arrives (so no more than
// one page of items is held at a time). Throws the extension's error.
void FuseHost::Impl::listPages(const ItemIdentifier& container, const std::function<void(std::vector<ItemPtr>)>& onPage) {
    auto enumerator = ext->enumerator(container, hostRequest());
    Page page = initialPageSortedByName();
    for (int guard = 0; guard < 1000000; ++guard) {
        auto obs = std::make_shared<CollectObserver>();
        auto fut = obs->finished.get_future();
        enumerator->enumerateItems(obs, page);
        if (fut.wait_for(opt.requestTimeout) != std::future_status::ready) {
            throw std::system_error(ETIMEDOUT, std::generic_category(), "the server did not answer in time");
        }
        auto [next, err] = fut.get();
        if (err) std::rethrow_exception(err);
        onPage(std::move(obs->items));
        serverAnswered();
        if (!next) break;
        page = *next;
    }
    enumerator->invalidate();
}

}  // namespace qm::fp
