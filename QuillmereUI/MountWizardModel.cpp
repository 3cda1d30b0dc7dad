/*
 * Holds the wizard's state, starting at the requested step limited to 0 to 3: 7 becomes 3.
 */
#include "QuillmereUI/MountWizardModel.hpp"

#include "QuillmereUI/OnboardingCoordinator.hpp"

namespace qm::ui {

MountWizardModel::MountWizardModel(OnboardingCoordinator& coordinator, int initialStep, QObject* parent)
    : QObject(parent), coordinator_(coordinator) {
    s_.wizardStep = std::clamp(initialStep, 0, 3);
}

MountWizardModel::~MountWizardModel() = default;

}  // namespace qm::ui
