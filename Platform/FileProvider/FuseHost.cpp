/*
 * Runs a FUSE host from construction to teardown and sorts errors into errno values and retry
 * classes. Construction prepares local folders, cache and pending writes; mounting, starting the
 * threads and looping follow in that order, and teardown undoes them. One path serves on the
 * caller's thread until the loop ends, the other on a background thread that a stop unmounts and
 * joins. Both share the session pointer, which is null whenever nothing is mounted and so tells
 * whether there is anything to stop.
 */
#include "Platform/FileProvider/FuseHostImpl.hpp"
#include "Platform/FileProvider/FuseUnmount.hpp"
#include "Platform/Paths.hpp"

#include "Platform/UserNotifications.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace qm::fp {
using namespace fusehost;

namespace {
std::mutex translationMu;
// A function-local static is built on first use, so a translation set during another file's static
// initialisation still finds it ready.
std::function<int(const std::exception_ptr&)>& translation() {
    static std::function<int(const std::exception_ptr&)> t;
    return t;
}
}  // namespace

void setErrnoTranslation(std::function<int(const std::exception_ptr&)> translate) {
    std::lock_guard lock(translationMu);
    translation() = std::move(translate);
}

// Rethrows the error to sort it by type. An error that is present never gives 0, because callers
// read 0 as success: whatever has no value of its own ends as EIO.
int errnoForError(const std::exception_ptr& error) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const FileProviderError& e) {
        // A cause named by the extension wins over the coarser code: noSuchItem carrying ETIMEDOUT
        // gives ETIMEDOUT, and ENOENT only when the posix code is 0.
        if (e.posixCode()) return e.posixCode();
        switch (e.code()) {
            case ErrorCode::noSuchItem: return ENOENT;
            case ErrorCode::notAuthenticated: return EACCES;
            case ErrorCode::directoryNotEmpty: return ENOTEMPTY;
            case ErrorCode::deletionRejected: return EBUSY;
            case ErrorCode::filenameCollision: return EEXIST;
            default: return EIO;
        }
    } catch (const std::system_error& e) {
        // The value is taken as an errno value whatever its category.
        return e.code().value() ? e.code().value() : EIO;
    } catch (...) {
        std::function<int(const std::exception_ptr&)> translate;
        {
            // Copied under the lock and called after it is released, so a slow translation holds
            // up nobody and one that calls setErrnoTranslation does not deadlock.
            std::lock_guard lock(translationMu);
            translate = translation();
        }
        int e = translate ? translate(error) : 0;
        return e ? e : EIO;
    }
}

bool isServerAway(int error) {
    switch (error) {
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

// Shares no value with isServerAway. An error in neither list, such as EIO, counts as neither an
// absent server nor a final answer.
bool isPermanentRefusal(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case ENAMETOOLONG:
        case EDQUOT:
        case EINVAL:
        case ENOTSUP:
        case EFBIG: return true;
        default: return false;
    }
}

// Members are initialised in the order the class declares them, not the order written here: opt
// must stay declared before the parts that read it, and cache before downloads, which is given a
// reference to it.
FuseHost::Impl::Impl(Domain d, std::shared_ptr<ReplicatedExtension> e, FuseHostOptions o)
    : domain(std::move(d)),
      ext(std::move(e)),
      opt(std::move(o)),
      pendingWrites(opt.dataDirectory / "pending"),
      cache(opt.dataDirectory / "cache", domain.identifier, opt.diskReserveBytes),
      lifeline(std::make_shared<Lifeline>()),
      downloads(cache, opt.requestTimeout, [this](const ItemIdentifier& id) { return visiblePath(id); }),
      streams(ext, opt.streamAfterBytes, opt.maxStreamedUploads) {
    lifeline->host = this;
    if (!opt.conflictCopies.name) {
        opt.conflictCopies.name = [](const std::string& name, const std::function<bool(const std::string&)>& taken) {
            auto dot = name.rfind('.');
            // Only the last dot splits the name, and a leading one does not: "report.txt" becomes
            // "report (conflict).txt", then "report (conflict 2).txt"; "a.tar.gz" becomes "a.tar
            // (conflict).gz"; ".profile" becomes ".profile (conflict)". After 99 taken candidates
            // there is no name.
            std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
            std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
            for (int i = 1; i <= 99; ++i) {
                auto candidate = stem + (i == 1 ? " (conflict)" : " (conflict " + std::to_string(i) + ")") + ext;
                if (!taken(candidate)) return std::optional<std::string>(candidate);
            }
            return std::optional<std::string>();
        };
    }
    if (!opt.retryClock) opt.retryClock = [] { return steady_clock::now(); };
    if (!opt.notify) {
        // Holds its own copy of the identifier, so the callback does not depend on the host's
        // lifetime.
        opt.notify = [id = domain.identifier](const std::string& title, const std::string& body) {
            platform::UserNotifications::add({"com.quillmere.sendfailing." + id, title, body});
        };
    }
    fs::create_directories(cache.dir());
    fs::create_directories(pendingWrites.dir());
    cache.open(opt.contentCacheLimitBytes.value_or(defaultContentCacheLimit(opt.dataDirectory)));
    // Comes last, when every part is built and both folders exist.
    loadPending();
}

// Only starts the stop and returns at once, without joining anything; teardown runs where the loop
// was called, after it returns.
void FuseHost::Impl::requestExit() {
    stopping = true;
    if (session) fuse_session_exit(session);
    // Wake the loop, which is blocked reading the device. The thread outlives the host when the loop
    // ends: it holds only copies and the shared flag.
    std::thread([mp = opt.mountPoint, owns = ownsProcess, ended = loopEnded, name = domain.displayName,
                 socket = opt.controlSocket, socketFile = controlSocketFile] {
        lazyUnmount(mp);
        // Only run() sets this. A host begun with start() shares its process with other code, so
        // the process must not be ended for it.
        if (!owns) return;
        // A program that still holds a file of the folder open keeps the connection, and with it the
        // loop, alive after the unmount, and whoever waits for this process to end would wait as long.
        // What was written is on the disk already (a file still open is set aside at the next start),
        // so the process ends, which ends the connection: the program's next call fails.
        for (int i = 0; i < 100 && !*ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (*ended) return;
        log().notice("Files of " + name + " are still open after its stop; the folder is closed under them");
        struct stat st {};
        // The path alone does not prove ownership: a successor may have put its own socket there,
        // so device and inode must match the file this process made.
        if (socket && socketFile && ::stat(socket->c_str(), &st) == 0 &&
            std::pair(st.st_dev, st.st_ino) == *socketFile) {
            std::error_code ec;
            fs::remove(*socket, ec);
        }
        ::_exit(0);
    }).detach();
}

void FuseHost::Impl::mount() {
    // A control socket folder that is not this user's alone fails the start before anything is mounted.
    if (opt.controlSocket) platform::ensurePrivateFolder(opt.controlSocket->parent_path());
    fs::create_directories(opt.mountPoint);
    std::vector<std::string> args = {"quillmere-fileprovider", "-o",
                                     "fsname=quillmere,subtype=quillmere,auto_unmount,default_permissions"};
    if (opt.debug) args.push_back("-d");
    std::vector<char*> argv;
    // argv points into the strings' own buffers, so args must not grow or change from here until
    // the session has parsed them.
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    auto o = ops();
    // Passing this as user data is what lets the static operations find their host through self().
    session = fuse_session_new(&fargs, &o, sizeof o, this);
    fuse_opt_free_args(&fargs);
    if (!session) throw std::runtime_error("cannot start the FUSE session");
    if (fuse_session_mount(session, opt.mountPoint.c_str()) != 0) {
        fuse_session_destroy(session);
        // Null again, so the destructor does not try to stop a session that is already destroyed.
        session = nullptr;
        throw std::runtime_error("cannot mount at " + opt.mountPoint.string());
    }
}

void FuseHost::Impl::startThreads() {
    // Who serves the folder now (after daemonising): a successor waits for this process to end, as
    // its last steps unmount the folder by its path.
    try {
        // Failing to write this is logged and the folder is served all the same.
        writeFileReplacing(opt.dataDirectory / "serving.pid", std::to_string(::getpid()) + "\n", false);
    } catch (const std::exception& e) {
        log().error(std::string("Cannot record the serving process: ") + e.what());
    }
    // A setting of zero or less still gives one thread, as opens and flushes are answered from
    // this pool.
    transferWork = std::make_unique<platform::TaskPool>(static_cast<std::size_t>(std::max(1, opt.transferThreads)));
    worker = std::thread([this] { workerLoop(); });
    startControlSocket();
}

int FuseHost::Impl::loop() {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 16);
    int rc = fuse_session_loop_mt(session, cfg);
    *loopEnded = true;
    fuse_loop_cfg_destroy(cfg);
    return rc;
}

// The order matters: first the sources of new work end (late completions, control socket, worker),
// then streams and downloads, then the transfer pool, and only then the session through which
// replies go out.
void FuseHost::Impl::teardown() {
    stopping = true;
    {
        // Downloads still under way are nobody's from here on: their files go when they end.
        std::lock_guard life(lifeline->mu);
        // Taking the lock waits for a completion that is using the host now; later ones find null.
        lifeline->host = nullptr;
    }
    workCv.notify_all();
    stopControlSocket();
    if (worker.joinable()) worker.join();
    abandonAllStreams();
    // Transfers still waiting answer their programs now, while the session is there to take it.
    downloads.failAll();
    transferWork.reset();
    if (session) {
        fuse_session_unmount(session);
        fuse_session_destroy(session);
        session = nullptr;
    }
    // What the kernel never released is freed here. A handle reading a download has fd -1 and
    // nothing to close.
    std::lock_guard hl(handleMu);
    for (auto* d : openDirs) delete d;
    openDirs.clear();
    for (auto* h : openHandles) {
        if (h->fd >= 0) ::close(h->fd);
        delete h;
    }
    openHandles.clear();
}

FuseHost::FuseHost(Domain domain, std::shared_ptr<ReplicatedExtension> extension, FuseHostOptions options)
    : impl_(std::make_unique<Impl>(std::move(domain), std::move(extension), std::move(options))) {}

FuseHost::~FuseHost() {
    if (impl_->session) stop();
}

// Daemonising forks, and threads do not survive a fork, so it must come after the mount, whose
// errors still reach the caller, and before startThreads. The extension is invalidated last, once
// nothing here calls it.
int FuseHost::run() {
    impl_->ownsProcess = true;
    impl_->mount();
    if (!impl_->opt.foreground) fuse_daemonize(0);
    impl_->startThreads();
    int rc = impl_->loop();
    impl_->teardown();
    impl_->ext->invalidate();
    return rc == 0 ? 0 : 1;
}

void FuseHost::start() {
    impl_->mount();
    impl_->startThreads();
    impl_->loopThread = std::thread([this] { impl_->loop(); });
}

// A second call does nothing, since teardown leaves the session null. The loop thread is joined
// before teardown because it uses the session until it returns.
void FuseHost::stop() {
    if (!impl_->session) return;
    impl_->stopping = true;
    fuse_session_exit(impl_->session);
    // The loop is blocked reading the device; unmounting ends that read.
    lazyUnmount(impl_->opt.mountPoint);
    if (impl_->loopThread.joinable()) impl_->loopThread.join();
    impl_->teardown();
}

void FuseHost::signalEnumerator() { impl_->expireListings(); }

std::size_t FuseHost::pendingWriteCount() const {
    const Impl::TableLock table(impl_->nodeTable);
    return impl_->pendingWrites.size(table);
}

// False also while the root has no node in the table.
bool FuseHost::rootListed() const {
    const Impl::TableLock table(impl_->nodeTable);
    auto it = impl_->nodeTable.nodes(table).find(FUSE_ROOT_ID);
    return it != impl_->nodeTable.nodes(table).end() && it->second->listed;
}

std::size_t FuseHost::nodeCount() const {
    const Impl::TableLock table(impl_->nodeTable);
    return impl_->nodeTable.nodes(table).size();
}

std::uint64_t FuseHost::itemRequestCount() const { return impl_->itemRequests.load(); }

std::int64_t FuseHost::cachedBytes() const { return impl_->cache.bytes(); }

void FuseHost::retryPendingNow() {
    std::vector<std::shared_ptr<Impl::Pending>> all;
    {
        const Impl::TableLock table(impl_->nodeTable);
        // Collects shared pointers first and sends after the table's lock is released: a write's
        // send lock ranks before the table's, and a pointer keeps its write alive if it leaves the
        // table meanwhile.
        for (auto& [k, p] : impl_->pendingWrites.all(table)) all.push_back(p);
    }
    for (auto& p : all) impl_->sendPending(p);
}

}  // namespace qm::fp
