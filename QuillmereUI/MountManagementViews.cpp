/*
 * Fills three of the four MountViewHosts slots, so the mount views can open these views without
 * including them. Run it before those views are built; the mountWizard slot is not set here.
 */
#include "QuillmereUI/MountManagementViews.hpp"

#include "QuillmereUI/ActivityFeedView.hpp"
#include "QuillmereUI/BandwidthGraphView.hpp"
#include "QuillmereUI/MountSettingsView.hpp"
#include "QuillmereUI/MountViewHosts.hpp"

namespace qm::ui {

void installMountManagementViews() {
    MountViewHosts::settingsSheet = [](const Mount& mount, QWidget* parent) { return new MountSettingsView(mount, parent); };
    MountViewHosts::activityFeed = [](const std::string& uuid, QWidget* parent) { return new ActivityFeedView(uuid, parent); };
    MountViewHosts::bandwidthGraph = [](const std::string& uuid, QWidget* parent) {
        return new BandwidthGraphView(uuid, parent);
    };
}

}  // namespace qm::ui
