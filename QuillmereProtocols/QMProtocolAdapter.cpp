#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include "Platform/FileMove.hpp"
#include "Platform/TempFile.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

namespace qm {

QMPath QMPath::fromString(std::string_view text) {
    QMPath p;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) p.components.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return p;
}

std::string QMPath::description() const {
    if (components.empty()) return "/";
    std::string s;
    for (const auto& c : components) {
        s += '/';
        s += c;
    }
    return s;
}

QMPath QMPath::appending(const std::string& n) const {
    QMPath p = *this;
    p.components.push_back(n);
    return p;
}

QMPath QMPath::parent() const {
    QMPath p = *this;
    if (!p.components.empty()) p.components.pop_back();
    return p;
}

QMCursor QMCursor::fromOffset(std::int64_t offset) {
    std::uint64_t v = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
    Bytes b(8);
    for (int i = 7; i >= 0; --i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return QMCursor(std::move(b));
}

std::int64_t QMCursor::offset() const {
    if (data.size() != 8) return 0;
    std::uint64_t v = 0;
    for (auto b : data) v = (v << 8) | b;
    auto s = static_cast<std::int64_t>(v);
    return s < 1 ? 0 : s;
}

QMEnumeration QMEnumeration::page(const std::vector<QMItemMetadata>& items, const std::optional<QMCursor>& cursor,
                                  std::int64_t pageSize) {
    const auto n = static_cast<std::int64_t>(items.size());
    const std::int64_t size = pageSize < 2 ? 1 : pageSize;
    const std::int64_t offset = cursor ? cursor->offset() : 0;
    const std::int64_t start = std::min(offset, n);
    const std::int64_t limit = start > std::numeric_limits<std::int64_t>::max() - size
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : start + size;
    const std::int64_t end = std::min(limit, n);
    QMEnumeration e;
    e.items.assign(items.begin() + start, items.begin() + end);
    if (limit < n) {
        e.nextCursor = QMCursor::fromOffset(end);
        e.hasMore = true;
    }
    return e;
}

QMAdapterError::QMAdapterError(Case c, std::string description) : std::runtime_error(description), case_(c) {}

QMAdapterError QMAdapterError::notImplemented(std::string text) {
    QMAdapterError e(Case::notImplemented, "not implemented: " + text);
    e.text_ = std::move(text);
    return e;
}
QMAdapterError QMAdapterError::timeout(double seconds) {
    QMAdapterError e(Case::timeout, "timed out after " + std::to_string(seconds) + " s");
    e.seconds_ = seconds;
    return e;
}
QMAdapterError QMAdapterError::serverError(int code, std::string message) {
    QMAdapterError e(Case::serverError, "server error " + std::to_string(code) + ": " + message);
    e.code_ = code;
    e.text_ = std::move(message);
    return e;
}
QMAdapterError QMAdapterError::localIOError(std::string text) {
    QMAdapterError e(Case::localIOError, "local I/O error: " + text);
    e.text_ = std::move(text);
    return e;
}
QMAdapterError QMAdapterError::conflict(QMPath path, QMVersion currentRemoteVersion) {
    QMAdapterError e(Case::conflict, "conflict: " + path.description() + " changed on the server");
    e.path_ = std::move(path);
    e.version_ = std::move(currentRemoteVersion);
    return e;
}
QMAdapterError QMAdapterError::unsupportedProtocol(std::string text) {
    QMAdapterError e(Case::unsupportedProtocol, "unsupported protocol: " + text);
    e.text_ = std::move(text);
    return e;
}
QMAdapterError QMAdapterError::invalidConfiguration(std::string text) {
    QMAdapterError e(Case::invalidConfiguration, "invalid configuration: " + text);
    e.text_ = std::move(text);
    return e;
}
QMAdapterError QMAdapterError::notConnected() { return QMAdapterError(Case::notConnected, "not connected"); }

bool operator==(const QMAdapterError& a, const QMAdapterError& b) {
    if (a.case_ != b.case_) return false;
    switch (a.case_) {
        case QMAdapterError::Case::timeout: return a.seconds_ == b.seconds_;
        case QMAdapterError::Case::serverError: return a.code_ == b.code_ && a.text_ == b.text_;
        case QMAdapterError::Case::conflict: return a.path_ == b.path_ && a.version_ == b.version_;
        case QMAdapterError::Case::notConnected: return true;
        default: return a.text_ == b.text_;
    }
}

QMPutResult QMProtocolAdapter::uploadStream(const QMPath& path, platform::GrowingFile& contents,
                                            const std::optional<QMVersion>& modifyVersion) {
    contents.waitForEnd();
    return upload(path, contents.path(), modifyVersion);
}

QMVersion QMProtocolAdapter::fetchStream(const QMPath& path, platform::GrowingFile& into) {
    try {
        QMFetchResult fetched = fetch(path, std::nullopt);
        platform::TemporaryFileGuard file(fetched.temporaryURL);
        try {
            platform::moveFileReplacing(file.path(), into.path());
        } catch (const std::filesystem::filesystem_error& e) {
            throw QMAdapterError::localIOError("Could not keep the download in " + into.path().string() + ": " +
                                               e.what());
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(into.path(), ec);
        if (ec) throw QMAdapterError::localIOError("Could not read " + into.path().string() + ": " + ec.message());
        into.finish(static_cast<std::int64_t>(size));
        return fetched.version;
    } catch (...) {
        into.abandon(std::current_exception());
        throw;
    }
}

QMFetchResult QMProtocolAdapter::fetchVersion(const QMPath& path, const std::string& versionID) {
    const Bytes bytes = downloadVersion(path, versionID);
    platform::TemporaryFileGuard file(platform::makeTemporaryFile());
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw QMAdapterError::localIOError("Could not write the downloaded version: " + file.path().string());
    return QMFetchResult{file.release(), QMVersion{}};
}

}  // namespace qm
