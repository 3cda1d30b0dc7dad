// Listing containers page by page and enumerating changes since a sync anchor, through the lazy
// enumerator the system holds.

#include "QuillmereCore/QMSyncAnchor.hpp"
#include "QuillmereFileProvider/AdapterCache.hpp"
#include "QuillmereFileProvider/AdapterEnumerator.hpp"
#include "fileprovider/Harness.hpp"

using namespace qm;
using namespace qm::test;
using fp::ErrorCode;

namespace {

// Counts finishing calls; wait() returns once one came and checks that it was the only one.
class Finishing {
public:
    // Gives up after 30 seconds, and the check then fails with 0 instead of hanging. The lock is
    // released before waitIdle because a late second finishing call needs the mutex; waiting for
    // the pool lets such a call arrive and be counted.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return finishes > 0; });
        lock.unlock();
        platform::TaskPool::shared().waitIdle();
        EXPECT_EQ(finishes, 1);
    }
    int finishes = 0;

protected:
    // The caller must hold mutex_ and have stored its results already, since the waiting test
    // reads them once finishes is above 0.
    void finished() {
        ++finishes;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Records what an observer is told; wait() returns once it has finished and checks it finished once.
class ListingObserver : public fp::EnumerationObserver, public Finishing {
public:
    // Items from several calls are joined in order. batches tells an empty delivery (1 batch, no
    // items) from none at all.
    void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        ++batches;
        // this-> is needed because the parameter hides the member of the same name.
        for (auto& i : items) this->items.push_back(i);
    }
    void finishEnumeratingUpToPage(std::optional<fp::Page> page) override { finish(page, nullptr); }
    void finishEnumeratingWithError(std::exception_ptr e) override { finish(std::nullopt, e); }
    std::vector<fp::ItemPtr> items;
    int batches = 0;
    std::optional<fp::Page> nextPage;
    std::exception_ptr error;

private:
    // Both endings come through here. An empty nextPage can mean the last page or a failure, so
    // tests look at error as well.
    void finish(std::optional<fp::Page> page, std::exception_ptr e) {
        std::lock_guard lock(mutex_);
        nextPage = std::move(page);
        error = e;
        finished();
    }
};

class ChangesObserver : public fp::ChangeObserver, public Finishing {
public:
    // Replaces the earlier list instead of adding to it. updateCalls and deleteCalls let a test
    // see how often the observer was told something.
    void didUpdateItems(std::vector<fp::ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        ++updateCalls;
        updated = std::move(items);
    }
    void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> ids) override {
        std::lock_guard lock(mutex_);
        ++deleteCalls;
        deleted = std::move(ids);
    }
    void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor a, bool more) override {
        std::lock_guard lock(mutex_);
        anchor = std::move(a);
        moreComing = more;
        finished();
    }
    // Leaves anchor and moreComing as they were, so they say nothing about an enumeration that
    // failed.
    void finishEnumeratingWithError(std::exception_ptr e) override {
        std::lock_guard lock(mutex_);
        error = e;
        finished();
    }
    QMSyncAnchor decodedAnchor() const { return QMSyncAnchor::decode(anchor); }
    std::vector<fp::ItemPtr> updated;
    std::vector<fp::ItemIdentifier> deleted;
    int updateCalls = 0, deleteCalls = 0;
    fp::SyncAnchor anchor;
    // Starts as true so that a false value can only come from the finishing call.
    bool moreComing = true;
    std::exception_ptr error;
};

class EnumerationTest : public FileProviderHarness {
protected:
    // Asks for a new enumerator on each call, so nothing but the page value carries the position
    // from one listing to the next. Returns when the observer has finished, with an error or
    // without.
    std::shared_ptr<ListingObserver> list(const fp::ItemIdentifier& container,
                                          fp::Page page = fp::initialPageSortedByName()) {
        auto observer = std::make_shared<ListingObserver>();
        ext->enumerator(container, {})->enumerateItems(observer, std::move(page));
        observer->wait();
        return observer;
    }
    // Enumerates changes from the given anchor and waits for the end. The container defaults to
    // the root.
    std::shared_ptr<ChangesObserver> changes(const fp::SyncAnchor& from,
                                             const fp::ItemIdentifier& container = fp::kRootContainerItemIdentifier) {
        auto observer = std::make_shared<ChangesObserver>();
        ext->enumerator(container, {})->enumerateChanges(observer, from);
        observer->wait();
        return observer;
    }
    static std::vector<std::string> names(const std::vector<fp::ItemPtr>& items) {
        std::vector<std::string> n;
        for (auto& i : items) n.push_back(i->filename());
        return n;
    }
};

// Builds a change for the fake backend's stream. newPath stays unset unless a target is given, as
// for renames.
QMChange change(QMChange::ChangeType type, const std::string& path, std::optional<std::string> to = std::nullopt) {
    QMChange c;
    c.type = type;
    c.path = QMPath::fromString(path);
    if (to) c.newPath = QMPath::fromString(*to);
    return c;
}

}  // namespace

TEST_F(EnumerationTest, RootListing) {
    remote->putFile("/b.txt", "x");
    remote->putDirectory("/a");
    remote->putFile("/a/inner", "y");
    auto o = list(fp::kRootContainerItemIdentifier);
    ASSERT_FALSE(o->error) << describe(o->error);
    EXPECT_EQ(o->batches, 1);
    // Just the direct children, in name order: /a/inner is left out, and "a" comes first although
    // it was added second.
    EXPECT_EQ(names(o->items), (std::vector<std::string>{"a", "b.txt"}));
    for (auto& i : o->items) {
        EXPECT_EQ(i->parentItemIdentifier(), fp::kRootContainerItemIdentifier);
        EXPECT_EQ(i->itemIdentifier(), id("/" + i->filename()));
        EXPECT_EQ(i->contentPolicy(), fp::ContentPolicy::downloadLazily);
    }
    EXPECT_FALSE(o->nextPage);
    // A second listing reports the same identifiers.
    auto again = list(fp::kRootContainerItemIdentifier, fp::initialPageSortedByDate());
    EXPECT_EQ(again->items[0]->itemIdentifier(), o->items[0]->itemIdentifier());
}

TEST_F(EnumerationTest, PagesCarryTheAdaptersCursorUnchanged) {
    // Three files at two per page: the first page holds 1 and 2 and ends with the cursor for
    // offset 2, and the second holds 3 and has no next page.
    remote->pageSize = 2;
    for (auto n : {"1", "2", "3"}) remote->putFile(std::string("/d/") + n, n);
    remote->putDirectory("/d");
    auto first = list(id("/d"));
    EXPECT_EQ(names(first->items), (std::vector<std::string>{"1", "2"}));
    ASSERT_TRUE(first->nextPage);
    // The page is the adapter's cursor byte for byte, so it can be passed back as it is.
    EXPECT_EQ(*first->nextPage, QMCursor::fromOffset(2).data);
    auto second = list(id("/d"), *first->nextPage);
    EXPECT_EQ(names(second->items), (std::vector<std::string>{"3"}));
    EXPECT_FALSE(second->nextPage);
    EXPECT_EQ(second->items[0]->parentItemIdentifier(), id("/d"));
}

TEST_F(EnumerationTest, EmptyFoldersAndDeepParents) {
    remote->putDirectory("/e");
    auto empty = list(id("/e"));
    // An empty folder still delivers one batch, with no items in it, and finishes normally.
    EXPECT_EQ(empty->batches, 1);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(empty->nextPage);
    EXPECT_FALSE(empty->error);

    remote->putDirectory("/a");
    remote->putDirectory("/a/b");
    remote->putFile("/a/b/c", "x");
    // Taken from the identity store before the listing, so the parent reported for the child must
    // be this identifier and not a new one.
    const std::string containerID = FileProviderIdentityStore::shared().identifier("/a/b", domain.identifier);
    auto deep = list(containerID);
    ASSERT_EQ(deep->items.size(), 1u);
    EXPECT_EQ(deep->items[0]->parentItemIdentifier(), containerID);
}

TEST_F(EnumerationTest, FailuresReachTheObserverUntranslated) {
    // The working set cannot be listed. The refusal comes through the observer, like other errors,
    // and not as an exception from the call.
    auto ws = list(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_EQ(codeOf(ws->error), ErrorCode::noSuchItem);
    EXPECT_EQ(ws->batches, 0);

    remote->putDirectory("/d");
    faulty->failOperation("enumerate", std::make_exception_ptr(QMAdapterError::serverError(500, "boom")));
    auto failed = list(id("/d"));
    try {
        std::rethrow_exception(failed->error);
    } catch (const QMAdapterError& e) {
        EXPECT_EQ(e, QMAdapterError::serverError(500, "boom"));
    } catch (...) {
        ADD_FAILURE() << describe(failed->error);
    }
    EXPECT_EQ(failed->batches, 0);

    // Without this the cached adapter would serve the listing, and the connect failure planned
    // next would never be met.
    AdapterCache::shared().invalidate(domain.identifier);
    faulty->failOperation("connect", std::make_exception_ptr(QMAdapterError::timeout(5)));
    auto noAdapter = list(fp::kRootContainerItemIdentifier);
    EXPECT_FALSE(codeOf(noAdapter->error));  // the cache's own error, not a File Provider code
}

TEST_F(EnumerationTest, InvalidatingTheEnumeratorDoesNotStopAPage) {
    remote->putFile("/x", "1");
    auto enumerator = ext->enumerator(fp::kRootContainerItemIdentifier, {});
    auto observer = std::make_shared<ListingObserver>();
    enumerator->enumerateItems(observer, fp::initialPageSortedByName());
    // Called while the page may still be on its way; the observer must get its item and its
    // finishing call all the same.
    enumerator->invalidate();
    observer->wait();
    EXPECT_EQ(observer->items.size(), 1u);
}

TEST_F(EnumerationTest, CurrentAnchorsAreFreshGenerationZero) {
    auto enumerator = ext->enumerator(fp::kRootContainerItemIdentifier, {});
    std::vector<QMSyncAnchor> anchors;
    for (int i = 0; i < 2; ++i) {
        // The callback fills a local vector without a lock, which relies on it running before the
        // call returns.
        enumerator->currentSyncAnchor(
            [&](std::optional<fp::SyncAnchor> a) { anchors.push_back(QMSyncAnchor::decode(*a)); });
    }
    ASSERT_EQ(anchors.size(), 2u);  // answered before the call returned
    for (auto& a : anchors) {
        EXPECT_EQ(a.backendType, "lazy");
        EXPECT_TRUE(a.backendCursor.empty());
        EXPECT_EQ(a.generation, 0u);
    }
    remote->connect();
    // Built directly on a connected adapter, this enumerator marks its anchors "adapter", whereas
    // the one from the extension marks them "lazy".
    AdapterEnumerator direct(remote, QMPath(), domain.identifier, FileProviderIdentityStore::shared());
    direct.currentSyncAnchor([&](std::optional<fp::SyncAnchor> a) { anchors.push_back(QMSyncAnchor::decode(*a)); });
    EXPECT_EQ(anchors.back().backendType, "adapter");
}

TEST_F(EnumerationTest, ChangeEnumerationAdvancesTheGeneration) {
    // One second back, so that the strict comparison with issuedAt at the end holds even if the
    // clock has hardly moved.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    struct Case {
        fp::SyncAnchor from;
        std::string type;
        std::uint64_t generation;
        Bytes cursor;
    };
    // The generation grows by one and the cursor is kept, as in 41 to 42 with {9, 8}. Bytes that
    // are no anchor, or none at all, count as type "unknown" at generation 0 and so give 1. At
    // UINT64_MAX the value stays put instead of wrapping to 0.
    const Case cases[] = {
        {QMSyncAnchor("lazy", {}, 0, before - std::chrono::hours(1)).encoded(), "lazy", 1, {}},
        {bytesOf("anchor-v0"), "unknown", 1, {}},
        {{}, "unknown", 1, {}},
        {QMSyncAnchor("lazy", {9, 8}, 41, before).encoded(), "lazy", 42, {9, 8}},
        {QMSyncAnchor("lazy", {}, UINT64_MAX, before).encoded(), "lazy", UINT64_MAX, {}},
    };
    for (const auto& c : cases) {
        auto o = changes(c.from);
        ASSERT_FALSE(o->error) << describe(o->error);
        EXPECT_EQ(o->updateCalls + o->deleteCalls, 0);  // the adapter's stream ends at once
        EXPECT_FALSE(o->moreComing);
        auto next = o->decodedAnchor();
        EXPECT_EQ(next.backendType, c.type);
        EXPECT_EQ(next.generation, c.generation);
        EXPECT_EQ(next.backendCursor, c.cursor);
        EXPECT_GT(next.issuedAt, before);
    }
}

TEST_F(EnumerationTest, ChangesFollowRenamesAndDeletions) {
    remote->putDirectory("/a");
    remote->putFile("/a/new.txt", "x");
    remote->putFile("/made.txt", "y");
    remote->putFile("/other/moved.txt", "z");
    remote->putDirectory("/other");
    // These two calls give the old paths an identifier before the changes arrive. /never-known
    // gets none, so that its rename starts from an unknown path.
    const std::string gone = id("/old-gone.txt");
    const std::string renamed = id("/a/old.txt");
    remote->queueChange(change(QMChange::ChangeType::deleted, "/old-gone.txt"));
    remote->queueChange(change(QMChange::ChangeType::deleted, "/old-gone.txt"));  // nothing the second time
    remote->queueChange(change(QMChange::ChangeType::renamed, "/a/old.txt", "/a/new.txt"));
    remote->queueChange(change(QMChange::ChangeType::renamed, "/never-known", "/other/moved.txt"));
    remote->queueChange(change(QMChange::ChangeType::created, "/made.txt"));
    // Made for a folder's container, it still reports changes anywhere.
    auto o = changes(QMSyncAnchor("lazy", {}, 3, std::chrono::system_clock::now()).encoded(), id("/a"));
    ASSERT_FALSE(o->error) << describe(o->error);
    // Two deletions of the same path give one identifier. The first removes the path from the
    // identity store, which leaves the second nothing to report.
    EXPECT_EQ(o->deleted, std::vector<std::string>{gone});
    EXPECT_FALSE(storedPath(gone));
    ASSERT_EQ(o->updated.size(), 3u);
    // A rename keeps the identifier the item had under its old path; only the stored path and the
    // name change.
    EXPECT_EQ(o->updated[0]->itemIdentifier(), renamed);
    EXPECT_EQ(o->updated[0]->filename(), "new.txt");
    EXPECT_EQ(storedPath(renamed), "/a/new.txt");
    // A rename from an unknown path is reported as an update of the item at its new place.
    EXPECT_EQ(o->updated[1]->itemIdentifier(), id("/other/moved.txt"));
    EXPECT_EQ(o->updated[1]->parentItemIdentifier(), id("/other"));
    EXPECT_EQ(o->updated[2]->itemIdentifier(), id("/made.txt"));
    EXPECT_EQ(o->decodedAnchor().generation, 4u);
}

TEST_F(EnumerationTest, AFailingStreamStillReportsWhatCameBefore) {
    remote->putFile("/one", "1");
    remote->putFile("/two", "2");
    remote->queueChange(change(QMChange::ChangeType::modified, "/one"));
    remote->queueChange(change(QMChange::ChangeType::modified, "/two"));
    // The stream breaks after the two changes. They are still delivered, the enumeration ends
    // without an error, and the generation moves from 0 to 1.
    remote->failChangeStream(std::make_exception_ptr(QMAdapterError::timeout(1)));
    auto o = changes(bytesOf("anchor-v0"));
    EXPECT_FALSE(o->error);
    EXPECT_EQ(names(o->updated), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(o->decodedAnchor().generation, 1u);

    // The working set is refused here with the same code as in a listing.
    auto ws = changes(bytesOf("anchor-v0"), fp::kWorkingSetContainerItemIdentifier);
    EXPECT_EQ(codeOf(ws->error), ErrorCode::noSuchItem);
}
