#pragma once

namespace qm::ui {

// Plugs the settings sheet, the activity feed and the bandwidth graph into the mount views' hosts
// (MountViewHosts). Called once at start-up.
void installMountManagementViews();

}  // namespace qm::ui
