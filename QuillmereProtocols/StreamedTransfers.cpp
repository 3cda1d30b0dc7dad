/*
 * Ties a GrowingFile to both directions of a transfer: a request body pulls bytes from it through
 * a reader that keeps its own position, and a download pushes pieces into it, ending in finish()
 * or, on any exception, abandon().
 */
#include "QuillmereProtocols/StreamedTransfers.hpp"

#include <memory>
#include <system_error>

namespace qm {

std::function<std::size_t(char*, std::size_t)> readingInOrder(platform::GrowingFile& file) {
    // Shared because copying a std::function copies its captures: all copies advance one offset.
    auto offset = std::make_shared<std::int64_t>(0);
    return [&file, offset](char* buffer, std::size_t capacity) {
        const std::size_t n = file.read(*offset, buffer, capacity);
        *offset += static_cast<std::int64_t>(n);
        return n;
    };
}

QMVersion downloadInto(platform::GrowingFile& into, const std::function<QMVersion(const PieceReader&)>& download) {
    const auto append = [&into](const char* bytes, std::size_t count) {
        try {
            into.append(bytes, count);
        } catch (const std::system_error& e) {
            // Translated only around the append, so a system_error from `download` itself passes
            // unchanged.
            throw QMAdapterError::localIOError("Could not write the download: " + std::string(e.what()));
        }
    };
    try {
        const QMVersion version = download([&](std::string_view piece) {
            append(piece.data(), piece.size());
            return true;
        });
        append("", 0);  // creates the file when nothing arrived
        into.finish();
        return version;
    } catch (...) {
        into.abandon(std::current_exception());
        throw;
    }
}

}  // namespace qm
