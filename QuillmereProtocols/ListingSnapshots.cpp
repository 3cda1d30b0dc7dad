#include "QuillmereProtocols/ListingSnapshots.hpp"

#include <algorithm>

namespace qm {

ListingSnapshots::Snapshot ListingSnapshots::take(const QMPath& path, std::vector<QMItemMetadata> items,
                                                  std::chrono::steady_clock::time_point now) {
    const auto& dir = path.components;
    bool direct = std::all_of(items.begin(), items.end(), [&](const QMItemMetadata& i) {
        const auto& c = i.path.components;
        return c.empty() ||
               (c.size() == dir.size() + 1 && c.back() == i.name && std::equal(dir.begin(), dir.end(), c.begin()));
    });
    for (auto& i : items) {
        if (direct)
            i.path.components = {};
        else if (i.path.isRoot())
            i.path = path.appending(i.name);
    }
    return Snapshot{std::move(items), direct, now};
}

QMEnumeration ListingSnapshots::cut(const QMPath& path, const Snapshot& snapshot,
                                    const std::optional<QMCursor>& cursor) {
    auto e = QMEnumeration::page(snapshot.items, cursor, QMEnumeration::defaultPageSize);
    if (snapshot.pathsLeftOut) {
        for (auto& i : e.items) i.path = path.appending(i.name);
    }
    return e;
}

QMEnumeration ListingSnapshots::page(const QMPath& path, const std::optional<QMCursor>& cursor,
                                     const std::function<std::vector<QMItemMetadata>()>& listAll) {
    const auto key = path.description();
    const auto now = std::chrono::steady_clock::now();
    if (cursor && cursor->offset() > 0) {
        std::lock_guard lock(mutex_);
        auto it = snapshots_.find(key);
        if (it != snapshots_.end() && now - it->second.takenAt < ttl_) {
            auto e = cut(path, it->second, cursor);
            if (!e.hasMore) snapshots_.erase(it);
            return e;
        }
    }
    auto snapshot = take(path, listAll(), now);
    auto e = cut(path, snapshot, cursor);
    std::lock_guard lock(mutex_);
    if (e.hasMore) {
        if (snapshots_.size() >= capacity_ && !snapshots_.count(key)) {
            auto oldest = snapshots_.begin();
            for (auto i = snapshots_.begin(); i != snapshots_.end(); ++i)
                if (i->second.takenAt < oldest->second.takenAt) oldest = i;
            snapshots_.erase(oldest);
        }
        snapshots_[key] = std::move(snapshot);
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
