#pragma once

namespace qm {
class UUID;
}

namespace qm::ui {

// The one rule for the autostart entry: it exists while "Launch at login" is on or a stored mount is
// enabled. Reads the mount store and writes the entry, so it blocks: call from a worker. Failures
// are logged and otherwise ignored.
void syncLoginItem(bool launchAtLogin);
// The same with the stored "Launch at login" preference (start-up, and after a mount is enabled,
// disabled, added or removed).
void syncLoginItem();
// The same while one mount's switch is not saved yet: that mount counts as `enabled`, whatever its
// stored record says.
void syncLoginItem(const UUID& mount, bool enabled);

}  // namespace qm::ui
