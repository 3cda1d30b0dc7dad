#pragma once
// The mounts window's state without widgets: the mounts of the latest applied load, the selected
// mount, and whether every mount is paused (what Pause All / Resume All does next).

#include "QuillmereCore/Mount.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::ui {

class MountsListModel {
public:
    const std::vector<Mount>& mounts() const { return mounts_; }
    bool isEmpty() const { return mounts_.empty(); }
    // The mounts' UUIDs in upper-case text, in list order.
    std::vector<std::string> uuids() const;

    // Takes a load's mounts; they are all paused when there is at least one and `isPaused` says so of
    // each.
    void setMounts(std::vector<Mount> mounts, const std::function<bool(const std::string& uuid)>& isPaused);

    std::optional<UUID> selectedMountID() const { return selectedMountID_; }
    void select(std::optional<UUID> uuid) { selectedMountID_ = std::move(uuid); }
    // The selected mount among the loaded ones, or null (nothing selected, or it is gone).
    const Mount* selectedMount() const;

    // True: the bar's button resumes every mount; false: it pauses them.
    bool allPaused() const { return allPaused_; }
    void setAllPaused(bool paused) { allPaused_ = paused; }

private:
    std::vector<Mount> mounts_;
    std::optional<UUID> selectedMountID_;
    bool allPaused_ = false;
};

}  // namespace qm::ui
