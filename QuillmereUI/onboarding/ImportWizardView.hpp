#pragma once
// The import sheet's content: the connections found in other mount applications, ticked for import and
// stored as new mounts. It has no control that closes it; the sheet around it does that.

#include <QAbstractButton>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace qm {
struct QMImportCandidate;
}

namespace qm::ui {

class ImportWizardModel;
class MountWizardView;
class OnboardingCoordinator;

// One candidate: its check box, name, protocol, host and port; a press ticks or unticks it.
class ImportCandidateRow : public QAbstractButton {
    Q_OBJECT
public:
    ImportCandidateRow(const QMImportCandidate& candidate, QWidget* parent = nullptr);
    void setTicked(bool ticked);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* box_;
};

class ImportWizardView : public QWidget {
    Q_OBJECT
public:
    // `model` drives the view (a model of its own when null; a given model must outlive the view).
    explicit ImportWizardView(QWidget* parent = nullptr, ImportWizardModel* model = nullptr);

    ImportWizardModel& model() { return *model_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildRows();
    void refresh();

    ImportWizardModel* model_;
    QStackedWidget* listOrEmpty_;
    QWidget* rowsHolder_;
    QVBoxLayout* rows_;
    std::vector<ImportCandidateRow*> rowWidgets_;
    QWidget* result_;
    QLabel* resultSymbol_;
    QLabel* resultText_;
    QPushButton* selectAll_;
    QPushButton* import_;
    QWidget* busy_;
    QLabel* busyText_;
};

// The mount wizard whose "Import from App" card opens this import view in its sheet, as both of its
// hosts (the first-run flow and the mounts window's add sheet) show it.
MountWizardView* mountWizardWithImport(OnboardingCoordinator& coordinator, QWidget* parent);

}  // namespace qm::ui
