#pragma once
// The first-run onboarding: the page of the coordinator's current step, with a header (Back and the
// step indicator) above every page but the welcome page. Pages slide in from the trailing edge when
// the step moves on and from the leading edge after Back. The pages move the step; the flow only goes
// back.

#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"

#include <QStringList>
#include <QWidget>

class QParallelAnimationGroup;
class QPushButton;

namespace qm::ui {

class StepIndicator;

class OnboardingFlowView : public QWidget {
    Q_OBJECT
public:
    using Step = OnboardingCoordinator::OnboardingStep;
    enum class Slide { none, fromTrailing, fromLeading };
    static constexpr int kSlideMilliseconds = 250;

    explicit OnboardingFlowView(OnboardingCoordinator& coordinator, QWidget* parent = nullptr);

    // "Permissions", "Tailscale", "Add Mount", "Try It".
    static const QStringList& stepLabels();
    // The indicator's 1-based position of a step (welcome: 0).
    static int indicatorPosition(Step step);

    QWidget* currentPage() const { return page_; }
    bool headerShown() const;
    StepIndicator* indicator() const { return indicator_; }
    QPushButton* backButton() const { return back_; }
    // How the current page came in, and whether it is still moving.
    Slide lastSlide() const { return lastSlide_; }
    bool isSliding() const;
    // Ends a running slide at once (the new page in place, the old one gone).
    void finishSlide();

signals:
    // A page for a new step is on its way in.
    void pageChanged(QWidget* page);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makePage(Step step);
    void showStep();

    OnboardingCoordinator& coordinator_;
    QWidget* header_;
    QPushButton* back_;
    StepIndicator* indicator_;
    QWidget* stage_;
    QWidget* page_ = nullptr;
    QWidget* leaving_ = nullptr;
    QParallelAnimationGroup* slide_ = nullptr;
    Slide lastSlide_ = Slide::none;
    bool isGoingBack_ = false;
};

}  // namespace qm::ui
