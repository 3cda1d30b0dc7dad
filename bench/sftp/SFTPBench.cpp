// Transfer and listing speed of SFTPAdapter next to OpenSSH's sftp client, on the same server in
// the same run. Run it through bench/sftp/run.sh, which starts the test sshd and points
// QM_TEST_STATE at it. Prints one table: seconds per operation (best of the runs) and the ratio
// adapter / sftp (below 1.0: the adapter is faster).
//
// The adapter's times cover the operation on a connected adapter; the sftp client's times are
// whole `sftp -b` runs minus the best run of an empty batch (connect, log in, quit), so both sides
// count the operation alone.

#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qm::QMPath;
using qm::SFTPAdapter;

namespace {

// Splits each line at its first '=', so a value may hold more of them: "KEY=a=b" gives "a=b".
// Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> readEnv() {
    const char* state = std::getenv("QM_TEST_STATE");
    if (!state) throw std::runtime_error("QM_TEST_STATE is not set (use bench/sftp/run.sh)");
    std::ifstream in(fs::path(state) / "sshd.env");
    if (!in) throw std::runtime_error("the sshd test server is not running");
    std::map<std::string, std::string> env;
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

// The bench creates the server's files itself, so they are handed to the login user. A name that
// getpwnam does not find leaves the owner unchanged; a refused chown ends the bench.
void chownToUser(const fs::path& p, const std::string& user) {
    if (const passwd* pw = getpwnam(user.c_str())) {
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed: " + p.string());
    }
}

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// f returns its own time instead of being timed here, so a run can check and delete its results
// off the clock. Needs at least one run: with 0, f is not called and 1e30 comes back.
double best(int runs, const std::function<double()>& f) {
    double b = 1e30;
    for (int i = 0; i < runs; ++i) b = std::min(b, f());
    return b;
}

// A non-zero status throws, so a failed transfer cannot pass for a fast one.
int run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) throw std::runtime_error("command failed: " + cmd);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
        auto env = readEnv();
        const std::string host = env["HOST"], port = env["PORT"], user = env["USER"], password = env["PASSWORD"];
        const fs::path root = env["ROOT"];

        // A private home: the known-hosts file and temporary files stay out of the user's own.
        fs::path scratch = fs::temp_directory_path() / ("qm-sftp-bench-" + std::to_string(::getpid()));
        fs::create_directories(scratch / "tmp");
        // This path serves both as a local path and as the remote path, so the server must show
        // the same absolute names as this host.
        const fs::path area = root / "bench";
        // Removes both folders when the try block is left, by return or by exception. The
        // error_code overloads keep a failed removal from throwing out of the destructor. Being
        // declared before the adapter, it is destroyed after it.
        struct CleanUp {
            fs::path a, b;
            ~CleanUp() {
                std::error_code ec;
                fs::remove_all(a, ec);
                fs::remove_all(b, ec);
            }
        } cleanUp{scratch, area};
        // Set before the adapter is built and before any sftp process starts, since child
        // processes inherit these values.
        setenv("HOME", scratch.c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch / "share").c_str(), 1);
        setenv("TMPDIR", (scratch / "tmp").c_str(), 1);

        fs::remove_all(area);
        fs::create_directories(area / "many");
        // The chown is not recursive, so the folder and its subfolder each need a call.
        chownToUser(area, user);
        chownToUser(area / "many", user);
        const std::uint64_t bigSize = 256ull << 20;
        {
            // The inner block closes the stream, so the last buffered bytes are on file before
            // big.bin is copied below.
            std::ofstream out(area / "big.bin", std::ios::binary);
            // A fixed seed gives the same bytes in each run of the bench, and random data leaves
            // compression nothing to gain.
            std::mt19937_64 rng(42);
            // 131,072 words of 8 bytes make 1 MiB, so 256 passes hit bigSize exactly. A size that
            // is not a multiple of 1 MiB would overshoot and fail the size checks.
            std::vector<std::uint64_t> block(1 << 17);
            for (std::uint64_t written = 0; written < bigSize; written += block.size() * 8) {
                for (auto& w : block) w = rng();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
        }
        chownToUser(area / "big.bin", user);
        for (int i = 0; i < 10000; ++i) {
            fs::path f = area / "many" / ("file-" + std::to_string(i) + ".txt");
            std::ofstream(f) << i;
            chownToUser(f, user);
        }
        const fs::path localBig = scratch / "upload-source.bin";
        fs::copy_file(area / "big.bin", localBig);

        SFTPAdapter adapter(SFTPAdapter::Config{host, std::stoi(port), user, SFTPAdapter::Config::Password{password}});
        adapter.connect();
        const QMPath areaPath = QMPath::fromString(area.string());

        double aGet = best(runs, [&] {
            fs::path got;
            // Only the fetch is timed; the size check and the removal of the temporary file come
            // after t is taken.
            double t = seconds([&] { got = adapter.fetch(areaPath.appending("big.bin"), std::nullopt).temporaryURL; });
            if (fs::file_size(got) != bigSize) throw std::runtime_error("short download");
            fs::remove(got);
            return t;
        });
        double aPut = best(runs, [&] {
            return seconds([&] { adapter.upload(areaPath.appending("up-adapter.bin"), localBig, std::nullopt); });
        });
        // Every run uploads to the same name, so this checks what the last one left.
        if (fs::file_size(area / "up-adapter.bin") != bigSize) throw std::runtime_error("short upload");
        // Streamed: the upload starts while a writer still copies the file in 1 MiB pieces; the fetch
        // hands its bytes to a reader as they come (and the first byte's time is kept).
        double aPutStream = best(runs, [&] {
            qm::platform::GrowingFile growing(scratch / "growing.bin");
            return seconds([&] {
                std::thread writer([&] {
                    std::ifstream in(localBig, std::ios::binary);
                    std::vector<char> piece(1 << 20);
                    // A short last read fails but still sets gcount, so its bytes must be appended
                    // too: 2.5 MiB would give two full pieces, then 524,288 bytes, then a read
                    // with gcount 0 that ends the loop.
                    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
                        growing.append(piece.data(), static_cast<std::size_t>(in.gcount()));
                    // Marks the end of the data; the upload call is given no length to go by.
                    growing.finish();
                });
                adapter.uploadStream(areaPath.appending("up-stream.bin"), growing, std::nullopt);
                // Joined inside the timed part, so the figure covers writing and uploading
                // together.
                writer.join();
            });
        });
        if (fs::file_size(area / "up-stream.bin") != bigSize) throw std::runtime_error("short streamed upload");
        // Shared by the reader threads of all runs and keeps the smallest value. Each reader is
        // joined before the next starts, so it needs no lock.
        double aFirstByte = 1e30;
        double aGetStream = best(runs, [&] {
            qm::platform::GrowingFile into(scratch / "streamed.bin");
            const auto t0 = std::chrono::steady_clock::now();
            std::thread reader([&] {
                if (into.waitFor(0) > 0)
                    aFirstByte = std::min(
                        aFirstByte, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            });
            double t = seconds([&] { adapter.fetchStream(areaPath.appending("big.bin"), into); });
            reader.join();
            if (into.finalLength() != static_cast<std::int64_t>(bigSize))
                throw std::runtime_error("short streamed download");
            fs::remove(into.path());
            return t;
        });
        double aList = best(runs, [&] {
            return seconds([&] {
                auto page = adapter.enumerate(areaPath.appending("many"), std::nullopt);
                // The folder holds more than one page, so a first page that claims to be the last
                // means entries are missing.
                if (!page.hasMore) throw std::runtime_error("listing too short");
            });
        });
        double aListAll = best(runs, [&] {
            return seconds([&] {
                std::size_t n = 0;
                std::optional<qm::QMCursor> cursor;
                // The first call passes an empty cursor; each later one passes the cursor of the
                // page before, until a page brings none.
                do {
                    auto page = adapter.enumerate(areaPath.appending("many"), cursor);
                    n += page.items.size();
                    cursor = page.nextCursor;
                } while (cursor);
                if (n != 10000) throw std::runtime_error("listing incomplete");
            });
        });
        adapter.disconnect();

        // OpenSSH's sftp client in batch mode; sshpass types the password.
        auto sftpRun = [&](const std::string& batch, const std::string& extra) {
            fs::path b = scratch / "batch";
            // The temporary stream closes at the end of this statement, so the batch is complete
            // before sftp opens it.
            std::ofstream(b) << batch;
            // -b switches ssh to batch mode, which forbids password prompts. ssh keeps the first
            // value it gets for an option, so BatchMode=no must stand before -b for sshpass to be
            // asked.
            std::string cmd = "sshpass -p '" + password + "' sftp -q -o BatchMode=no -o StrictHostKeyChecking=no " +
                              "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " + extra + " -P " + port + " -b " +
                              b.string() + " " + user + "@" + host + " >/dev/null";
            return seconds([&] { run(cmd); });
        };
        const fs::path sftpLocal = scratch / "sftp-download.bin";
        struct Client {
            std::string name, options;
            double get = 0, put = 0, list = 0;
        };
        std::vector<Client> clients{{"sftp", ""}, {"sftp -c aes128-gcm", "-c aes128-gcm@openssh.com"}};
        // By reference, so that the times land in clients and not in a copy.
        for (auto& c : clients) {
            // Measured for each client with its own options, then subtracted: a best get of 1.50 s
            // with a base of 0.20 s counts as 1.30 s.
            double base = best(runs, [&] { return sftpRun("", c.options); });
            c.get = best(runs,
                         [&] {
                             return sftpRun("get " + (area / "big.bin").string() + " " + sftpLocal.string() + "\n",
                                            c.options);
                         }) -
                    base;
            if (fs::file_size(sftpLocal) != bigSize) throw std::runtime_error("sftp download short");
            c.put = best(runs,
                         [&] {
                             return sftpRun("put " + localBig.string() + " " + (area / "up-sftp.bin").string() + "\n",
                                            c.options);
                         }) -
                    base;
            c.list = best(runs, [&] { return sftpRun("ls " + (area / "many").string() + "\n", c.options); }) - base;
        }

        std::printf("SFTP adapter vs OpenSSH sftp client, same sshd on loopback, best of %d runs\n", runs);
        std::printf("%-36s %10s %12s %8s %14s %8s\n", "operation", "adapter s", "sftp s", "ratio", "sftp aes-gcm s",
                    "ratio");
        // The ratios divide the adapter's time by each client's: 1.2 s against 1.5 s prints 0.80.
        auto row = [&](const char* name, double a, double s1, double s2) {
            std::printf("%-36s %10.3f %12.3f %8.2f %14.3f %8.2f\n", name, a, s1, a / s1, s2, a / s2);
        };
        row("download 256 MiB", aGet, clients[0].get, clients[1].get);
        row("upload 256 MiB", aPut, clients[0].put, clients[1].put);
        row("download 256 MiB (streamed)", aGetStream, clients[0].get, clients[1].get);
        row("upload 256 MiB while written (streamed)", aPutStream, clients[0].put, clients[1].put);
        // Both listing rows use the same client times, because one ls reads the whole folder; only
        // the adapter's side differs between one page and all of them.
        row("list 10,000 files (one listing)", aList, clients[0].list, clients[1].list);
        row("list 10,000 files (all 10 pages)", aListAll, clients[0].list, clients[1].list);
        // The file is 256 MiB, so 2 s would print 128 MiB/s. These are the plain transfers, not
        // the streamed ones.
        std::printf("throughput: adapter download %.0f MiB/s, upload %.0f MiB/s\n", 256 / aGet, 256 / aPut);
        std::printf("streamed download: first byte after %.3f s\n", aFirstByte);

        return 0;
    } catch (const std::exception& e) {
        // By the time this runs, the try block's locals are gone, so the folders have already been
        // cleaned up.
        std::cerr << "sftp_bench: " << e.what() << "\n";
        return 1;
    }
}
