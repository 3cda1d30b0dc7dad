// Times the S3 adapter side by side with curl --aws-sigv4 against the same store: download and
// upload of a 256 MiB file (the adapter uploads it in parts, curl in one PUT; the adapter also while
// the file is still being written) and the listing of
// 10,000 objects page by page. Prints the median of each measurement and the ratio adapter/curl.
// Usage: bench_s3 S3_ENV_FILE [REPETITIONS]   (the env file written by tests/servers/server-s3.sh)
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereProtocols/S3/S3Adapter.hpp"
#include "bench/StreamedUpload.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>

extern char** environ;

using namespace qm;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t fileSize = 256LL << 20;
constexpr int objectCount = 10000;

std::map<std::string, std::string> readEnv(const fs::path& file) {
    std::map<std::string, std::string> env;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (env.empty()) throw std::runtime_error("cannot read " + file.string());
    return env;
}

double seconds(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("no curl");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed: " + args.back());
}

// Checks and deletes an uploaded object.
void settle(S3Adapter& adapter, const std::string& name) {
    if (adapter.stat(QMPath({name})).size != fileSize) throw std::runtime_error("an upload is incomplete");
    adapter.deleteItem(QMPath({name}), std::nullopt);
}

// Times both sides `reps` times after one untimed round (the store settles after the set-up); which
// side goes first alternates, so neither always meets a store still busy with the other's work.
// Returns the medians (adapter, curl).
std::pair<double, double> measure(int reps, const std::function<void(int)>& adapterSide,
                                  const std::function<void(int)>& curlSide,
                                  const std::function<void()>& afterRound = [] {}) {
    std::vector<double> a, c;
    for (int r = -1; r < reps; ++r) {
        double ta = 0, tc = 0;
        if (r % 2 == 0) {
            ta = seconds([&] { adapterSide(r); });
            tc = seconds([&] { curlSide(r); });
        } else {
            tc = seconds([&] { curlSide(r); });
            ta = seconds([&] { adapterSide(r); });
        }
        if (r >= 0) {
            a.push_back(ta);
            c.push_back(tc);
        }
        afterRound();
    }
    std::sort(a.begin(), a.end());
    std::sort(c.begin(), c.end());
    return {a[a.size() / 2], c[c.size() / 2]};
}


struct Row {
    std::string operation;
    std::string adapterHow;
    std::string curlHow;
    double adapter;
    double curl;
};

}  // namespace

int benchmark(int argc, char** argv);

int main(int argc, char** argv) {
    try {
        return benchmark(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_s3: %s\n", e.what());
        return 1;
    }
}

int benchmark(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_s3 S3_ENV_FILE [REPETITIONS]\n";
        return 2;
    }
    const auto env = readEnv(argv[1]);
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string bucket = "qmbench";
    const std::string endpoint = env.at("ENDPOINT");
    const std::string emptyHash(s3::emptyPayloadHash);

    const fs::path work = fs::temp_directory_path() / ("qm-bench-s3-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // The work folder holds a 256 MiB file: it goes however the run ends.
    struct RemoveWork {
        fs::path path;
        ~RemoveWork() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removeWork{work};
    setenv("TMPDIR", work.c_str(), 1);  // the adapter's downloads land here too

    s3::S3Client admin({env.at("REGION"), endpoint, false, {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}});
    s3::Call create;
    create.method = "PUT";
    create.bucket = bucket;
    admin.send(create);
    S3Adapter adapter({bucket, env.at("ACCESS_KEY"), env.at("SECRET_KEY"), env.at("REGION"), endpoint, false});
    adapter.connect();

    const fs::path source = work / "source.bin";
    {
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream out(source, std::ios::binary);
        for (std::int64_t written = 0; written < fileSize; written += static_cast<std::int64_t>(block.size() * 8)) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const std::vector<std::string> curl = {"curl", "-sS", "-f", "--aws-sigv4", "aws:amz:" + env.at("REGION") + ":s3",
                                           "--user", env.at("ACCESS_KEY") + ":" + env.at("SECRET_KEY")};
    const auto curlWith = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = curl;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    std::vector<Row> rows;

    // Upload: the adapter in 16 parts sent 8 at once, curl in one PUT without a payload hash. The store
    // keeps everything in memory and frees a deleted object's data a few seconds later, so each round
    // deletes its objects and waits. Then the same while a program still writes the file in pieces of
    // 1 MiB: each part goes as soon as it is written; the time runs until the store holds the object.
    const auto curlUpload = [&](int) {
        run(curlWith({"-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", source.string(), "-o", "/dev/null",
                      endpoint + "/" + bucket + "/up-curl"}));
    };
    const struct {
        const char* key;
        std::function<void(const QMPath&)> upload;
        Row row;
    } uploads[] = {
        {"up-adapter", [&](const QMPath& p) { adapter.upload(p, source, std::nullopt); },
         {"upload 256 MiB", "16 parts, 8 at once", "one PUT", 0, 0}},
        {"up-streamed", [&](const QMPath& p) { bench::uploadWhileWriting(adapter, p, source, work / "growing.bin"); },
         {"  written while sent", "parts as they fill", "one PUT of the finished file", 0, 0}},
    };
    for (const auto& u : uploads) {
        const auto [a, c] = measure(
            reps, [&](int) { u.upload(QMPath({u.key})); }, curlUpload,
            [&] {
                settle(adapter, u.key);
                settle(adapter, "up-curl");
                std::this_thread::sleep_for(std::chrono::seconds(6));
            });
        Row row = u.row;
        row.adapter = a;
        row.curl = c;
        rows.push_back(row);
    }

    // Download of the same object by both.
    {
        const QMPath object({"download.bin"});
        adapter.upload(object, source, std::nullopt);
        const fs::path out = work / "curl-download.bin";
        const auto [a, c] = measure(
            reps,
            [&](int) {
                auto fetched = adapter.fetch(object, std::nullopt);
                if (static_cast<std::int64_t>(fs::file_size(fetched.temporaryURL)) != fileSize) {
                    throw std::runtime_error("a download is incomplete");
                }
                fs::remove(fetched.temporaryURL);
            },
            [&](int) {
                run(curlWith({"-H", "x-amz-content-sha256: " + emptyHash, "-o", out.string(),
                              endpoint + "/" + bucket + "/download.bin"}));
                if (static_cast<std::int64_t>(fs::file_size(out)) != fileSize) {
                    throw std::runtime_error("a download is incomplete");
                }
                fs::remove(out);
            });
        rows.push_back({"download 256 MiB", "one GET", "one GET", a, c});
        adapter.deleteItem(object, std::nullopt);
    }

    // Listing 10,000 objects: 10 pages of 1000 each way, over one connection each.
    {
        std::vector<std::string> keys;
        for (int i = 0; i < objectCount; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "list/k%05d", i);
            keys.push_back(name);
        }
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 16; ++t) {
            writers.emplace_back([&] {
                for (std::size_t i; (i = next++) < keys.size();)
                    admin.putObject(bucket, keys[i], s3::Body{}, std::nullopt);
            });
        }
        for (auto& w : writers) w.join();

        // radosgw's continuation token is the last key of the page, so curl's pages are known ahead.
        std::vector<std::string> args = curlWith({"-H", "x-amz-content-sha256: " + emptyHash});
        for (int page = 0; page < objectCount / 1000; ++page) {
            s3::QueryItems query = {{"delimiter", "/"}, {"list-type", "2"}, {"max-keys", "1000"}, {"prefix", "list/"}};
            if (page > 0) query.emplace_back("continuation-token", keys[static_cast<std::size_t>(page * 1000 - 1)]);
            args.insert(args.end(), {"-o", "/dev/null", endpoint + "/" + bucket + "?" + s3::encodedQuery(query)});
        }
        const auto [a, c] = measure(
            reps,
            [&](int) {
                std::size_t listed = 0;
                std::optional<QMCursor> cursor;
                do {
                    auto page = adapter.enumerate(QMPath({"list"}), cursor);
                    listed += page.items.size();
                    cursor = page.nextCursor;
                } while (cursor);
                if (listed != static_cast<std::size_t>(objectCount))
                    throw std::runtime_error("the listing is incomplete");
            },
            [&](int) { run(args); });
        rows.push_back({"list 10,000 objects", "10 pages, parsed", "10 pages, not parsed", a, c});
    }

    std::printf("S3 adapter vs curl --aws-sigv4 on radosgw (loopback), median of %d runs after a warm-up\n\n", reps);
    std::printf("| operation | adapter | curl | adapter s | curl s | adapter/curl |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
        std::printf("| %s | %s | %s | %.3f | %.3f | %.2f |\n", r.operation.c_str(), r.adapterHow.c_str(),
                    r.curlHow.c_str(), r.adapter, r.curl, r.adapter / r.curl);
    }
    return 0;
}
