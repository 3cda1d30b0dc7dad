#include "QuillmereUI/LoginItemRule.hpp"

#include "Platform/ErrorText.hpp"
#include "Platform/LoginItem.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereUI/AppPreferences.hpp"

#include <algorithm>

namespace qm::ui {

void syncLoginItem(bool launchAtLogin) {
    try {
        bool wanted = launchAtLogin;
        if (!wanted) {
            auto& store = MountStore::shared();
            store.open();  // opened on demand; nothing happens when it already is
            auto mounts = store.all();
            wanted = std::any_of(mounts.begin(), mounts.end(), [](const Mount& m) { return m.isEnabled; });
        }
        // Written afresh while wanted, so the entry follows the program when it moves.
        if (wanted) platform::LoginItem::registerItem();
        else if (platform::LoginItem::isRegistered()) platform::LoginItem::unregisterItem();
    } catch (...) {
        QMLog::app().error("login item not updated: " + platform::errorDescription(std::current_exception()));
    }
}

void syncLoginItem() {
    bool launchAtLogin = false;
    try {
        launchAtLogin = AppPreferences().boolValue(AppPreferences::kLaunchAtLogin);
    } catch (...) {
        // An unreadable preference counts as off; the mounts still decide.
    }
    syncLoginItem(launchAtLogin);
}

}  // namespace qm::ui
