/*
 * A title, a body text and two buttons that mirror a coordinator's current step; the view keeps no
 * step of its own. Continue asks the coordinator to advance, its currentStepChanged signal comes
 * back, and showStep rewrites both labels from the step it then reads. Skip, and Continue on the
 * tryIt step, store the completion flag on a worker instead. The coordinator is held by reference,
 * so it has to outlive the view.
 */
#include "QuillmereUI/OnboardingFlowView.hpp"

#include "QuillmereUI/OnboardingCoordinator.hpp"
#include "QuillmereUI/QMDesign.hpp"
#include "QuillmereUI/UIThread.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::ui {

OnboardingFlowView::OnboardingFlowView(OnboardingCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), title_(new QLabel(this)), body_(new QLabel(this)) {
    setObjectName(QStringLiteral("OnboardingFlowView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(48, 48, 48, 32);
    title_->setFont(QMDesign::Typography::largeTitle());
    title_->setTextFormat(Qt::PlainText);
    body_->setFont(QMDesign::Typography::body());
    body_->setTextFormat(Qt::PlainText);
    body_->setWordWrap(true);
    body_->setContentsMargins(0, static_cast<int>(QMDesign::Spacing::sm), 0, 0);
    // This stretch and the one after the body share the spare height, which keeps the text block
    // centred above the buttons.
    layout->addStretch();
    layout->addWidget(title_, 0, Qt::AlignHCenter);
    body_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(body_);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    auto* skip = new QPushButton(tr("Skip"), this);
    auto* next = new QPushButton(tr("Continue"), this);
    next->setDefault(true);
    buttons->addWidget(skip);
    buttons->addStretch();
    buttons->addWidget(next);
    layout->addLayout(buttons);

    // Both buttons get a copy of this lambda. The worker captures the coordinator's address and
    // not the view, so it touches no widget; the coordinator must still exist when the worker
    // runs.
    auto finish = [this] {
        auto* c = &coordinator_;
        runInBackground(this, [c] { c->setComplete(true); }, [] {});
    };
    connect(skip, &QPushButton::clicked, this, finish);
    connect(next, &QPushButton::clicked, this, [this, finish] {
        if (coordinator_.currentStep() == OnboardingCoordinator::OnboardingStep::tryIt) {
            finish();
        } else {
            coordinator_.advance();
        }
    });
    connect(&coordinator_, &OnboardingCoordinator::currentStepChanged, this, [this] { showStep(); });
    // The signal reports changes only, so the step that is already current has to be shown once by
    // hand, or the labels would stay blank until the first advance.
    showStep();
}

void OnboardingFlowView::showStep() {
    using Step = OnboardingCoordinator::OnboardingStep;
    // There is no default branch: a step added to the enum without a case here would leave the
    // previous step's texts on screen.
    switch (coordinator_.currentStep()) {
        case Step::welcome:
            title_->setText(tr("Welcome to Quillmere"));
            body_->setText(tr("Mount SMB, WebDAV, SFTP and S3 storage as folders in your file manager."));
            break;
        case Step::permissions:
            title_->setText(tr("Permissions"));
            body_->setText(tr("Quillmere serves each mount as a folder under ~/Quillmere."));
            break;
        case Step::tailscale:
            title_->setText(tr("Tailscale"));
            body_->setText(tr("Mounts can reach hosts of your tailnet."));
            break;
        case Step::mountWizard:
            title_->setText(tr("Add a Mount"));
            body_->setText(tr("Add your first mount from the mounts window."));
            break;
        case Step::tryIt:
            title_->setText(tr("You're All Set"));
            body_->setText(tr("Open your mounts in the file manager."));
            break;
    }
}

}  // namespace qm::ui
