// Download and upload of a 256 MiB file and listing of a folder of 10,000 files through the SMB
// adapter, side by side with Samba's smbclient (get, put, ls) on the same server. Each figure is
// the best and the median of several rounds; which side goes first alternates between rounds, and
// both start cold (the adapter from an empty session pool, smbclient as a new process), so both
// include logging in. The adapter lists a whole folder for every page of 1000 entries, so reading
// all pages of a 10,000-entry folder costs ten listings; both figures are shown.
//
// Usage: bench_smb STATE_DIR   (STATE_DIR holds smb.env and smb/ of tests/servers/server-smb.sh);
// bench/smb/run.sh starts a server and runs it.

#include "QuillmereProtocols/SMB/SMBAdapter.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 7;
constexpr std::int64_t bigSize = 256ll << 20;
constexpr int listCount = 10000;

std::map<std::string, std::string> readEnv(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string() + " (is the server running?)");
    std::map<std::string, std::string> out;
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

void chownTo(const fs::path& p, const std::string& user) {
    if (passwd* pw = getpwnam(user.c_str()))
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + p.string());
}

// Times one run; dirty pages of earlier runs are written out first so no run pays for another.
double seconds(const std::function<void()>& f) {
    ::sync();
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Runs a program with its output thrown away; fails unless it exits with 0.
void run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STATE_DIR\n", argv[0]);
        return 2;
    }
    const fs::path state = argv[1];
    const auto env = readEnv(state / "smb.env");
    const fs::path shareDir = env.at("SMB_SHARE_DIR");
    const std::string user = env.at("SMB_USER");

    // A private client configuration for both sides, and a scratch folder.
    const fs::path scratch = state / "bench-scratch";
    fs::remove_all(scratch);
    fs::create_directories(scratch / "home/.smb");
    const fs::path clientConf = scratch / "home/.smb/smb.conf";
    std::ofstream(clientConf) << "[global]\n  client min protocol = SMB2_10\n";
    setenv("HOME", (scratch / "home").c_str(), 1);
    setenv("KRB5_CONFIG", "/dev/null", 1);
    setenv("KRB5CCNAME", "MEMORY:", 1);
    setenv("TMPDIR", scratch.c_str(), 1);
    const fs::path authFile = scratch / "auth";
    {
        std::ofstream a(authFile);
        a << "username = " << user << "\npassword = " << env.at("SMB_PASSWORD") << "\ndomain = WORKGROUP\n";
    }
    fs::permissions(authFile, fs::perms::owner_read | fs::perms::owner_write);

    // The data: a 256 MiB file of random bytes on the local side, 10,000 small files on the server.
    const fs::path local = scratch / "big.bin";
    {
        std::ofstream out(local, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::int64_t written = 0; written < bigSize; written += static_cast<std::int64_t>(block.size() * 8)) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const fs::path benchDir = shareDir / "bench";
    fs::remove_all(benchDir);
    fs::create_directories(benchDir / "list");
    chownTo(benchDir, user);
    chownTo(benchDir / "list", user);
    for (int i = 0; i < listCount; ++i) {
        fs::path f = benchDir / "list" / ("file-" + std::to_string(i) + ".txt");
        std::ofstream(f) << i;
        chownTo(f, user);
    }
    fs::copy_file(local, benchDir / "big.bin");
    chownTo(benchDir / "big.bin", user);

    SMBAdapterConfig config{env.at("SMB_HOST"), std::stoll(env.at("SMB_PORT")), env.at("SMB_SHARE"), user,
                            env.at("SMB_PASSWORD"), "WORKGROUP", 60};
    SMBAdapter adapter(config);
    adapter.connect();
    const QMPath big({"bench", "big.bin"});
    const QMPath uploaded({"bench", "up.bin"});
    const QMPath list({"bench", "list"});
    const std::vector<std::string> smbclient = {"smbclient", "-s", clientConf.string(), "-p", env.at("SMB_PORT"),
                                                "-A", authFile.string(), "//" + env.at("SMB_HOST") + "/" +
                                                                             env.at("SMB_SHARE")};
    auto smbclientRun = [&](const std::string& command) {
        auto a = smbclient;
        a.push_back("-c");
        a.push_back(command);
        run(a);
    };
    const fs::path got = scratch / "got.bin";
    std::size_t listed = 0;
    // One operation on both sides; which side goes first alternates between rounds.
    struct Pair {
        std::string name;
        std::function<void()> viaAdapter;
        std::function<void()> viaSmbclient;
        std::function<void()> check;
    };
    const std::vector<Pair> pairs = {
        {"download 256 MiB",
         [&] { fs::rename(adapter.fetch(big, std::nullopt).temporaryURL, scratch / "fetched.bin"); },
         [&] { smbclientRun("get bench/big.bin " + got.string()); },
         [&] {
             for (const auto& f : {scratch / "fetched.bin", got}) {
                 if (fs::file_size(f) != static_cast<std::uintmax_t>(bigSize))
                     throw std::runtime_error("short download");
                 fs::remove(f);
             }
         }},
        {"upload 256 MiB", [&] { adapter.upload(uploaded, local, std::nullopt); },
         [&] { smbclientRun("put " + local.string() + " bench/up2.bin"); },
         [&] {
             for (const char* f : {"up.bin", "up2.bin"}) {
                 if (fs::file_size(benchDir / f) != static_cast<std::uintmax_t>(bigSize))
                     throw std::runtime_error("short upload");
                 fs::remove(benchDir / f);
             }
         }},
        {"list 10,000 files (one call)", [&] { listed = adapter.enumerate(list, std::nullopt).items.size(); },
         [&] { smbclientRun("ls bench/list/*"); },
         [&] {
             if (listed != QMEnumeration::defaultPageSize) throw std::runtime_error("short page");
         }},
        {"list 10,000 files (all 10 pages)",
         [&] {
             std::optional<QMCursor> cursor;
             listed = 0;
             do {
                 auto page = adapter.enumerate(list, cursor);
                 listed += page.items.size();
                 cursor = page.nextCursor;
             } while (cursor);
         },
         [&] { smbclientRun("ls bench/list/*"); },
         [&] {
             if (listed != static_cast<std::size_t>(listCount)) throw std::runtime_error("listing incomplete");
         }},
    };
    std::map<std::string, std::vector<double>> adapterTimes, clientTimes;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& p : pairs) {
            auto viaAdapter = [&] {
                SMBAdapter::drainConnectionPool();
                adapterTimes[p.name].push_back(seconds(p.viaAdapter));
            };
            auto viaSmbclient = [&] { clientTimes[p.name].push_back(seconds(p.viaSmbclient)); };
            if (r % 2 == 0) {
                viaAdapter();
                viaSmbclient();
            } else {
                viaSmbclient();
                viaAdapter();
            }
            p.check();
        }
    }
    adapter.disconnect();

    std::printf("SMB adapter vs smbclient, loopback smbd, %d rounds: best and median, seconds\n\n", rounds);
    std::printf("| operation | adapter best | smbclient best | ratio | adapter median | smbclient median | ratio |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const char* op : {"download 256 MiB", "upload 256 MiB", "list 10,000 files (one call)",
                           "list 10,000 files (all 10 pages)"}) {
        const auto& a = adapterTimes[op];
        const auto& c = clientTimes[op];
        std::printf("| %s | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |\n", op, best(a), best(c), best(a) / best(c),
                    median(a), median(c), median(a) / median(c));
    }
    fs::remove_all(benchDir);
    fs::remove_all(scratch);
    return 0;
}
