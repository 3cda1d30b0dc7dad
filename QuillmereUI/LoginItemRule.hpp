#pragma once

namespace qm::ui {

// The one rule for the autostart entry: it exists while "Launch at login" is on or a stored mount is
// enabled. Reads the mount store and writes the entry, so it blocks: call from a worker. Failures
// are logged and otherwise ignored.
void syncLoginItem(bool launchAtLogin);
// The same with the stored "Launch at login" preference (start-up, and after a mount is enabled,
// disabled, added or removed).
void syncLoginItem();

}  // namespace qm::ui
