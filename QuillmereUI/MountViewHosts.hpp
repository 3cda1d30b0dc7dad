#pragma once
// Where views built elsewhere plug into the mount views: the per-mount settings sheet, the activity
// feed, the bandwidth graph and the add-mount wizard. A view whose maker is not set is left out of
// its host (no entry that opens nothing).

#include "QuillmereCore/Mount.hpp"

#include <QDialog>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <string>

namespace qm::ui {

class OnboardingCoordinator;

struct MountViewHosts {
    // The settings sheet's content for one mount; it closes itself after a save.
    static inline std::function<QWidget*(const Mount&, QWidget* parent)> settingsSheet;
    // The activity feed and the live bandwidth graph of one mount (UUID in upper-case text).
    static inline std::function<QWidget*(const std::string& mountUUID, QWidget* parent)> activityFeed;
    static inline std::function<QWidget*(const std::string& mountUUID, QWidget* parent)> bandwidthGraph;
    // The add-mount wizard, driven by the coordinator, starting at the given step.
    static inline std::function<QWidget*(OnboardingCoordinator&, int initialStep, QWidget* parent)> mountWizard;
};

// A horizontal separator line.
QFrame* makeDivider(QWidget* parent);

// A window-modal sheet of a fixed size over `parent`, holding `content`; deleted when closed.
QDialog* makeSheet(QWidget* parent, QWidget* content, QSize size, const QString& objectName);

}  // namespace qm::ui
