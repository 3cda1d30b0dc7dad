/*
 * Holds the mounts of the last applied load with an id-based selection, which stays valid when a
 * reload replaces the records.
 */
#include "QuillmereUI/mounts/MountsListModel.hpp"

#include <algorithm>

namespace qm::ui {

std::vector<std::string> MountsListModel::uuids() const {
    std::vector<std::string> out;
    out.reserve(mounts_.size());
    for (const auto& m : mounts_) out.push_back(m.uuid.uuidString());
    return out;
}

void MountsListModel::setMounts(std::vector<Mount> mounts, const std::function<bool(const std::string&)>& isPaused) {
    mounts_ = std::move(mounts);
    const auto ids = uuids();
    // `all_of` is true for an empty range, hence the separate check.
    allPaused_ = !mounts_.empty() && std::all_of(ids.begin(), ids.end(), isPaused);
}

// The pointer leads into `mounts_`, so the next setMounts() invalidates it.
const Mount* MountsListModel::selectedMount() const {
    if (!selectedMountID_) return nullptr;
    auto it = std::find_if(mounts_.begin(), mounts_.end(), [&](const Mount& m) { return m.uuid == *selectedMountID_; });
    return it == mounts_.end() ? nullptr : &*it;
}

}  // namespace qm::ui
