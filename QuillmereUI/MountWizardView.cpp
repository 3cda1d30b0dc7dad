/*
 * Creates the wizard's model and puts a four-step indicator on top that reflects it.
 */
#include "QuillmereUI/MountWizardView.hpp"

#include "QuillmereUI/StepIndicator.hpp"

#include <QVBoxLayout>

namespace qm::ui {

struct MountWizardView::Pages {};

MountWizardView::MountWizardView(OnboardingCoordinator& coordinator, int initialStep, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), model_(new MountWizardModel(coordinator, initialStep, this)) {
    auto* layout = new QVBoxLayout(this);
    // The model counts steps from 0 and the indicator is given a number from 1, so step 0 passes
    // 1. Reading the model's state uses the limited step, not the raw argument.
    indicator_ = new StepIndicator({tr("Protocol"), tr("Details"), tr("Test"), tr("Options")},
                                   model_->state().wizardStep + 1, this);
    layout->addWidget(indicator_);
}

MountWizardView::~MountWizardView() = default;

QWidget* MountWizardView::importSheet() const { return nullptr; }

}  // namespace qm::ui
