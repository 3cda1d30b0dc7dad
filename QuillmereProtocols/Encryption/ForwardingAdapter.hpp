#pragma once
// The common shape of the content wrappers: every operation goes to the wrapped adapter with the same
// arguments and its result or error comes back unchanged, except that server-side versions are never
// exposed (a wrapped adapter's versions hold stored bytes, not the files the user sees).

#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <memory>

namespace qm {

class ForwardingAdapter : public QMProtocolAdapter {
public:
    // Throws std::invalid_argument when `wrapping` is null.
    explicit ForwardingAdapter(std::shared_ptr<QMProtocolAdapter> wrapping);

    const std::shared_ptr<QMProtocolAdapter>& wrapped() const { return wrapped_; }

    QMCapabilities capabilities() const override { return wrapped_->capabilities(); }
    void connect() override { wrapped_->connect(); }
    void disconnect() noexcept override { wrapped_->disconnect(); }
    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override {
        return wrapped_->enumerate(path, cursor);
    }
    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override {
        return wrapped_->fetch(path, range);
    }
    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override {
        return wrapped_->upload(path, contents, modifyVersion);
    }
    void deleteItem(const QMPath& path, const std::optional<QMVersion>& modifyVersion) override {
        wrapped_->deleteItem(path, modifyVersion);
    }
    void move(const QMPath& from, const QMPath& to) override { wrapped_->move(from, to); }
    void mkdir(const QMPath& path) override { wrapped_->mkdir(path); }
    QMItemMetadata stat(const QMPath& path) override { return wrapped_->stat(path); }
    // The stored item carries the time of the file the user sees.
    std::optional<QMItemMetadata> setModificationTime(const QMPath& path, Date time) override {
        return wrapped_->setModificationTime(path, time);
    }
    AsyncStream<QMChange> watch() const override { return wrapped_->watch(); }

    // The contract's defaults, whatever the wrapped adapter supports.
    bool supportsVersioning() const final { return false; }
    std::vector<QMFileVersion> listVersions(const QMPath& path) final { return QMProtocolAdapter::listVersions(path); }
    Bytes downloadVersion(const QMPath& path, const std::string& versionID) final {
        return QMProtocolAdapter::downloadVersion(path, versionID);
    }
    QMFetchResult fetchVersion(const QMPath& path, const std::string& versionID) final {
        return QMProtocolAdapter::fetchVersion(path, versionID);
    }
    bool keepsReplacedVersions() final { return false; }

private:
    std::shared_ptr<QMProtocolAdapter> wrapped_;
};

}  // namespace qm
