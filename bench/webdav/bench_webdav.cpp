// Times the WebDAV adapter beside the curl command line against the same server: GET and PUT of a
// 256 MiB file, the PUT of a file sent while it is being written, and a depth-1 PROPFIND of a folder
// of 10,000 files. Each figure is the median of a
// few rounds, curl and the adapter taking turns (which of them goes first alternates). Usage: bench_webdav
// WEBDAV_ENV_FILE (the env file written by tests/servers/server-webdav.sh).

#include "QuillmereProtocols/WebDAV/WebDAVAdapter.hpp"
#include "bench/StreamedUpload.hpp"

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
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFileSize = 256LL << 20;
constexpr int kFiles = 10000;
constexpr int kRounds = 5;

std::map<std::string, std::string> readEnv(const fs::path& p) {
    std::ifstream in(p);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::map<std::string, std::string> env;
    for (std::string line; std::getline(in, line);) {
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

void runCurl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("curl"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("no curl");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
}

// Flushes earlier writes first, so that neither side pays for the other's dirty pages.
double seconds(const std::function<void()>& f) {
    ::sync();
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void writeFile(const fs::path& p, std::int64_t size) {
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size())) {
        for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>((done >> 20) + i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

struct Row {
    std::string what;
    double curl;
    double adapter;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WEBDAV_ENV_FILE\n", argv[0]);
        return 2;
    }
    try {
        auto env = readEnv(argv[1]);
        const std::string base = env.at("base_url");
        const std::string auth = env.at("user") + ":" + env.at("password");
        const fs::path data = env.at("data_dir");
        const fs::path work = fs::temp_directory_path() / ("qm-bench-webdav-" + std::to_string(getpid()));
        fs::create_directories(work);

        const fs::path source = work / "source.bin";
        writeFile(source, kFileSize);
        fs::create_directory(data / "many");
        for (int i = 0; i < kFiles; ++i) std::ofstream(data / "many" / ("file-" + std::to_string(i) + ".txt")) << i;

        qm::WebDAVAdapter adapter({base, env.at("user"), env.at("password")});
        adapter.connect();
        const std::string listURL = base + "/many";

        std::vector<double> curlPut, adapterPut, adapterStreamedPut, curlGet, adapterGet, curlList, adapterList,
            adapterAllPages;
        std::size_t listed = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Runs the pair in this round's order.
            const auto pair = [&](const std::function<void()>& curlSide, const std::function<void()>& adapterSide) {
                if (round % 2 == 0) {
                    curlSide();
                    adapterSide();
                } else {
                    adapterSide();
                    curlSide();
                }
            };
            pair(
                [&] {
                    curlPut.push_back(seconds([&] {
                        runCurl({"-sS", "-f", "-u", auth, "-H", "Expect:", "-T", source.string(), "-o", "/dev/null",
                                 base + "/curl.bin"});
                    }));
                },
                [&] {
                    adapterPut.push_back(
                        seconds([&] { adapter.upload(qm::QMPath({"adapter.bin"}), source, std::nullopt); }));
                });

            adapterStreamedPut.push_back(seconds([&] {
                qm::bench::uploadWhileWriting(adapter, qm::QMPath({"streamed.bin"}), source, work / "growing.bin");
            }));

            const fs::path curlOut = work / "curl-get.bin";
            fs::path fetched;
            pair(
                [&] {
                    curlGet.push_back(seconds([&] {
                        runCurl({"-sS", "-f", "-u", auth, "-o", curlOut.string(), base + "/curl.bin"});
                    }));
                },
                [&] {
                    adapterGet.push_back(seconds(
                        [&] { fetched = adapter.fetch(qm::QMPath({"adapter.bin"}), std::nullopt).temporaryURL; }));
                });
            if (static_cast<std::int64_t>(fs::file_size(fetched)) != kFileSize ||
                static_cast<std::int64_t>(fs::file_size(curlOut)) != kFileSize) {
                throw std::runtime_error("a download came back with the wrong size");
            }
            fs::remove(fetched);
            fs::remove(curlOut);

            pair([&] {
                curlList.push_back(seconds([&] {
                    runCurl({"-sS", "-f", "-u", auth, "-X", "PROPFIND", "-H", "Depth: 1", "-H",
                             "Content-Type: application/xml; charset=utf-8", "--data-binary",
                             qm::WebDAVAdapter::propfindBody(), "-o", "/dev/null", listURL});
                }));
            }, [&] {
                adapterList.push_back(seconds([&] { adapter.enumerate(qm::QMPath({"many"}), std::nullopt); }));
            });
            adapterAllPages.push_back(seconds([&] {
                listed = 0;
                std::optional<qm::QMCursor> cursor;
                do {
                    auto page = adapter.enumerate(qm::QMPath({"many"}), cursor);
                    listed += page.items.size();
                    cursor = page.nextCursor;
                } while (cursor);
            }));
        }
        if (listed != kFiles) throw std::runtime_error("the listing has " + std::to_string(listed) + " items");

        const Row rows[] = {
            {"GET 256 MiB", median(curlGet), median(adapterGet)},
            {"PUT 256 MiB", median(curlPut), median(adapterPut)},
            {"  written in 1 MiB pieces while sent (curl: PUT)", median(curlPut), median(adapterStreamedPut)},
            {"PROPFIND depth 1, 10,000 files (one page)", median(curlList), median(adapterList)},
            {"  all 10 pages (each page lists the folder again)", median(curlList), median(adapterAllPages)},
        };
        std::printf("%-52s %10s %10s %8s\n", "operation", "curl s", "adapter s", "ratio");
        for (const auto& r : rows) {
            std::printf("%-52s %10.3f %10.3f %8.2f\n", r.what.c_str(), r.curl, r.adapter, r.adapter / r.curl);
        }
        std::printf("(median of %d rounds; ratio = adapter / curl; goal <= 1.10 for single requests)\n", kRounds);
        fs::remove_all(work);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_webdav: %s\n", e.what());
        return 1;
    }
}
