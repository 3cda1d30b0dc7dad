#pragma once
// A storage adapter over a local folder, for testing what sits above adapters. It keeps the
// contract's shape (not-connected errors, temporary files for fetches, 404s for missing items) and
// records what it was handed, so tests can look at the stored bytes and at the files given to upload.

#include "Platform/TempFile.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace qm::test {

class LocalFolderAdapter : public QMProtocolAdapter {
public:
    struct UploadRecord {
        std::filesystem::path contents;
        bool existed = false;
        unsigned mode = 0;
        std::optional<QMVersion> modifyVersion;
    };

    explicit LocalFolderAdapter(std::filesystem::path root, bool versioning = false)
        : root_(std::move(root)), versioning_(versioning) {
        std::filesystem::create_directories(root_);
    }

    static QMCapabilities testCapabilities() { return {true, false, true, false, true, 777, true, false}; }

    std::filesystem::path local(const QMPath& p) const {
        auto out = root_;
        for (const auto& c : p.components) out /= c;
        return out;
    }
    std::string storedBytes(const QMPath& p) const {
        std::ifstream in(local(p), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void storeBytes(const QMPath& p, const std::string& bytes) const {
        std::filesystem::create_directories(local(p).parent_path());
        std::ofstream(local(p), std::ios::binary | std::ios::trunc) << bytes;
    }

    std::optional<UploadRecord> lastUpload() const {
        std::lock_guard lock(mutex_);
        return lastUpload_;
    }
    std::optional<ByteRange> lastFetchRange() const {
        std::lock_guard lock(mutex_);
        return lastFetchRange_;
    }
    std::filesystem::path lastFetchFile() const {
        std::lock_guard lock(mutex_);
        return lastFetchFile_;
    }
    // The next upload fails with this error after recording its arguments.
    void failNextUpload(QMAdapterError e) {
        std::lock_guard lock(mutex_);
        uploadFailure_ = std::move(e);
    }
    int connectCount() const { return connects_; }

    QMCapabilities capabilities() const override { return testCapabilities(); }
    void connect() override {
        ++connects_;
        connected_ = true;
    }
    void disconnect() noexcept override { connected_ = false; }

    QMEnumeration enumerate(const QMPath& path, const std::optional<QMCursor>& cursor) override {
        requireConnected();
        std::vector<QMItemMetadata> items;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(local(path), ec)) {
            items.push_back(metadata(path.appending(e.path().filename().string())));
        }
        if (ec) throw QMAdapterError::serverError(404, "no such folder " + path.description());
        std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.name < b.name; });
        return QMEnumeration::page(items, cursor, QMEnumeration::defaultPageSize);
    }

    QMFetchResult fetch(const QMPath& path, const std::optional<ByteRange>& range) override {
        requireConnected();
        auto meta = metadata(path);
        std::string bytes = storedBytes(path);
        if (range) {
            auto lo = std::min<std::size_t>(static_cast<std::size_t>(range->lowerBound), bytes.size());
            auto hi = std::min<std::size_t>(static_cast<std::size_t>(range->upperBound), bytes.size());
            bytes = bytes.substr(lo, hi > lo ? hi - lo : 0);
        }
        auto tmp = platform::makeTemporaryFile();
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
        std::lock_guard lock(mutex_);
        lastFetchRange_ = range;
        lastFetchFile_ = tmp;
        return {tmp, meta.version};
    }

    QMPutResult upload(const QMPath& path, const std::filesystem::path& contents,
                       const std::optional<QMVersion>& modifyVersion) override {
        requireConnected();
        UploadRecord rec{contents, std::filesystem::exists(contents), 0, modifyVersion};
        struct stat st {};
        if (::stat(contents.c_str(), &st) == 0) rec.mode = st.st_mode & 07777;
        std::optional<QMAdapterError> failure;
        {
            std::lock_guard lock(mutex_);
            lastUpload_ = rec;
            std::swap(failure, uploadFailure_);
        }
        if (failure) throw *failure;
        if (modifyVersion && modifyVersion->etag && std::filesystem::exists(local(path))) {
            auto current = metadata(path).version;
            if (current != *modifyVersion) throw QMAdapterError::conflict(path, current);
        }
        std::filesystem::create_directories(local(path).parent_path());
        std::filesystem::copy_file(contents, local(path), std::filesystem::copy_options::overwrite_existing);
        return {metadata(path).version};
    }

    void deleteItem(const QMPath& path, const std::optional<QMVersion>&) override {
        requireConnected();
        if (!std::filesystem::exists(local(path))) throw QMAdapterError::serverError(404, "no such item");
        std::filesystem::remove_all(local(path));
    }
    void move(const QMPath& from, const QMPath& to) override {
        requireConnected();
        if (!std::filesystem::exists(local(from))) throw QMAdapterError::serverError(404, "no such item");
        std::filesystem::rename(local(from), local(to));
    }
    void mkdir(const QMPath& path) override {
        requireConnected();
        std::filesystem::create_directory(local(path));
    }
    QMItemMetadata stat(const QMPath& path) override {
        requireConnected();
        return metadata(path);
    }
    AsyncStream<QMChange> watch() const override {
        AsyncStream<QMChange> s;
        s.yield(QMChange{QMPath::fromString("/watched"), QMChange::ChangeType::created, std::nullopt, {}});
        s.finish();
        return s;
    }
    bool supportsVersioning() const override { return versioning_; }
    std::vector<QMFileVersion> listVersions(const QMPath&) override {
        return {QMFileVersion{"v1", Date{}, 1, true}};
    }
    Bytes downloadVersion(const QMPath&, const std::string&) override { return Bytes{1, 2, 3}; }

private:
    void requireConnected() const {
        if (!connected_) throw QMAdapterError::notConnected();
    }
    QMItemMetadata metadata(const QMPath& path) const {
        struct stat st {};
        if (::stat(local(path).c_str(), &st) != 0) {
            throw QMAdapterError::serverError(404, "no such item " + path.description());
        }
        QMItemMetadata m;
        m.path = path;
        m.name = path.name();
        m.isDirectory = S_ISDIR(st.st_mode);
        m.size = st.st_size;
        std::ostringstream tag;
        tag << st.st_size << "-" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "-" << st.st_ino;
        m.version.etag = tag.str();
        return m;
    }

    std::filesystem::path root_;
    bool versioning_;
    std::atomic<bool> connected_{false};
    std::atomic<int> connects_{0};
    mutable std::mutex mutex_;
    std::optional<UploadRecord> lastUpload_;
    std::optional<ByteRange> lastFetchRange_;
    std::filesystem::path lastFetchFile_;
    std::optional<QMAdapterError> uploadFailure_;
};

}  // namespace qm::test
