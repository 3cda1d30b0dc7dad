#include "Platform/FileProvider/FuseDomainRegistry.hpp"

#include "Platform/Defaults.hpp"

#include "Platform/Digest.hpp"
#include "Platform/FileMove.hpp"
#include "Platform/FileProvider/FuseHost.hpp"
#include "Platform/FileProvider/FuseUnmount.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"
#include "Platform/UserNotifications.hpp"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

namespace qm::fp {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

const platform::Logger& log() {
    return platform::Logger::named("com.quillmere", "fpx");
}

// Holds the registry's file lock for a read-modify-write.
class RegistryLock {
public:
    explicit RegistryLock(const fs::path& dir) {
        fs::create_directories(dir);
        fd_ = ::open((dir / "domains.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~RegistryLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// The first 8 bytes of the text's SHA-256, in hexadecimal.
std::string shortHash(const std::string& s) { return platform::sha256Hex(s).substr(0, 16); }

void forceUnmount(const fs::path& mountPoint) {
    if (isMounted(mountPoint)) lazyUnmount(mountPoint);
}

// A duration in milliseconds set in the environment (tests and tuning). A value that is not a whole
// number of at least 0 is refused with a message that names the variable.
std::optional<milliseconds> millisecondsFromEnvironment(const char* name) {
    auto text = platform::environment(name);
    if (!text || text->empty()) return std::nullopt;
    long value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value < 0) {
        throw std::invalid_argument(std::string(name) + " must be a whole number of milliseconds, not \"" + *text +
                                    "\"");
    }
    return milliseconds(value);
}

fs::path helperBinary() {
    if (auto v = platform::environment("QUILLMERE_FILEPROVIDER_PATH"); v && !v->empty()) return *v;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = self.parent_path() / "quillmere-fileprovider";
        if (fs::exists(beside)) return beside;
    }
    return "quillmere-fileprovider";
}

// The process that last served the domain, as it recorded itself; 0 when none is recorded (or it is
// this process).
pid_t recordedServingPid(const DomainIdentifier& identifier) {
    std::ifstream pidFile(FuseDomainRegistry::dataDirectory(identifier) / "serving.pid");
    long pid = 0;
    if (!(pidFile >> pid) || pid <= 0 || pid == ::getpid()) return 0;
    return static_cast<pid_t>(pid);
}

}  // namespace

FuseDomainRegistry::FuseDomainRegistry() = default;

fs::path FuseDomainRegistry::baseDirectory() {
    return platform::groupContainer() / "FileProvider";
}

fs::path FuseDomainRegistry::dataDirectory(const DomainIdentifier& identifier) {
    return baseDirectory() / "Domains" / identifier;
}

fs::path FuseDomainRegistry::controlSocket(const DomainIdentifier& identifier) {
    // Unix socket paths are short; the runtime directory plus a hash of the identifier fits.
    auto dir = platform::runtimeDirectory() / ("quillmere-" + std::to_string(getuid()));
    return dir / (shortHash(baseDirectory().string() + "\n" + identifier) + ".sock");
}

fs::path FuseDomainRegistry::mountRoot() { return platform::homeDirectory() / "Quillmere"; }

std::string FuseDomainRegistry::safeFileName(const std::string& displayName) {
    std::string out;
    for (char c : displayName) {
        if (c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) {
            out.push_back('_');
        } else {
            out.push_back(c);
        }
    }
    auto first = out.find_first_not_of(" .");
    out = first == std::string::npos ? "" : out.substr(first);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.size() > 200) out.resize(200);
    return out.empty() ? "Mount" : out;
}

std::vector<RegisteredDomain> FuseDomainRegistry::load() {
    std::vector<RegisteredDomain> out;
    std::ifstream in(baseDirectory() / "domains.json");
    if (!in) return out;
    try {
        auto j = nlohmann::json::parse(in);
        for (const auto& e : j.at("domains")) {
            RegisteredDomain d;
            d.domain.identifier = e.at("identifier").get<std::string>();
            d.domain.displayName = e.at("displayName").get<std::string>();
            d.mountPoint = e.at("mountPoint").get<std::string>();
            out.push_back(std::move(d));
        }
    } catch (const std::exception& e) {
        log().error(std::string("The domain registry cannot be read: ") + e.what());
        throw;
    }
    return out;
}

void FuseDomainRegistry::save(const std::vector<RegisteredDomain>& all) {
    nlohmann::json j;
    j["domains"] = nlohmann::json::array();
    for (const auto& d : all) {
        j["domains"].push_back({{"identifier", d.domain.identifier},
                                {"displayName", d.domain.displayName},
                                {"mountPoint", d.mountPoint.string()}});
    }
    // One replacing rename of a file already on the disk: the registry is the old one or the new one.
    platform::writeFileReplacing(baseDirectory() / "domains.json", j.dump(2));
}

std::optional<RegisteredDomain> FuseDomainRegistry::find(const DomainIdentifier& identifier) {
    RegistryLock lock(baseDirectory());
    for (auto& d : load())
        if (d.domain.identifier == identifier) return d;
    return std::nullopt;
}

void FuseDomainRegistry::addDomain(const Domain& domain) {
    {
        RegistryLock lock(baseDirectory());
        auto all = load();
        auto known = std::find_if(all.begin(), all.end(),
                                  [&](const RegisteredDomain& d) { return d.domain.identifier == domain.identifier; });
        if (known != all.end()) {
            // Known already: keep its folder, take the new display name.
            known->domain.displayName = domain.displayName;
            save(all);
        } else {
            RegisteredDomain added;
            auto base = safeFileName(domain.displayName);
            auto taken = [&](const fs::path& p) {
                for (auto& d : all)
                    if (d.mountPoint == p) return true;
                std::error_code ec;
                return fs::exists(p, ec) && !(fs::is_directory(p, ec) && fs::is_empty(p, ec));
            };
            auto candidate = mountRoot() / base;
            for (int n = 2; taken(candidate); ++n) candidate = mountRoot() / (base + " " + std::to_string(n));
            added.domain = domain;
            added.mountPoint = candidate;
            all.push_back(added);
            save(all);
        }
    }
    fs::create_directories(dataDirectory(domain.identifier));
    if (!ensureRunning(domain.identifier)) {
        log().error("The folder of " + domain.displayName + " could not be started; it is retried at the next start");
    }
}

void FuseDomainRegistry::removeDomain(const Domain& domain, DomainRemovalMode mode) {
    auto d = find(domain.identifier);
    if (!d) throw FileProviderError(ErrorCode::noSuchItem);
    if (sendControl(domain.identifier, "stop", 3000)) {
        for (int i = 0; i < 100 && (isMounted(d->mountPoint) || sendControl(domain.identifier, "ping", 200)); ++i) {
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    forceUnmount(d->mountPoint);
    // The process's last sends may still run: its local data is touched only once it has ended.
    int served = ::open(servingLock(domain.identifier).c_str(), O_RDWR | O_CLOEXEC);
    // A process that missed the stop (its control socket did not answer in time) is told again by a
    // signal after half a minute; after a minute the removal goes on without it. One that was waiting
    // to start and took over from the stopped one answers: it is stopped too.
    const auto asked = std::chrono::steady_clock::now();
    bool signalled = false;
    for (int tries = 1;
         served >= 0 && ::flock(served, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR); ++tries) {
        if (tries % 10 == 0 && sendControl(domain.identifier, "ping", 200)) {
            sendControl(domain.identifier, "stop", 1000);
        }
        const auto waited = std::chrono::steady_clock::now() - asked;
        if (!signalled && waited >= std::chrono::seconds(30)) {
            signalled = true;
            if (pid_t pid = recordedServingPid(domain.identifier)) ::kill(pid, SIGTERM);
        }
        if (waited >= std::chrono::seconds(60)) {
            log().error("The process that serves " + domain.displayName +
                        " has not ended a minute after its stop; removing it all the same");
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    std::error_code ec;
    struct CloseLock {
        int fd;
        ~CloseLock() {
            if (fd >= 0) ::close(fd);
        }
    } closeLock{served};
    if (mode == DomainRemovalMode::removeAll) {
        // Local data goes, but what the user wrote and the server never got stays with the user.
        rescueUnsentWrites(d->domain);
        fs::remove_all(dataDirectory(domain.identifier), ec);
    } else {
        fs::remove_all(dataDirectory(domain.identifier) / "cache", ec);
    }
    fs::remove(d->mountPoint, ec);  // only when empty
    RegistryLock lock(baseDirectory());
    auto all = load();
    std::erase_if(all, [&](const RegisteredDomain& r) { return r.domain.identifier == domain.identifier; });
    save(all);
}

fs::path FuseDomainRegistry::rescueRoot() { return platform::homeDirectory() / "Quillmere Unsent Changes"; }

namespace {

// `dir/name`, or `dir/stem N.ext` with the first N from 2 that nothing holds yet.
fs::path freeName(const fs::path& dir, const std::string& name) {
    auto candidate = dir / name;
    auto stem = fs::path(name).stem().string();
    auto ext = fs::path(name).extension().string();
    if (stem.empty()) {
        stem = name;
        ext.clear();
    }
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
        candidate = dir / (stem + " " + std::to_string(n) + ext);
    }
    return candidate;
}

}  // namespace

std::optional<fs::path> FuseDomainRegistry::rescueUnsentWrites(const Domain& domain) {
    const auto data = dataDirectory(domain.identifier);
    const auto pendingDir = data / "pending";
    const auto refusedDir = data / "refused";
    std::error_code ec;
    // Each unsent write is a record <key>.json naming the file and its contents <key>.data; the
    // writes the server refused lie in "refused" under their own names.
    struct Kept {
        fs::path from;
        fs::path below;  // the folder below the kept changes' folder ("" or "refused")
        std::string name;
    };
    std::vector<Kept> writes;
    if (fs::is_directory(pendingDir, ec)) {
        for (const auto& entry : fs::directory_iterator(pendingDir)) {
            if (entry.path().extension() != ".json") continue;
            auto contents = entry.path();
            contents.replace_extension(".data");
            if (!fs::exists(contents, ec)) continue;
            std::string name;
            try {
                std::ifstream in(entry.path());
                name = nlohmann::json::parse(in).at("name").get<std::string>();
            } catch (const std::exception&) {
            }
            name = safeFileName(name);
            if (name.empty() || name == "." || name == "..") name = "Unsent file";
            writes.push_back({contents, "", name});
        }
    }
    if (fs::is_directory(refusedDir, ec)) {
        for (const auto& entry : fs::directory_iterator(refusedDir)) {
            if (entry.is_regular_file(ec))
                writes.push_back({entry.path(), "refused", entry.path().filename().string()});
        }
    }
    if (writes.empty()) return std::nullopt;

    fs::create_directories(rescueRoot());
    auto folderName = safeFileName(domain.displayName);
    if (folderName.empty()) folderName = "Quillmere";
    fs::path folder;
    // A fresh folder: create_directory tells whether this call made it.
    for (int n = 1;; ++n) {
        folder = rescueRoot() / (n == 1 ? folderName : folderName + " " + std::to_string(n));
        if (fs::create_directory(folder, ec)) break;
        if (ec) throw fs::filesystem_error("cannot keep the unsent changes", folder, ec);
    }
    std::size_t kept = 0;
    for (const auto& w : writes) {
        const auto to = folder / w.below;
        if (!w.below.empty() && !fs::is_directory(to, ec) && !fs::create_directory(to, ec) && ec) {
            throw fs::filesystem_error("cannot keep the unsent changes", to, ec);
        }
        // Moved, or copied to the disk and then removed where the two lie on different file systems.
        int err = EEXIST;
        while (err == EEXIST) err = platform::moveFileNoReplace(w.from, freeName(to, w.name));
        // Gone meanwhile: its process, still ending, sent it after all.
        if (err == ENOENT) continue;
        if (err != 0) {
            throw fs::filesystem_error("cannot keep the unsent change of " + w.name, w.from,
                                       std::error_code(err, std::generic_category()));
        }
        ++kept;
    }
    if (kept == 0) {
        fs::remove(folder, ec);
        if (fs::is_empty(rescueRoot(), ec)) fs::remove(rescueRoot(), ec);
        return std::nullopt;
    }
    platform::syncFolder(folder);
    log().notice("Kept " + std::to_string(kept) + " unsent changes of " + domain.displayName + " in " +
                 folder.string());
    platform::UserNotifications::add(
        {"com.quillmere.unsent." + domain.identifier, "Unsent changes kept",
         "Changes to " + std::to_string(kept) + " file" + (kept == 1 ? "" : "s") + " of " +
             domain.displayName + " never reached the server. They are in " + folder.string()});
    return folder;
}

std::vector<Domain> FuseDomainRegistry::domains() {
    RegistryLock lock(baseDirectory());
    std::vector<Domain> out;
    for (auto& d : load()) out.push_back(d.domain);
    return out;
}

bool FuseDomainRegistry::hasDomain(const DomainIdentifier& identifier) { return find(identifier).has_value(); }

void FuseDomainRegistry::reimportItems(const DomainIdentifier& domain, const ItemIdentifier&,
                                       std::function<void(std::exception_ptr)> completion) {
    std::thread([domain, completion, this] {
        std::exception_ptr err;
        if (!ensureRunning(domain) || !sendControl(domain, "reimport")) {
            err = std::make_exception_ptr(FileProviderError(ErrorCode::serverUnreachable));
        }
        if (completion) completion(err);
    }).detach();
}

void FuseDomainRegistry::signalEnumerator(const DomainIdentifier& domain, const ItemIdentifier&,
                                          std::function<void(std::exception_ptr)> completion) {
    std::exception_ptr err;
    if (!sendControl(domain, "signal")) err = std::make_exception_ptr(FileProviderError(ErrorCode::serverUnreachable));
    if (completion) completion(err);
}

fs::path FuseDomainRegistry::userVisibleURL(const DomainIdentifier& domain, const ItemIdentifier& item) {
    auto d = find(domain);
    if (!d) throw FileProviderError(ErrorCode::noSuchItem);
    if (item == kRootContainerItemIdentifier) {
        // An unserved mount point is an empty folder; only a running process makes it the domain's.
        if (!ensureRunning(domain)) throw FileProviderError(ErrorCode::serverUnreachable);
        return d->mountPoint;
    }
    auto reply = sendControl(domain, "path " + item);
    if (!reply || reply->empty() || reply->rfind("/", 0) != 0) throw FileProviderError(ErrorCode::noSuchItem);
    return d->mountPoint / reply->substr(1);
}

void FuseDomainRegistry::startAllDomains() {
    std::vector<RegisteredDomain> all;
    {
        RegistryLock lock(baseDirectory());
        all = load();
    }
    for (auto& d : all) ensureRunning(d.domain.identifier);
}

namespace {
// Whether the process that last served the domain is still running (a zombie has ended).
bool previousProcessRunning(const DomainIdentifier& identifier) {
    const pid_t pid = recordedServingPid(identifier);
    if (pid == 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}
}  // namespace

bool FuseDomainRegistry::ensureRunning(const DomainIdentifier& identifier) {
    if (sendControl(identifier, "ping", 1000)) return true;
    auto d = find(identifier);
    if (!d) return false;
    // A process that was told to stop stops answering before it has ended, and its last steps
    // unmount the folder by its path: a new one mounted meanwhile would lose its folder. Its end is
    // waited for; a mount still there after that is a dead one (a crash), which startProcess removes.
    for (int i = 0; i < 50 && previousProcessRunning(identifier); ++i) std::this_thread::sleep_for(milliseconds(100));
    for (int i = 0; i < 20 && isMounted(d->mountPoint); ++i) std::this_thread::sleep_for(milliseconds(100));
    if (!startProcess(*d)) return false;
    for (int i = 0; i < 150; ++i) {
        if (sendControl(identifier, "ping", 500)) return true;
        // The program ends without serving a domain removed while it waited to start.
        if (!find(identifier)) return false;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

bool FuseDomainRegistry::startProcess(const RegisteredDomain& d) {
    forceUnmount(d.mountPoint);  // a dead mount left by a crash
    auto binary = helperBinary();
    // posix_spawn rather than fork: the application starts many of these at once while its window
    // comes up, and a fork copies the caller's page tables under a lock every other thread waits on.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string program = binary.string(), identifier = d.domain.identifier;
    char* argv[] = {program.data(), identifier.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        log().error("quillmere-fileprovider for " + d.domain.displayName + " could not be started: " +
                    std::strerror(spawned));
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);  // the program daemonises once its folder is mounted
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        log().error("quillmere-fileprovider for " + d.domain.displayName + " exited with status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        return false;
    }
    return true;
}

std::optional<std::string> FuseDomainRegistry::sendControl(const DomainIdentifier& identifier,
                                                           const std::string& command, int timeoutMs) {
    auto socket = controlSocket(identifier);
    // Only a socket in this user's own folder is this user's serving process.
    if (!platform::isPrivateFolder(socket.parent_path())) return std::nullopt;
    auto path = socket.string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return std::nullopt;
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.empty()) return std::nullopt;
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

fs::path FuseDomainRegistry::servingLock(const DomainIdentifier& identifier) {
    return dataDirectory(identifier) / "serving.lock";
}

namespace {

enum class ServingLock { held, servedElsewhere, failed };

// Takes the domain's serving lock, waiting for the process that holds it; the descriptor stays open
// (and the lock held) until this process ends. Another process started at the same time may take the
// lock first and serve: the wait ends as soon as the domain answers.
ServingLock holdServingLock(const DomainIdentifier& identifier, const std::string& displayName) {
    std::error_code ec;
    fs::create_directories(FuseDomainRegistry::dataDirectory(identifier), ec);
    const auto path = FuseDomainRegistry::servingLock(identifier);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string why = "cannot open " + path.string() + ": " + std::strerror(errno);
        std::cerr << "quillmere-fileprovider: " << why << "\n";
        log().error(why);
        return ServingLock::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return ServingLock::held;
    const std::string waiting = "Waiting for the process that serves " + displayName + " to end";
    std::cerr << "quillmere-fileprovider: " << waiting << "\n";
    log().notice(waiting);
    // A process that was told to stop and still holds the lock after a minute is stuck in its stop:
    // this one serves all the same (its start unmounts the stuck one's folder, which ends it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The process waited for may still answer a question it took before it was told to stop: an answer
    // means the domain is served only once another process has recorded itself as its server.
    const pid_t waitedFor = recordedServingPid(identifier);
    for (int tries = 1; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const std::string why = "cannot lock " + path.string() + ": " + std::strerror(errno);
            std::cerr << "quillmere-fileprovider: " << why << "\n";
            log().error(why);
            ::close(fd);
            return ServingLock::failed;
        }
        // A process that is ending no longer answers; one that serves does.
        if (tries % 5 == 0 && recordedServingPid(identifier) != waitedFor &&
            FuseDomainRegistry::sendControl(identifier, "ping", 200)) {
            ::close(fd);
            return ServingLock::servedElsewhere;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log().error("The process that serves " + displayName +
                        " has not ended within a minute; serving all the same");
            return ServingLock::held;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ServingLock::held;
}

}  // namespace

int runFileProviderHost(int argc, char** argv,
                        const std::function<std::shared_ptr<ReplicatedExtension>(const Domain&)>& makeExtension,
                        const ConflictCopies& conflictCopies) {
    std::optional<std::string> identifier;
    std::optional<fs::path> mountPoint;
    bool foreground = false, debug = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mountpoint" && i + 1 < argc) {
            mountPoint = fs::absolute(argv[++i]);
        } else if (a == "--foreground") {
            foreground = true;
        } else if (a == "--debug") {
            debug = true;
            foreground = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << "usage: quillmere-fileprovider DOMAIN_IDENTIFIER [--mountpoint DIR] [--foreground]\n";
            return 0;
        } else if (!a.empty() && a[0] != '-' && !identifier) {
            identifier = a;
        } else {
            std::cerr << "quillmere-fileprovider: unknown argument " << a << "\n";
            return 2;
        }
    }
    if (!identifier) {
        std::cerr << "usage: quillmere-fileprovider DOMAIN_IDENTIFIER [--mountpoint DIR] [--foreground]\n";
        return 2;
    }
    FuseDomainRegistry registry;
    // Reads the domain's record into `out`; false, said on standard error, when the registry cannot be read.
    const auto readRecord = [&](std::optional<RegisteredDomain>& out) {
        try {
            out = registry.find(*identifier);
            return true;
        } catch (const std::exception& e) {
            std::cerr << "quillmere-fileprovider: " << e.what() << "\n";
            return false;
        }
    };
    // Whether another process answers for the domain (said on standard error).
    const auto servedAlready = [&](bool known) {
        if (!known && !FuseDomainRegistry::sendControl(*identifier, "ping", 500)) return false;
        std::cerr << "quillmere-fileprovider: " << *identifier << " is already being served\n";
        return true;
    };
    Domain domain{*identifier, *identifier};
    std::optional<RegisteredDomain> record;
    if (!readRecord(record)) return 1;
    if (record) domain = record->domain;
    if (!mountPoint) {
        if (!record) {
            std::cerr << "quillmere-fileprovider: no registered domain " << *identifier
                      << " (register it first, or give --mountpoint)\n";
            return 2;
        }
        mountPoint = record->mountPoint;
    }
    if (servedAlready(false)) return 0;
    // One serving process per mount's local data, for the whole of its life: the lock goes with its
    // descriptor through the daemonising fork and ends with the process. A new process waits here,
    // however long the old one's last sends take, before it touches the folder, the unsent writes or
    // the control socket.
    const auto lock = holdServingLock(*identifier, domain.displayName);
    if (lock == ServingLock::failed) return 1;
    if (servedAlready(lock == ServingLock::servedElsewhere)) return 0;
    // The wait may have outlasted the domain: one removed meanwhile is not served again.
    if (record) {
        std::optional<RegisteredDomain> still;
        if (!readRecord(still)) return 1;
        if (!still) {
            std::cerr << "quillmere-fileprovider: " << *identifier << " was removed while this process waited\n";
            return 0;
        }
    }
    FuseHostOptions options;
    try {
        if (auto ttl = millisecondsFromEnvironment("QUILLMERE_FP_LISTING_TTL_MS")) options.listingTTL = *ttl;
        if (auto r = millisecondsFromEnvironment("QUILLMERE_FP_RETRY_INITIAL_MS")) options.retryInitial = *r;
        if (auto t = millisecondsFromEnvironment("QUILLMERE_FP_REQUEST_TIMEOUT_MS")) options.requestTimeout = *t;
    } catch (const std::invalid_argument& e) {
        std::cerr << "quillmere-fileprovider: " << e.what() << "\n";
        log().error(e.what());
        return 2;
    }
    forceUnmount(*mountPoint);
    options.mountPoint = *mountPoint;
    options.dataDirectory = FuseDomainRegistry::dataDirectory(*identifier);
    options.foreground = foreground;
    options.debug = debug;
    options.controlSocket = FuseDomainRegistry::controlSocket(*identifier);
    options.conflictCopies = conflictCopies;
    try {
        // Shared with the application, which sets it in its preferences.
        if (auto suite = platform::Defaults::suite("group.com.quillmere.shared")) {
            if (auto limit = suite->integer("contentCacheLimitBytes"); limit && *limit > 0)
                options.contentCacheLimitBytes = *limit;
        }
    } catch (const std::exception& e) {
        log().error("Cannot read the content cache limit, the default holds: " + std::string(e.what()));
    }
    try {
        fs::create_directories(options.dataDirectory);
        FuseHost host(domain, makeExtension(domain), options);
        return host.run();
    } catch (const std::exception& e) {
        std::cerr << "quillmere-fileprovider: " << e.what() << "\n";
        log().error("quillmere-fileprovider for " + domain.displayName + " failed: " + e.what());
        return 1;
    }
}

}  // namespace qm::fp
