#pragma once
// Helpers of the SMB tests: the test server's settings, a private client configuration for
// libsmbclient (set up before the first session of the process), and files in the server's own
// folder.

#include "QuillmereProtocols/SMB/SMBAdapter.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

struct SMBServer {
    std::string host;
    std::int64_t port = 0;
    std::string share;
    std::string user;
    std::string password;
    std::filesystem::path shareDir;  // the share's folder on the server's disk
    std::vector<std::string> extraShares;

    // From $QM_TEST_STATE/smb.env.
    static const SMBServer& get();
    SMBAdapterConfig config() const;
    SMBAdapterConfig config(const std::string& otherShare) const;
};

// Writes a file (making its folders) in the server's folder, owned by the share's user so the
// server may change it.
void writeServerFile(const std::filesystem::path& file, const std::string& contents);
// Makes a fresh folder in the server's folder, owned by the share's user (an old one is removed).
void makeServerFolder(const std::filesystem::path& folder);

// A clock that moves only when told to.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    void advance(std::chrono::steady_clock::duration d) {
        ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    std::function<std::chrono::steady_clock::time_point()> function() {
        return [this] { return now(); };
    }

private:
    std::atomic<std::int64_t> ns_{
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()};
};

}  // namespace qm::test
