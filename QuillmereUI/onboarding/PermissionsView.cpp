/*
 * Builds the page's permission rows, then fills in two of them from checks that run in the
 * background. `showEvent` starts `checkPermissions` once, the results come back through
 * `setStatus`, and `landed` counts them down to `checksFinished`. The third row, local network,
 * keeps the status it was built with. A row throws away its status area and builds a new one
 * whenever its status changes, so pointers into that area do not survive a change. The row's
 * callback decides whether buttons appear and how a pending status reads.
 */
#include "QuillmereUI/onboarding/PermissionsView.hpp"

#include "Platform/Biometrics.hpp"
#include "Platform/FileProvider/FileProviderManager.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/onboarding/OnboardingKit.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::ui {

namespace {
constexpr int kStatusSymbolSize = 22;
}

// `showStatus` runs last because it writes to `description_` and appends to `layout_` after the
// tile and the texts, which keeps the status at the end of the row.
PermissionRow::PermissionRow(const std::string& icon, const QColor& iconColor, const QString& title,
                             const QString& description, PermissionStatus status, std::function<void()> onGrant,
                             QWidget* parent)
    : QFrame(parent), onGrant_(std::move(onGrant)), status_(status), layout_(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("permissionRow"));
    // The selector names this object because a QLabel is a QFrame too: a plain `QFrame` rule would
    // also paint the background and rounded corners on the labels inside the row.
    setStyleSheet(QStringLiteral("QFrame#permissionRow { background: %1; border-radius: 10px; }")
                      .arg(QMDesign::backgroundCard().name(QColor::HexArgb)));
    layout_->setContentsMargins(16, 16, 16, 16);
    layout_->setSpacing(16);

    auto* tile = roundedCard(withOpacity(iconColor, 0.15), QMDesign::Radius::sm, this);
    tile->setFixedSize(36, 36);
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(symbolImage(icon, iconColor, 20, tile));
    layout_->addWidget(tile);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = plainLabel(title, QMDesign::Typography::headline(), this);
    titleLabel->setObjectName(QStringLiteral("title"));
    texts->addWidget(titleLabel);
    description_ = plainLabel(description, QMDesign::Typography::caption(), this, QMDesign::textSecondary());
    // The unchanged text is kept apart from the label, so `showStatus` can add its extra sentence
    // or take it away again without the additions piling up.
    descriptionText_ = description;
    texts->addWidget(description_);
    layout_->addLayout(texts, 1);
    showStatus();
}

// An equal status leaves the existing widgets alone, so a button obtained from `grantButton` stays
// valid; a different one destroys it.
void PermissionRow::setStatus(PermissionStatus status) {
    if (status == status_) return;
    status_ = status;
    showStatus();
}

// Looked up afresh on every call rather than stored, since the button belongs to a status view
// that gets replaced.
QPushButton* PermissionRow::grantButton() const {
    return statusView_ ? statusView_->findChild<QPushButton*>() : nullptr;
}

// Checking has a progress bar instead of a label, and pending without a callback has an empty
// view; both give an empty string.
QString PermissionRow::statusSymbol() const {
    auto* symbol = statusView_ ? statusView_->findChild<QLabel*>() : nullptr;
    return symbol ? symbol->property("symbol").toString() : QString();
}

QString PermissionRow::descriptionText() const { return description_->text(); }

void PermissionRow::showStatus() {
    // Deleting the widget also removes it from `layout_` and destroys its children. On the first
    // call the pointer is null, which `delete` accepts.
    delete statusView_;
    statusView_ = new QWidget(this);
    statusView_->setObjectName(QStringLiteral("status"));
    auto* box = new QHBoxLayout(statusView_);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(8);
    // Does nothing for a row without a callback, so the denied case can call it unconditionally
    // and then shows the symbol alone.
    auto addButton = [&](const QString& text) {
        if (!onGrant_) return;
        auto* button = new QPushButton(text, statusView_);
        button->setFont(QMDesign::Typography::caption());
        connect(button, &QPushButton::clicked, this, [this] { onGrant_(); });
        box->addWidget(button);
    };
    switch (status_) {
        case PermissionStatus::granted:
            box->addWidget(symbolImage("checkmark.circle.fill", QMDesign::green(), kStatusSymbolSize, statusView_));
            // Index 0 is the symbol just added to the new, empty box. The name has to be set here,
            // as the symbol is the status's only sign and carries no text for a screen reader.
            box->itemAt(0)->widget()->setAccessibleName(tr("Granted"));
            break;
        case PermissionStatus::denied:
            box->addWidget(symbolImage("xmark.circle.fill", QMDesign::red(), kStatusSymbolSize, statusView_));
            box->itemAt(0)->widget()->setAccessibleName(tr("Denied"));
            addButton(tr("Open Settings"));
            break;
        case PermissionStatus::pending:
            // Without a button there is nothing to wait for: this system grants it without asking.
            if (!onGrant_) break;
            box->addWidget(symbolImage("clock", QMDesign::textSecondary(), kStatusSymbolSize, statusView_));
            box->itemAt(0)->widget()->setAccessibleName(tr("Pending"));
            addButton(tr("Grant Access"));
            break;
        case PermissionStatus::checking: {
            auto* busy = new QProgressBar(statusView_);
            // A range of 0 to 0 makes the bar run without showing a percentage, as a check reports
            // no progress.
            busy->setRange(0, 0);
            busy->setTextVisible(false);
            busy->setFixedSize(48, 6);
            busy->setAccessibleName(tr("Checking"));
            box->addWidget(busy);
            break;
        }
    }
    // For instance, the local network row reads "Discover servers on your network. Linux grants
    // this without asking."; a granted or denied row shows its plain description.
    description_->setText(status_ == PermissionStatus::pending && !onGrant_
                              ? tr("%1. Linux grants this without asking.").arg(descriptionText_)
                              : descriptionText_);
    layout_->addWidget(statusView_);
    // A child added to a parent that is already on screen does not appear by itself, and status
    // changes arrive after the page is shown.
    statusView_->show();
}

PermissionChecks PermissionChecks::system() {
    // The two functions fill the struct in field order, file provider first. Both have the same
    // type, so swapping them would compile and feed each row the other's answer.
    return {[] {
                try {
                    return !fp::FileProviderManager::domains().empty();
                } catch (...) {
                    return false;
                }
            },
            [] {
                // An exception counts as no usable reader, which turns the fingerprint row to
                // denied rather than leaving it checking.
                try {
                    return platform::makeFprintdContext()->canEvaluatePolicy();
                } catch (...) {
                    return false;
                }
            }};
}

PermissionsView::PermissionsView(OnboardingCoordinator& coordinator, QWidget* parent, PermissionChecks checks)
    : QWidget(parent), coordinator_(coordinator), checks_(std::move(checks)) {
    setObjectName(QStringLiteral("PermissionsView"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    content->setMaximumWidth(620);
    outer->addWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(24);

    layout->addLayout(pageHeading(tr("Permissions"), QMDesign::Typography::title2(),
                                  tr("Quillmere needs a few permissions to work."), QMDesign::Typography::body(), this,
                                  symbolImage("checkmark.shield.fill", QMDesign::green(), 56, this)));

    // Linux has no settings page that grants a program access to files or to the local network, so
    // these rows offer no button.
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    fileProvider_ = new PermissionRow("externaldrive.fill", QColor(0, 122, 255), tr("File Provider Access"),
                                      tr("Required for mounting files"), PermissionStatus::checking, {}, this);
    touchID_ = new PermissionRow("faceid", QMDesign::purple(), tr("Fingerprint"),
                                 tr("Unlock credentials without password"), PermissionStatus::checking, {}, this);
    localNet_ = new PermissionRow("network", QColor(255, 149, 0), tr("Local Network Access"),
                                  tr("Discover servers on your network"), PermissionStatus::pending, {}, this);
    for (auto* row : {fileProvider_, touchID_, localNet_}) rows->addWidget(row);
    // The rows were created with the page as parent; joining the layout of `content` makes Qt move
    // them to that widget.
    layout->addLayout(rows);
    layout->addStretch();

    auto* next = prominentButton(tr("Continue"), this);
    next->setObjectName(QStringLiteral("continue"));
    layout->addWidget(next, 0, Qt::AlignHCenter);
    connect(next, &QPushButton::clicked, this, [this] { coordinator_.advance(); });
}

// Show events repeat whenever the page reappears, and `started_` keeps the checks to a single run.
// Starting here instead of in the constructor lets the creator connect to `checksFinished` first.
void PermissionsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    checkPermissions();
}

void PermissionsView::checkPermissions() {
    // Each check reports on its own, so a slow fingerprint service does not hold up the other row; a
    // result for a page that has gone is dropped.
    pendingChecks_ = 2;
    // A failed check means something different in each row: no fingerprint reader becomes denied,
    // while no registered domain becomes pending. The lambda captures nothing, so the callbacks
    // can hold copies after this method returns.
    auto toStatus = [](bool yes, PermissionStatus no) { return yes ? PermissionStatus::granted : no; };
    runInBackground(this, checks_.biometricsAvailable, [this, toStatus](bool available) {
        touchID_->setStatus(toStatus(available, PermissionStatus::denied));
        landed();
    });
    runInBackground(this, checks_.fileProviderGranted, [this, toStatus](bool granted) {
        fileProvider_->setStatus(toStatus(granted, PermissionStatus::pending));
        landed();
    });
}

// Called after the row has its new status, so a listener of `checksFinished` reads final values
// from both rows. The count goes from 2 to 1 to 0, whichever check ends first.
void PermissionsView::landed() {
    if (--pendingChecks_ == 0) emit checksFinished();
}

}  // namespace qm::ui
