/*
 * Assigns three factory lambdas to static members of MountViewHosts, so code that knows only the
 * hosts can create these widgets without naming their classes; until this has run, the hosts lack
 * these factories.
 */
#include "QuillmereUI/settings/MountManagementViews.hpp"

#include "QuillmereUI/settings/ActivityFeedView.hpp"
#include "QuillmereUI/settings/BandwidthGraphView.hpp"
#include "QuillmereUI/settings/MountSettingsView.hpp"
#include "QuillmereUI/kit/MountViewHosts.hpp"

namespace qm::ui {

void installMountManagementViews() {
    MountViewHosts::settingsSheet = [](const Mount& mount, QWidget* parent) { return new MountSettingsView(mount, parent); };
    MountViewHosts::activityFeed = [](const std::string& uuid, QWidget* parent) { return new ActivityFeedView(uuid, parent); };
    MountViewHosts::bandwidthGraph = [](const std::string& uuid, QWidget* parent) {
        return new BandwidthGraphView(uuid, parent);
    };
}

}  // namespace qm::ui
