#pragma once
// Shared ground of the file view tests: one private home for the process (group container, keyring
// entries and TMPDIR of its own), mounts of the test servers with their secrets in the real keyring,
// S3 buckets made for a test, and adapter sources that count and hold calls.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereUI/kit/RemoteJobs.hpp"
#include "support/FaultyAdapter.hpp"
#include "support/TcpProxy.hpp"
#include "support/TestSupport.hpp"

#include <QSignalSpy>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::ui::test {

qm::test::ScopedHome& home();
// The files left in the private TMPDIR.
std::vector<std::filesystem::path> temporaryFiles();

// A mount of the SFTP test server whose root is the server's folder; the password goes to the keyring
// (a wrong one when asked).
Mount sftpMount(const std::string& password = "");
// The server's folder on this machine.
std::filesystem::path sftpRoot();

// A fresh bucket with versioning "Enabled", "Suspended" or never set (""); a mount of it, secret in
// the keyring, reached through `endpoint` when given (a proxy's).
struct Bucket {
    std::string name;
    Mount mount;
    std::shared_ptr<s3::S3Client> admin;
    void put(const std::string& key, const std::string& body) const;
    std::string get(const std::string& key, const std::string& versionID = "") const;
};
Bucket makeBucket(const std::string& versioning, const std::string& endpoint = "");
std::string s3Endpoint();

Mount webdavMount();
Mount smbMount();

// An adapter source over the factory that wraps every adapter it gives in a FaultyAdapter, kept for
// the test to arm and inspect; `prepare` arms each new one before it is handed out.
struct RecordingSource {
    std::function<void(qm::test::FaultyAdapter&, int nth)> prepare;
    std::vector<std::shared_ptr<qm::test::FaultyAdapter>> adapters;
    std::mutex mutex;
    AdapterSource source();
    std::shared_ptr<qm::test::FaultyAdapter> adapter(std::size_t i);
    std::size_t count();
    int disconnects();
};

// Waits for the signal (the bound only ends a hung test).
bool waitFor(QSignalSpy& spy, int count = 1);
// Runs the event loop until `done` holds (false after the bound).
bool waitUntil(const std::function<bool()>& done);

}  // namespace qm::ui::test
