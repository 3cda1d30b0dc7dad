/*
 * Keeps the current onboarding step in memory and the completion flag in the defaults store, so a
 * new coordinator begins at welcome whatever is stored. Step moves all pass through
 * setCurrentStep, which emits the step signal. setComplete emits nothing itself: completionChanged
 * comes from the defaults observer registered in the constructor.
 */
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"

#include "Platform/Defaults.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

namespace qm::ui {

OnboardingCoordinator& OnboardingCoordinator::shared() {
    // Never deleted, so the destructor does not run for this instance at exit.
    static auto* instance = new OnboardingCoordinator(platform::Defaults::standard());
    return *instance;
}

OnboardingCoordinator::OnboardingCoordinator(std::shared_ptr<platform::Defaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    // The callback captures this, so the id is kept for the destructor to unregister it.
    observer_ = platform::Defaults::addObserver(defaults_->name(), [this](const std::string& key) {
        if (key == kCompleteKey) onGuiThread(this, [this] { emit completionChanged(); });
    });
}

OnboardingCoordinator::~OnboardingCoordinator() { platform::Defaults::removeObserver(observer_); }

bool OnboardingCoordinator::isComplete() const {
    // A settings file that cannot be read counts as a first start; it never ends the program.
    try {
        return defaults_->boolValue(kCompleteKey).value_or(false);
    } catch (const std::exception& e) {
        QMLog::app().error(std::string("Could not read the onboarding flag: ") + e.what());
        return false;
    }
}

void OnboardingCoordinator::setComplete(bool complete) {
    try {
        defaults_->setBool(kCompleteKey, complete);
    } catch (const std::exception& e) {
        QMLog::app().error(std::string("Could not store the onboarding flag: ") + e.what());
    }
}

void OnboardingCoordinator::restart() {
    // A failed write is only logged, so the step still goes back.
    setComplete(false);
    setCurrentStep(OnboardingStep::welcome);
}

void OnboardingCoordinator::setCurrentStep(OnboardingStep step) {
    if (step == step_) return;
    step_ = step;
    emit currentStepChanged(step_);
}

void OnboardingCoordinator::advance() {
    if (step_ == OnboardingStep::tryIt) {
        setComplete(true);
        return;
    }
    // tryIt has returned above, so adding one stays inside the enum: mountWizard (3) becomes tryIt
    // (4).
    setCurrentStep(static_cast<OnboardingStep>(static_cast<int>(step_) + 1));
}

void OnboardingCoordinator::goBack() {
    if (step_ != OnboardingStep::welcome) setCurrentStep(static_cast<OnboardingStep>(static_cast<int>(step_) - 1));
}

}  // namespace qm::ui
