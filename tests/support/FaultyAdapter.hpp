#pragma once
// A fault-injecting wrapper around any adapter: fail the n-th call, fail an operation, drop the
// connection, or hold an operation at a gate until the test lets it go. Versions pass through.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qm::test {

class FaultyAdapter : public QMProtocolAdapter {
public:
    explicit FaultyAdapter(std::shared_ptr<QMProtocolAdapter> inner) : inner_(std::move(inner)) {}

    // The n-th remote operation from now (1 = the next one; connecting does not count) throws `error` instead of
    // reaching the server.
    void failCall(int n, std::exception_ptr error);
    // Every call of the operation throws `error` until cleared (nullptr).
    void failOperation(const std::string& op, std::exception_ptr error);
    // The connection goes away: the wrapped adapter is disconnected under the caller's feet.
    void dropConnection() { inner_->disconnect(); }
    int connects() const { return connects_; }
    int disconnects() const { return disconnects_; }
    // How often the operation ("enumerate", "listVersions", "fetchVersion", ...) was called.
    int calls(const std::string& op) const;

    // The `nth` call of the operation from now (1 = the next) waits at the gate before it runs, until
    // openGate(). waitAtGate() returns once a call waits there (false after two minutes without one).
    void holdOperation(const std::string& op, int nth = 1);
    bool waitAtGate();
    void openGate();
    // Every call of the operation from now waits at the gate until openGate(); how many wait now.
    void holdEveryCall(const std::string& op);
    int waitingAtGate() const;

    QMCapabilities capabilities() const override { return inner_->capabilities(); }
    void connect() override;
    void disconnect() noexcept override;
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override;
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override;
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override;
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override;
    void move(const QMPath& from, const QMPath& to) override;
    void mkdir(const QMPath& path) override;
    QMItemMetadata stat(const QMPath& path) override;
    AsyncStream<QMChange> watch() const override { return inner_->watch(); }
    bool supportsVersioning() const override { return inner_->supportsVersioning(); }
    std::vector<QMFileVersion> listVersions(const QMPath& path) override;
    Bytes downloadVersion(const QMPath& path, const std::string& versionID) override;
    QMFetchResult fetchVersion(const QMPath& path, const std::string& versionID) override;
    bool keepsReplacedVersions() override;

private:
    void before(const std::string& op);
    std::shared_ptr<QMProtocolAdapter> inner_;
    mutable std::mutex mutex_;
    std::condition_variable gateChanged_;
    int countdown_ = 0;
    std::exception_ptr countdownError_;
    std::map<std::string, std::exception_ptr> failing_;
    std::map<std::string, int> calls_;
    std::string gateOperation_;
    int gateCountdown_ = 0;
    bool waiting_ = false;
    bool holdEvery_ = false;
    int waitingCount_ = 0;
    bool gateOpen_ = true;
    std::atomic<int> connects_{0};
    std::atomic<int> disconnects_{0};
};

}  // namespace qm::test
