#pragma once
// The first-run onboarding's step machine and the owner of its completion flag (standard defaults,
// "com.quillmere.app.onboarding.complete").

#include <QObject>

#include <memory>

namespace qm::platform {
class Defaults;
}

namespace qm::ui {

class OnboardingCoordinator : public QObject {
    Q_OBJECT
public:
    enum class OnboardingStep { welcome, permissions, tailscale, mountWizard, tryIt };
    static constexpr const char* kCompleteKey = "com.quillmere.app.onboarding.complete";

    static OnboardingCoordinator& shared();
    explicit OnboardingCoordinator(std::shared_ptr<platform::Defaults> defaults, QObject* parent = nullptr);
    ~OnboardingCoordinator() override;

    // Reads and writes the stored flag (a small defaults file; false when absent).
    bool isComplete() const;
    void setComplete(bool complete);
    // Stores false and goes back to the first step.
    void restart();

    OnboardingStep currentStep() const { return step_; }
    // Signals only a real change: setting the step it already holds notifies nobody.
    void setCurrentStep(OnboardingStep step);
    // The next step; on the last step the onboarding becomes complete and the step stays.
    void advance();
    // The previous step; nothing on the first. Never touches the flag.
    void goBack();

signals:
    void currentStepChanged(qm::ui::OnboardingCoordinator::OnboardingStep step);
    // The stored flag changed, whoever wrote it in this process; delivered on the GUI thread.
    void completionChanged();

private:
    std::shared_ptr<platform::Defaults> defaults_;
    OnboardingStep step_ = OnboardingStep::welcome;
    int observer_ = 0;
};

}  // namespace qm::ui
