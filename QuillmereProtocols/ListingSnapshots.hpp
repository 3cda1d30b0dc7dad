#pragma once
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qm {

// For adapters whose server only lists whole folders: keeps the complete listing that a first page was
// cut from for a short while, so the later pages of the same listing are cut from that snapshot
// instead of listing the whole folder again for every page (and so its offsets stay consistent). A
// request without a cursor always lists afresh; any write through the adapter drops the snapshots.
class ListingSnapshots {
public:
    explicit ListingSnapshots(std::chrono::milliseconds ttl = std::chrono::seconds(30), std::size_t capacity = 8)
        : ttl_(ttl), capacity_(capacity) {}

    // `listAll` may leave an item's path empty (the root's, which no listing holds): the item is then
    // in the folder, and its pages give it the folder's path and its name.
    QMEnumeration page(const QMPath& path, const std::optional<QMCursor>& cursor,
                       const std::function<std::vector<QMItemMetadata>()>& listAll);
    void invalidate();

private:
    struct Snapshot {
        std::vector<QMItemMetadata> items;
        // Every item's path is the folder's path and its name: the paths are not kept (a large
        // folder would hold its own path once per item) and are put back on the pages cut.
        bool pathsLeftOut = false;
        std::chrono::steady_clock::time_point takenAt;
    };
    static Snapshot take(const QMPath& path, std::vector<QMItemMetadata> items,
                         std::chrono::steady_clock::time_point now);
    static QMEnumeration cut(const QMPath& path, const Snapshot& snapshot, const std::optional<QMCursor>& cursor);
    std::chrono::milliseconds ttl_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::map<std::string, Snapshot> snapshots_;
};

}  // namespace qm
