#include "QuillmereProtocols/ListingSnapshots.hpp"

namespace qm {

QMEnumeration ListingSnapshots::page(const QMPath& path, const std::optional<QMCursor>& cursor,
                                     const std::function<std::vector<QMItemMetadata>()>& listAll) {
    const auto key = path.description();
    const auto now = std::chrono::steady_clock::now();
    if (cursor && cursor->offset() > 0) {
        std::lock_guard lock(mutex_);
        auto it = snapshots_.find(key);
        if (it != snapshots_.end() && now - it->second.takenAt < ttl_) {
            auto e = QMEnumeration::page(it->second.items, cursor, QMEnumeration::defaultPageSize);
            if (!e.hasMore) snapshots_.erase(it);
            return e;
        }
    }
    auto items = listAll();
    auto e = QMEnumeration::page(items, cursor, QMEnumeration::defaultPageSize);
    std::lock_guard lock(mutex_);
    if (e.hasMore) {
        if (snapshots_.size() >= capacity_ && !snapshots_.count(key)) {
            auto oldest = snapshots_.begin();
            for (auto i = snapshots_.begin(); i != snapshots_.end(); ++i)
                if (i->second.takenAt < oldest->second.takenAt) oldest = i;
            snapshots_.erase(oldest);
        }
        snapshots_[key] = Snapshot{std::move(items), now};
    } else {
        snapshots_.erase(key);
    }
    return e;
}

void ListingSnapshots::invalidate() {
    std::lock_guard lock(mutex_);
    snapshots_.clear();
}

}  // namespace qm
