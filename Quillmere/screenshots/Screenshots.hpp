#pragma once
// The screenshot program renders each of the application's windows, menus and dialogs offscreen to a
// PNG. A window joins by registering a named scene in a file of this folder:
//
//     static const qm::shots::Scene settings("settings", [](qm::shots::Context& c) { ... return widget; });
//
// The scene builds and shows what it wants captured and returns the widget to grab; the program waits
// until the widget has settled, grabs it and deletes it.

#include "QuillmereCore/Mount.hpp"

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qm::shots {

struct Context {
    // Sample mounts, stored in the mount store of the temporary home before the scene runs.
    std::vector<Mount> mounts;
    // Runs the event loop until `done` holds (or a few seconds passed).
    std::function<void(const std::function<bool()>& done)> waitUntil;
};

using Builder = std::function<QWidget*(Context&)>;

struct Scene {
    Scene(const std::string& name, Builder build);
};

std::map<std::string, Builder>& scenes();

// Walks every shown window through the accessibility interface and prints each interactive element
// without a name or a keyboard path; returns 0 when there is none.
int checkAccessibility(const std::string& scene);

}  // namespace qm::shots
