#pragma once
// The onboarding flow's container: shows the coordinator's current step and lets the user go on or
// skip. Completing or skipping stores the completion flag.

#include <QWidget>

class QLabel;

namespace qm::ui {

class OnboardingCoordinator;

class OnboardingFlowView : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingFlowView(OnboardingCoordinator& coordinator, QWidget* parent = nullptr);

private:
    void showStep();
    OnboardingCoordinator& coordinator_;
    QLabel* title_;
    QLabel* body_;
};

}  // namespace qm::ui
