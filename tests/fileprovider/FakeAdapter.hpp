#pragma once
// Test doubles for the logic above the adapters: an in-memory remote file system that behaves like
// the contract says; the fault-injecting wrapper is support/FaultyAdapter.hpp.

#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "support/FaultyAdapter.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qm::test {

class FakeAdapter : public QMProtocolAdapter {
public:
    struct Node {
        bool isDirectory = false;
        std::string contents;
        std::string etag;
        Date modified;
    };

    FakeAdapter();

    // Direct access to the remote side, bypassing the contract (the "server's own folder").
    void putFile(const std::string& path, const std::string& contents);
    void putDirectory(const std::string& path);
    bool exists(const std::string& path);
    std::string contents(const std::string& path);
    std::optional<std::string> etag(const std::string& path);
    // Changes yielded by the next watch() streams, which then end (with `error` when given).
    void queueChange(QMChange change);
    void failChangeStream(std::exception_ptr error);
    // How often each operation was called ("stat", "enumerate", "upload", ...).
    int calls(const std::string& op);
    int totalRemoteCalls();

    std::int64_t pageSize = QMEnumeration::defaultPageSize;
    // With it, an upload or deletion naming an expected version fails with a conflict when the
    // remote entity tag differs.
    bool checksVersions = true;

    QMCapabilities capabilities() const override { return {}; }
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
    AsyncStream<QMChange> watch() const override;

private:
    void requireConnected();
    void count(const std::string& op);
    QMItemMetadata metadata(const std::string& key);
    std::string newEtag();

    mutable std::mutex mutex_;
    bool connected_ = false;
    std::map<std::string, Node> nodes_;  // keyed by path text; "/" is the root
    std::map<std::string, int> calls_;
    std::vector<QMChange> changes_;
    std::exception_ptr streamError_;
    int etagCounter_ = 0;
};

}  // namespace qm::test
