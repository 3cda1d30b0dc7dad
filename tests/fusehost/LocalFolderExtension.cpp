/*
 * Serves a local folder as if it were a remote server, with switches a test can set to make it
 * slow, silent, unreachable or faulty. A request finds its file by walking the folder for a
 * matching inode number, acts on it with plain file system calls, and answers through the callback
 * it was given, with failures travelling as exceptions into that same callback. Lookups, fetches
 * and writes hold mutex_ while they touch the folder and bump a counter that tests can read.
 * Streamed writes are first gathered into a file and then handed to the ordinary create and modify
 * paths, while streamed fetches are fed by threads that the destructor joins. A separate lock,
 * holdMutex_, covers those threads and their pause and release state.
 */
#include "fusehost/LocalFolderExtension.hpp"

#include "Platform/GrowingFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <fstream>

namespace qm::test {
namespace fs = std::filesystem;
using namespace qm::fp;

namespace {

class PlainItem : public ItemTemplate {};

// Serves as an equality tag, not a number: the nanoseconds are not zero padded, so 100 s and 5 ns
// with 12 bytes gives "100.5-12". A rewrite that keeps both size and modification time yields the
// same text and so counts as no change.
std::string versionText(const struct stat& st) {
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "-" +
           std::to_string(st.st_size);
}

// As the extension reports a server that cannot be reached: a program sees "Host is down".
std::exception_ptr serverAway() {
    return std::make_exception_ptr(
        FileProviderError(ErrorCode::serverUnreachable,
                          std::make_exception_ptr(std::runtime_error("the test server is away")), EHOSTDOWN));
}

// Lists one directory, whose path is fixed when the enumerator is made. It holds a plain pointer
// to the extension and reads its switches on each call, so it must not outlive the extension.
class FolderEnumerator : public Enumerator {
public:
    FolderEnumerator(LocalFolderExtension* ext, fs::path dir) : ext_(ext), dir_(std::move(dir)) {}
    void invalidate() override {}
    void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
        // A hung server gives no answer at all: the observer hears neither items nor an error.
        if (ext_->hung) return;
        if (ext_->offline) {
            observer->finishEnumeratingWithError(serverAway());
            return;
        }
        // Counts pages asked for, not whole listings, since each page comes through here again.
        ext_->listings++;
        // Two items per page, so paging is exercised.
        std::vector<fs::path> entries;
        for (auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path());
        // The directory is read afresh for each page and its iteration order is unspecified, so
        // sorting is what makes an offset from one page mean the same place in the next.
        std::sort(entries.begin(), entries.end());
        std::size_t start = 0;
        const bool initial = page == initialPageSortedByName() || page == initialPageSortedByDate();
        // A page token is the decimal offset of its first entry. When listingsGoRound is set the
        // token is ignored and start stays 0, which also keeps tokens such as "n3" away from
        // stoul.
        if (!initial && !ext_->listingsGoRound) start = std::stoul(std::string(page.begin(), page.end()));
        std::vector<ItemPtr> items;
        for (std::size_t i = start; i < entries.size() && i < start + 2; ++i) items.push_back(ext_->itemAt(entries[i]));
        observer->didEnumerateItems(items);
        // Mode 1 hands back the same token every time and mode 2 a fresh one every time, so in
        // both the listing never ends and repeats the first two entries.
        if (ext_->listingsGoRound == 1) {
            observer->finishEnumeratingUpToPage(Page{'2'});
        } else if (ext_->listingsGoRound == 2) {
            auto next = "n" + std::to_string(ext_->listings.load());
            observer->finishEnumeratingUpToPage(Page(next.begin(), next.end()));
        } else if (start + 2 < entries.size()) {
            auto next = std::to_string(start + 2);
            observer->finishEnumeratingUpToPage(Page(next.begin(), next.end()));
        } else {
            observer->finishEnumeratingUpToPage(std::nullopt);
        }
    }
    void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
        // Reports no changes and returns the caller's own anchor, so changes in the folder become
        // visible only through listing or looking up items.
        observer->finishEnumeratingChangesUpToSyncAnchor(anchor, false);
    }
    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> done) override { done(SyncAnchor{'0'}); }

private:
    LocalFolderExtension* ext_;
    fs::path dir_;
};

}  // namespace

void LocalFolderExtension::checkOnline() const {
    if (offline) std::rethrow_exception(serverAway());
}

// The refuse hook returns 0 to let the operation go on, or an errno value that is passed on inside
// the error. Callers ask before they touch the file, so a refused step leaves it as it was.
void LocalFolderExtension::checkRefusal(const std::string& op, const fs::path& path) const {
    if (!refuse) return;
    if (int e = refuse(op, path)) {
        throw FileProviderError(ErrorCode::serverUnreachable,
                                std::make_exception_ptr(std::runtime_error("the test server refuses to " + op)), e);
    }
}

// Builds the item from the file's present state, so callers that have just written must call it
// afterwards to report the new version. It uses lstat, so a symbolic link is described itself and
// not its target.
ItemPtr LocalFolderExtension::itemAt(const fs::path& p) const {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) throw FileProviderError(ErrorCode::noSuchItem);
    auto item = std::make_shared<PlainItem>();
    // The inode number is the identifier, which lets an item keep its identity through a rename or
    // an overwrite in place. The top folder gets the fixed root identifier instead, and pathOf
    // makes the same exception.
    item->identifier = p == remote_ ? kRootContainerItemIdentifier : std::to_string(st.st_ino);
    struct stat pst{};
    ::lstat(p.parent_path().c_str(), &pst);
    item->parent = p.parent_path() == remote_ ? kRootContainerItemIdentifier : std::to_string(pst.st_ino);
    item->name = p.filename().string();
    bool dir = S_ISDIR(st.st_mode);
    item->type = dir ? platform::UTType::folder() : platform::UTType::data();
    // Directories have a constant version, so adding or removing children does not make the
    // directory itself look changed.
    auto v = dir ? std::string("dir") : versionText(st);
    item->version = ItemVersion{Bytes(v.begin(), v.end()), Bytes(v.begin(), v.end())};
    if (!dir) item->size = st.st_size;
    item->modified = Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return item;
}

// Reverses the identifiers made by itemAt by walking the whole tree until an inode matches, so the
// cost grows with the number of entries. Nothing is cached, which means files moved or removed
// directly in the folder are seen at once.
fs::path LocalFolderExtension::pathOf(const ItemIdentifier& id) const {
    if (id == kRootContainerItemIdentifier) return remote_;
    for (auto& e : fs::recursive_directory_iterator(remote_)) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) == 0 && std::to_string(st.st_ino) == id) return e.path();
    }
    throw FileProviderError(ErrorCode::noSuchItem);
}

ProgressPtr LocalFolderExtension::item(const ItemIdentifier& id, const Request&, ItemCompletion done) {
    if (hung) return std::make_shared<Progress>();
    try {
        std::lock_guard lock(mutex_);
        checkOnline();
        itemLookups++;
        // Success is answered while mutex_ is still held; a failure is answered from the catch
        // block, after the lock has been released.
        done(itemAt(pathOf(id)), nullptr);
    } catch (...) {
        done(nullptr, std::current_exception());
    }
    return std::make_shared<Progress>();
}

ProgressPtr LocalFolderExtension::itemNamed(const ItemIdentifier& parent, const std::string& name,
                                            const Request& request, ItemCompletion done) {
    // With looksUpNames off, the base class handles the lookup and namedLookups does not count it.
    if (!looksUpNames) return ReplicatedExtension::itemNamed(parent, name, request, std::move(done));
    if (hung) return std::make_shared<Progress>();
    try {
        std::lock_guard lock(mutex_);
        checkOnline();
        namedLookups++;
        done(itemAt(pathOf(parent) / name), nullptr);
    } catch (...) {
        done(nullptr, std::current_exception());
    }
    return std::make_shared<Progress>();
}

ProgressPtr LocalFolderExtension::fetchContents(const ItemIdentifier& id, const std::optional<ItemVersion>&,
                                                const Request&, FetchCompletion done) {
    try {
        std::lock_guard lock(mutex_);
        checkOnline();
        fetches++;
        auto src = pathOf(id);
        // The fetch counter in the name keeps two fetches of the same item from sharing a file.
        // The copy is not removed here after it has been handed over.
        auto tmp = fs::temp_directory_path() / ("qm-fetch-" + id + "-" + std::to_string(fetches.load()));
        fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
        done(tmp, itemAt(src), nullptr);
    } catch (...) {
        done(std::nullopt, nullptr, std::current_exception());
    }
    return std::make_shared<Progress>();
}

LocalFolderExtension::~LocalFolderExtension() {
    {
        std::lock_guard lock(holdMutex_);
        // Ends the wait of any held feeder, and keeps later ones from waiting, so the joins below
        // can finish. The joins run without holdMutex_ because a waking feeder needs that lock,
        // and they must come before the members go away because the feeders use this object.
        closing_ = true;
    }
    holdChanged_.notify_all();
    for (auto& t : feeders_) t.join();
}

void LocalFolderExtension::releaseHeld() {
    {
        std::lock_guard lock(holdMutex_);
        // A counter rather than a flag, so one call frees every feeder waiting at that moment but
        // not one that reaches its hold later. A test should therefore see heldNow() rise before
        // it releases.
        releases_ += 1;
    }
    holdChanged_.notify_all();
}

int LocalFolderExtension::heldNow() {
    std::lock_guard lock(holdMutex_);
    return heldNow_;
}

ProgressPtr LocalFolderExtension::fetchContentsInto(const ItemIdentifier& id, const std::optional<ItemVersion>& version,
                                                    const Request& request, std::shared_ptr<platform::GrowingFile> into,
                                                    StreamedFetchCompletion done) {
    if (!streamsFetches)
        return ReplicatedExtension::fetchContentsInto(id, version, request, std::move(into), std::move(done));
    std::string data;
    ItemPtr item;
    try {
        // The file is read whole into memory under mutex_, and the lock ends with this block. A
        // feeder that is held for long thus does not block other requests, and later writes to the
        // file do not alter what it sends.
        std::lock_guard lock(mutex_);
        checkOnline();
        fetches++;
        auto src = pathOf(id);
        std::ifstream in(src, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
        // Makes the stream longer than the item claims: a 10 byte file with sendsMore at 3 sends
        // 13 bytes while the item still says 10.
        data.append(static_cast<std::size_t>(sendsMore.load()), '#');
        item = itemAt(src);
    } catch (...) {
        // Both sides must be told: whoever reads the growing file learns that no more will come,
        // and the caller gets the error through done.
        into->abandon(std::current_exception());
        done(nullptr, std::current_exception());
        return std::make_shared<Progress>();
    }
    std::lock_guard lock(holdMutex_);
    // The hold position is copied when the thread starts, so changing holdAt later affects only
    // later fetches. The caller is answered from this thread, once the last byte has been passed
    // on or the feed has failed.
    feeders_.emplace_back([this, data = std::move(data), item, into, done, hold = holdAt.load()] {
        try {
            feed(data, hold, *into);
        } catch (...) {
            into->abandon(std::current_exception());
            done(nullptr, std::current_exception());
            return;
        }
        done(item, nullptr);
    });
    return std::make_shared<Progress>();
}

// Passes the data on in pieces of at most 64 KiB and pauses once when exactly hold bytes have been
// sent. A negative hold, or one beyond the data, never pauses; a hold equal to the length pauses
// after the last byte but before finish().
void LocalFolderExtension::feed(const std::string& data, std::int64_t hold, platform::GrowingFile& into) {
    constexpr std::size_t piece = 64 * 1024;
    for (std::size_t at = 0;;) {
        if (hold >= 0 && at == static_cast<std::size_t>(hold)) {
            std::unique_lock lock(holdMutex_);
            heldNow_ += 1;
            // Remembering the count under the lock makes the wait end only for a release made
            // after this point.
            const auto seen = releases_;
            holdChanged_.wait(lock, [&] { return releases_ != seen || closing_; });
            heldNow_ -= 1;
            // Read after the wait, so a test can choose while the feeder is held whether the
            // connection breaks or goes on.
            if (int err = failAtHold.load())
                throw std::system_error(err, std::generic_category(), "the connection dropped");
        }
        if (at >= data.size()) break;
        auto n = std::min(piece, data.size() - at);
        // Cuts the piece so that a step lands on the hold exactly, as the test above compares for
        // equality. With hold at 100000 the pieces are 65536 and then 34464 bytes.
        if (hold >= 0 && at < static_cast<std::size_t>(hold)) n = std::min(n, static_cast<std::size_t>(hold) - at);
        into.append(data.data() + at, n);
        at += n;
    }
    into.finish();
}

namespace {
// Gives the file the time the request carries, as a server that keeps times would.
void applyTime(const Item& item, ItemFields fields, const fs::path& path) {
    auto time = item.contentModificationDate();
    if (!(fields & fieldContentModificationDate) || !time) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
    // The first entry is the access time, left untouched by UTIME_OMIT; the second is the
    // modification time. 1500000000 ns becomes 1 s and 500000000 ns.
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::system_error(errno, std::generic_category());
}
}  // namespace

ProgressPtr LocalFolderExtension::createItem(const Item& tmpl, ItemFields fields,
                                             const std::optional<fs::path>& contents, CreateItemOptions, const Request&,
                                             WriteCompletion done) {
    if (hung) return std::make_shared<Progress>();
    try {
        // Runs before mutex_ is taken, so a hook that blocks or changes the folder does not hold
        // up other requests.
        if (beforeWrite) beforeWrite();
        std::lock_guard lock(mutex_);
        checkOnline();
        creates++;
        auto dst = pathOf(tmpl.parentItemIdentifier()) / tmpl.filename();
        checkRefusal("create", dst);
        if (fs::exists(dst)) throw FileProviderError(ErrorCode::filenameCollision);
        if (tmpl.contentType() == platform::UTType::folder()) {
            fs::create_directory(dst);
        } else if (contents) {
            fs::copy_file(*contents, dst);
        } else {
            std::ofstream(dst).flush();
        }
        // Must follow the writing of the contents, which would set a new modification time, and
        // precede itemAt, whose version includes that time.
        applyTime(tmpl, fields, dst);
        // The write is already done here; only its answer is lost, so the caller sees an
        // unreachable server although the item exists. From 1 this call fails and leaves 0; from 0
        // the subtraction gives -1, which the next line puts back to 0.
        if (answersToLose.fetch_sub(1) > 0) throw FileProviderError(ErrorCode::serverUnreachable);
        answersToLose = std::max(answersToLose.load(), 0);
        done(itemAt(dst), 0, false, nullptr);
    } catch (...) {
        done(nullptr, 0, false, std::current_exception());
    }
    return std::make_shared<Progress>();
}

ProgressPtr LocalFolderExtension::modifyItem(const Item& item, const ItemVersion& base, ItemFields changed,
                                             const std::optional<fs::path>& contents, ModifyItemOptions,
                                             const Request&, WriteCompletion done) {
    if (hung) return std::make_shared<Progress>();
    // Wrapped before anything can fail, so both success and error go through the delayed answer.
    if (int ms = lateAnswersMs.load()) done = later(ms, std::move(done));
    try {
        if (beforeWrite) beforeWrite();
        std::lock_guard lock(mutex_);
        checkOnline();
        modifies++;
        auto path = pathOf(item.itemIdentifier());
        if (changed & (fieldFilename | fieldParentItemIdentifier)) {
            auto dst = pathOf(item.parentItemIdentifier()) / item.filename();
            // The hook is asked about the old path for a move, but about the new one for a content
            // change in the same request.
            checkRefusal("move", path);
            fs::rename(path, dst);
            path = dst;
        }
        if ((changed & fieldContents) && contents) {
            checkRefusal("modify", path);
            // Contents are replaced only if the caller's base is still current. A rename just
            // above does not disturb this, since it changes neither the file's modification time
            // nor its size.
            if (itemAt(path)->itemVersion().contentVersion != base.contentVersion) {
                throw FileProviderError(ErrorCode::syncAnchorExpired);
            }
            // Overwriting in place matters because the inode is the identifier; swapping in a new
            // file would give the item a new one.
            fs::copy_file(*contents, path, fs::copy_options::overwrite_existing);  // same inode
        }
        applyTime(item, changed, path);
        if (answersToLose.fetch_sub(1) > 0) throw FileProviderError(ErrorCode::serverUnreachable);
        answersToLose = std::max(answersToLose.load(), 0);
        done(itemAt(path), 0, false, nullptr);
    } catch (...) {
        done(nullptr, 0, false, std::current_exception());
    }
    return std::make_shared<Progress>();
}

// Writes the stream to a file of its own and returns its path, which the caller must remove. On
// failure the partial file is deleted before the error goes on.
fs::path LocalFolderExtension::receive(platform::GrowingFile& contents) {
    streams++;
    // Beside the served folder rather than inside it, so half-received files show up in no listing
    // or lookup.
    auto dir = remote_.parent_path() / "streams";
    fs::create_directories(dir);
    auto into = dir / std::to_string(streams.load());
    try {
        std::ofstream out(into, std::ios::binary | std::ios::trunc);
        char buf[64 * 1024];
        std::int64_t at = 0;
        while (auto n = contents.read(at, buf, sizeof buf)) {
            // Counts bytes that arrived while the final length was still unknown, which shows that
            // reading overlapped with writing.
            if (!contents.finalLength()) streamedBeforeEnd += static_cast<std::int64_t>(n);
            out.write(buf, static_cast<std::streamsize>(n));
            at += static_cast<std::int64_t>(n);
            auto failAfter = failStreamsAfter.load();
            // Checked after each chunk, so the limit may be overshot: at 100000 with full 64 KiB
            // reads it fails at 131072. A limit of 0 fails after the first chunk, and a negative
            // one turns this off.
            if (failAfter >= 0 && at >= failAfter) throw FileProviderError(ErrorCode::serverUnreachable);
            checkOnline();
        }
        out.close();
        // Closing flushes the buffer, so a write error may show only now; testing before close()
        // could miss it.
        if (!out) throw std::system_error(EIO, std::generic_category(), "cannot keep the streamed contents");
    } catch (...) {
        fs::remove(into);
        throw;
    }
    return into;
}

// Takes in the whole stream before calling store, so mutex_ is not held while data trickles in.
// The file is removed as soon as store returns, so store must have finished with it by then;
// createItem and modifyItem copy it before returning. A failed reception is answered here and
// store is not called.
ProgressPtr LocalFolderExtension::whenReceived(platform::GrowingFile& contents, WriteCompletion& done,
                                               const std::function<ProgressPtr(const fs::path&)>& store) {
    fs::path received;
    try {
        received = receive(contents);
    } catch (...) {
        done(nullptr, 0, false, std::current_exception());
        return std::make_shared<Progress>();
    }
    auto progress = store(received);
    fs::remove(received);
    return progress;
}

ProgressPtr LocalFolderExtension::createItemStreamed(const Item& tmpl, ItemFields fields,
                                                     std::shared_ptr<platform::GrowingFile> contents,
                                                     CreateItemOptions options, const Request& request,
                                                     WriteCompletion done) {
    return whenReceived(*contents, done, [&](const fs::path& received) {
        return createItem(tmpl, fields, received, options, request, done);
    });
}

ProgressPtr LocalFolderExtension::modifyItemStreamed(const Item& item, const ItemVersion& base, ItemFields changed,
                                                     std::shared_ptr<platform::GrowingFile> contents,
                                                     ModifyItemOptions options, const Request& request,
                                                     WriteCompletion done) {
    return whenReceived(*contents, done, [&](const fs::path& received) {
        return modifyItem(item, base, changed, received, options, request, done);
    });
}

ProgressPtr LocalFolderExtension::deleteItem(const ItemIdentifier& id, const ItemVersion& base,
                                             DeleteItemOptions options, const Request&, DeleteCompletion done) {
    if (hung) return std::make_shared<Progress>();
    if (int ms = lateAnswersMs.load()) done = later(ms, std::move(done));
    try {
        std::lock_guard lock(mutex_);
        checkOnline();
        deletes++;
        auto path = pathOf(id);
        checkRefusal("delete", path);
        // A file changed since the version the deletion was asked for stays, as on the real servers.
        struct stat st{};
        // An empty base version skips the check, and so do directories, whose version is constant.
        if (!base.contentVersion.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const auto now = versionText(st);
            if (base.contentVersion != Bytes(now.begin(), now.end()))
                throw FileProviderError(ErrorCode::deletionRejected);
        }
        if (fs::is_directory(path)) {
            if (!fs::is_empty(path) && !(options & deleteRecursive))
                throw FileProviderError(ErrorCode::directoryNotEmpty);
            fs::remove_all(path);
        } else {
            fs::remove(path);
        }
        done(nullptr);
    } catch (...) {
        done(std::current_exception());
    }
    return std::make_shared<Progress>();
}

std::shared_ptr<Enumerator> LocalFolderExtension::enumerator(const ItemIdentifier& container, const Request&) {
    std::lock_guard lock(mutex_);
    // An unknown container makes pathOf throw straight to the caller here, as there is no callback
    // to carry the error.
    return std::make_shared<FolderEnumerator>(this, pathOf(container));
}

}  // namespace qm::test
