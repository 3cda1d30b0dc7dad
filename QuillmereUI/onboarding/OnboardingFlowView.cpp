/*
 * Hosts one onboarding page at a time in a stage below the header and slides to the next when the
 * coordinator's step changes. Pages and the Back button act on the coordinator only; its signal
 * leads to showStep(), which builds the new page and animates both. The stage has no layout,
 * because the animation moves the pages by position, so this class sizes them itself.
 * finishSlide() is the single end of a slide, whether it ran out or was cut short by a newer step.
 */
#include "QuillmereUI/onboarding/OnboardingFlowView.hpp"

#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/onboarding/ImportWizardView.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "QuillmereUI/onboarding/OnboardingKit.hpp"
#include "QuillmereUI/onboarding/PermissionsView.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/wizard/StepIndicator.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/onboarding/TailscaleDetectView.hpp"
#include "QuillmereUI/onboarding/TryItView.hpp"
#include "QuillmereUI/onboarding/WelcomeView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::ui {

OnboardingFlowView::OnboardingFlowView(OnboardingCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), header_(new QWidget(this)), stage_(new QWidget(this)) {
    setObjectName(QStringLiteral("OnboardingFlowView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header_->setObjectName(QStringLiteral("onboardingHeader"));
    auto* header = new QHBoxLayout(header_);
    header->setContentsMargins(32, 16, 32, 8);
    back_ = new QPushButton(symbolIcon("chevron.left", QMDesign::textSecondary()), tr("Back"), header_);
    back_->setObjectName(QStringLiteral("back"));
    back_->setFlat(true);
    back_->setFont(QMDesign::Typography::body());
    // The width is fixed so that the spacing added on the other side of the indicator can match it
    // exactly.
    back_->setFixedWidth(back_->sizeHint().width());
    setTextColour(back_, QMDesign::textSecondary());
    header->addWidget(back_);
    header->addStretch();
    indicator_ = new StepIndicator(stepLabels(), indicatorPosition(coordinator_.currentStep()), header_);
    indicator_->setMaximumWidth(320);
    indicator_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    header->addWidget(indicator_, 1);
    header->addStretch();
    // Balances the Back button so the indicator stays centred.
    header->addSpacing(back_->width());
    layout->addWidget(header_);

    stage_->setObjectName(QStringLiteral("onboardingStage"));
    // The filter tells the flow when the stage changes size, so that the page can follow.
    stage_->installEventFilter(this);
    layout->addWidget(stage_, 1);

    connect(back_, &QPushButton::clicked, this, [this] {
        const Step before = coordinator_.currentStep();
        // The mark has to be set before goBack(), since showStep() reads it when the step changes.
        isGoingBack_ = true;
        coordinator_.goBack();
        // If the step didn't move, no slide will clear the mark, and the next forward step would
        // come in from the wrong side.
        if (coordinator_.currentStep() == before) isGoingBack_ = false;
    });
    connect(&coordinator_, &OnboardingCoordinator::currentStepChanged, this, [this] { showStep(); });

    header_->setVisible(coordinator_.currentStep() != Step::welcome);
    // The first page is put in place without a slide. It needs no show() of its own, as it appears
    // together with its parent.
    page_ = makePage(coordinator_.currentStep());
    page_->setGeometry(stage_->rect());
    focusMainControl(page_);
}

const QStringList& OnboardingFlowView::stepLabels() {
    // Built on the first call and kept, so tr() uses the translation installed at that moment.
    static const QStringList labels{tr("Permissions"), tr("Tailscale"), tr("Add Mount"), tr("Try It")};
    return labels;
}

// Relies on the enum's values following the page order from welcome at 0, so that tailscale (2)
// falls on the second label.
int OnboardingFlowView::indicatorPosition(Step step) { return static_cast<int>(step); }

// isHidden() looks at the header's own flag, so the answer is right even before the window is
// shown, when isVisible() would be false.
bool OnboardingFlowView::headerShown() const { return !header_->isHidden(); }

bool OnboardingFlowView::isSliding() const { return slide_ != nullptr; }

QWidget* OnboardingFlowView::makePage(Step step) {
    QWidget* page = nullptr;
    switch (step) {
        case Step::welcome: page = new WelcomeView(coordinator_, stage_); break;
        case Step::permissions: page = new PermissionsView(coordinator_, stage_); break;
        case Step::tailscale: page = new TailscaleDetectView(coordinator_, stage_); break;
        case Step::mountWizard: page = mountWizardWithImport(coordinator_, stage_); break;
        case Step::tryIt: page = new TryItView(coordinator_, stage_); break;
    }
    // Without a layout the stage doesn't learn its page's minimum, so it is copied here. The
    // larger value counts in each direction: a hint of 400x500 and a set minimum of 480x360 give
    // 480x500.
    stage_->setMinimumSize(page->minimumSizeHint().expandedTo(page->minimumSize()));
    return page;
}

void OnboardingFlowView::showStep() {
    // A slide still running ends first, so quick steps follow one another.
    finishSlide();
    // The direction is read before Back's mark is cleared: only the change Back caused slides backwards.
    const Slide direction = isGoingBack_ ? Slide::fromLeading : Slide::fromTrailing;
    isGoingBack_ = false;
    lastSlide_ = direction;

    const Step step = coordinator_.currentStep();
    header_->setVisible(step != Step::welcome);
    indicator_->setCurrent(indicatorPosition(step));

    leaving_ = page_;
    page_ = makePage(step);
    const int width = stage_->width();
    // The sign is the side the new page starts from, mirrored for right-to-left layouts. With a
    // width of 800, left to right, a forward step moves the new page from 800 to 0 and the old one
    // from 0 to -800; Back swaps the sides.
    const int sign = (direction == Slide::fromTrailing ? 1 : -1) * (isRightToLeft() ? -1 : 1);
    page_->setGeometry(stage_->rect().translated(sign * width, 0));
    // A child added to a parent that is already visible stays hidden until it is shown.
    page_->show();
    focusMainControl(page_);
    emit pageChanged(page_);

    slide_ = new QParallelAnimationGroup(this);
    auto move = [this](QWidget* w, QPoint to) {
        auto* a = new QPropertyAnimation(w, "pos", slide_);
        a->setDuration(kSlideMilliseconds);
        a->setEasingCurve(QEasingCurve::InOutQuad);
        a->setStartValue(w->pos());
        a->setEndValue(to);
        slide_->addAnimation(a);
    };
    move(page_, QPoint(0, 0));
    move(leaving_, QPoint(-sign * width, 0));
    connect(slide_, &QAbstractAnimation::finished, this, &OnboardingFlowView::finishSlide);
    slide_->start();
}

void OnboardingFlowView::finishSlide() {
    if (!slide_) return;
    auto* group = slide_;
    // Cleared before stop(), so that a nested call returns at the check above and the slide is
    // ended once.
    slide_ = nullptr;
    group->stop();
    group->deleteLater();
    // Later, not now: the leaving page may be the one whose button caused this step change.
    leaving_->hide();
    leaving_->deleteLater();
    leaving_ = nullptr;
    // Puts a page stopped halfway into its final place and catches up with resizes that were
    // passed over during the slide.
    page_->setGeometry(stage_->rect());
}

bool OnboardingFlowView::eventFilter(QObject* watched, QEvent* event) {
    // The page may not exist yet while the flow is being built, and a running slide owns the
    // positions, so both cases are left alone.
    if (watched == stage_ && event->type() == QEvent::Resize && page_ && !slide_) page_->setGeometry(stage_->rect());
    return QWidget::eventFilter(watched, event);
}

}  // namespace qm::ui
