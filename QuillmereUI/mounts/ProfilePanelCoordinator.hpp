#pragma once
// Requests to show the profile export or import panel, raised by the menu commands and served by the
// mounts window.

#include <QObject>

namespace qm::ui {

class ProfilePanelCoordinator : public QObject {
    Q_OBJECT
public:
    static ProfilePanelCoordinator& shared();

    bool showExportPanel() const { return showExport_; }
    bool showImportPanel() const { return showImport_; }
    void setShowExportPanel(bool show);
    void setShowImportPanel(bool show);

signals:
    void showExportPanelChanged(bool show);
    void showImportPanelChanged(bool show);

private:
    bool showExport_ = false;
    bool showImport_ = false;
};

}  // namespace qm::ui
