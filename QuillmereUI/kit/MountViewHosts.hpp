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

// Loads that may end out of order: a load's result is applied unless a load started after it has been
// applied already (so an earlier load ending first still shows until the later one lands).
class OrderedLoads {
public:
    unsigned begin() { return ++started_; }
    // Whether the result of `ticket` may be applied now; records it as applied when so.
    bool admit(unsigned ticket) {
        if (ticket < applied_) return false;
        applied_ = ticket;
        return true;
    }

private:
    unsigned started_ = 0;
    unsigned applied_ = 0;
};

// A horizontal separator line.
QFrame* makeDivider(QWidget* parent);

// A window-modal sheet of a fixed size over `parent`, holding `content`; deleted when closed.
QDialog* makeSheet(QWidget* parent, QWidget* content, QSize size, const QString& objectName);

}  // namespace qm::ui
