#pragma once
// The four-step wizard that creates a mount: a protocol card, the connection details, a test against
// the real server, then the options and the save. It reports that it is finished (or cancelled) by
// advancing the onboarding coordinator; its host reacts to the step change. State and rules live in
// MountWizardModel; this is the widget over it.

#include "QuillmereUI/wizard/MountWizardModel.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace qm::ui {

class OnboardingCoordinator;
class StepIndicator;

class MountWizardView : public QWidget {
    Q_OBJECT
public:
    // `initialStep` is clamped to 0..3 (0: protocol grid, 3: options). Both hosts pass 0.
    MountWizardView(OnboardingCoordinator& coordinator, int initialStep, QWidget* parent = nullptr);
    ~MountWizardView() override;

    // Makes the content of the "Import from App" card's sheet (the host's import view). Unset: the
    // sheet says that importing is not available.
    void setImportContent(std::function<QWidget*()> make) { importContent_ = std::move(make); }

    MountWizardModel& model() { return *model_; }
    StepIndicator* indicator() const { return indicator_; }
    // The sheet of the import card while it is open.
    QWidget* importSheet() const;
    // The question Escape asks before throwing typed details away, while it is open.
    QMessageBox* discardConfirmation() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildFrame();
    QWidget* buildGrid();
    QWidget* buildDetails();
    QWidget* buildTest();
    QWidget* buildOptions();
    void showStep();
    void openImportSheet();
    void refresh();
    void escapePressed();

    OnboardingCoordinator& coordinator_;
    MountWizardModel* model_;
    StepIndicator* indicator_ = nullptr;
    QPushButton* back_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    struct Pages;
    Pages* p_ = nullptr;
    struct DetailsSteps;
    QPointer<QMessageBox> discard_;
    std::function<QWidget*()> importContent_;
};

}  // namespace qm::ui
