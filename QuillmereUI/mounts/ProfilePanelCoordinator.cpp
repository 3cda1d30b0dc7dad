/*
 * Keeps two independent show flags in one shared object and emits a flag's signal after storing a
 * new value, never for a repeat.
 */
#include "QuillmereUI/mounts/ProfilePanelCoordinator.hpp"

namespace qm::ui {

ProfilePanelCoordinator& ProfilePanelCoordinator::shared() {
    // Never deleted, so it outlasts static destruction at exit.
    static auto* instance = new ProfilePanelCoordinator;
    return *instance;
}

void ProfilePanelCoordinator::setShowExportPanel(bool show) {
    if (show == showExport_) return;
    showExport_ = show;
    emit showExportPanelChanged(show);
}

void ProfilePanelCoordinator::setShowImportPanel(bool show) {
    if (show == showImport_) return;
    showImport_ = show;
    emit showImportPanelChanged(show);
}

}  // namespace qm::ui
