#include "QuillmereUI/kit/LoginItemRule.hpp"

#include "Platform/ErrorText.hpp"
#include "Platform/LoginItem.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereUI/kit/AppPreferences.hpp"

#include <algorithm>
#include <optional>

namespace qm::ui {

namespace {

struct Override {
    const UUID& mount;
    bool enabled;
};

void applyRule(bool launchAtLogin, const std::optional<Override>& pending) {
    try {
        bool wanted = launchAtLogin || (pending && pending->enabled);
        if (!wanted) {
            auto& store = MountStore::shared();
            store.open();  // opened on demand; nothing happens when it already is
            auto mounts = store.all();
            wanted = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
                return m.isEnabled && !(pending && m.uuid == pending->mount);
            });
        }
        // Written afresh while wanted, so the entry follows the program when it moves.
        if (wanted) platform::LoginItem::registerItem();
        else if (platform::LoginItem::isRegistered()) platform::LoginItem::unregisterItem();
    } catch (...) {
        QMLog::app().error("login item not updated: " + platform::errorDescription(std::current_exception()));
    }
}

bool launchAtLoginPreference() {
    try {
        return AppPreferences().boolValue(AppPreferences::kLaunchAtLogin);
    } catch (...) {
        return false;  // an unreadable preference counts as off; the mounts still decide
    }
}

}  // namespace

void syncLoginItem(bool launchAtLogin) { applyRule(launchAtLogin, std::nullopt); }

void syncLoginItem(const UUID& mount, bool enabled) {
    applyRule(launchAtLoginPreference(), Override{mount, enabled});
}

void syncLoginItem() { syncLoginItem(launchAtLoginPreference()); }

}  // namespace qm::ui
