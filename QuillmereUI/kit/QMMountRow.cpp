/*
 * Draws a mount as a card or a compact line and runs its removal. The constructor copies the mount
 * and builds one of two layouts, and only the card gets a shadow, a hover animation and a context
 * menu. Disconnect and delete share one path: the row is faded, a background job works on a copy
 * of the mount, and a finish step tells the owner first and then restores the row if it still
 * exists. Hover changes feed one opacity value that the paint code reads.
 */
#include "QuillmereUI/kit/QMMountRow.hpp"

#include "QuillmereUI/kit/ElidedLabel.hpp"

#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/LoginItemRule.hpp"
#include "QuillmereUI/kit/MountLauncher.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/StatusPill.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace qm::ui {

namespace {


}  // namespace

// The text uses the opaque purple and the background the same red, green and blue at alpha 38 of
// 255, about 15 percent, so both follow one design colour.
QWidget* tailscaleBadge(QWidget* parent) {
    auto* badge = new QLabel(parent);
    badge->setTextFormat(Qt::PlainText);
    badge->setText(QStringLiteral("Tailscale"));
    QFont f = QMDesign::Typography::caption2();
    f.setWeight(QFont::DemiBold);
    badge->setFont(f);
    badge->setContentsMargins(6, 2, 6, 2);
    const QColor purple = QMDesign::purple();
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,38); border-radius: 8px; }")
                             .arg(purple.name())
                             .arg(purple.red())
                             .arg(purple.green())
                             .arg(purple.blue()));
    badge->setObjectName(QStringLiteral("tailscaleBadge"));
    return badge;
}

// The parameter is moved into mount_ first, so everything after that must read the member. Texts,
// icon and state are taken from it once here; a changed mount needs a new row.
QMMountRow::QMMountRow(Mount mount, Size size, std::function<void()> onEdit, std::function<void()> onChanged,
                       QWidget* parent)
    : QFrame(parent), mount_(std::move(mount)), size_(size), onEdit_(std::move(onEdit)),
      onChanged_(std::move(onChanged)) {
    setMinimumHeight(static_cast<int>(QMDesign::sidebarRowHeight));
    setAccessibleName(accessibleText(mount_));
    if (size_ == Size::full) {
        buildFull();
    } else {
        buildCompact();
    }
}

// Nothing is put between host or port and the path, so a separator has to be part of the stored
// path: host "nas", port 445 and path "/team" give "nas:445/team", and without a port "nas/team".
QString QMMountRow::hostLabel(const Mount& mount) {
    QString label = QString::fromStdString(mount.host);
    if (mount.port) label += QStringLiteral(":") + QString::number(*mount.port);
    return label + QString::fromStdString(mount.sharePath);
}

QString QMMountRow::accessibleText(const Mount& mount) {
    return QString::fromStdString(mount.displayName) + QStringLiteral(", ") + hostLabel(mount) + QStringLiteral(", ") +
           (mount.isEnabled ? tr("Active") : tr("Offline"));
}

QWidget* QMMountRow::protocolIcon() {
    auto* icon = new QLabel(this);
    const auto symbol = QMProtocolIcon::symbol(mount_.protocolType);
    icon->setPixmap(symbolIcon(symbol, QMDesign::accent()).pixmap(20, 20));
    // The column is 4 pixels wider than the 20 pixel icon and the same for every protocol, so
    // names line up from row to row.
    icon->setFixedWidth(24);
    icon->setAccessibleName(QString::fromStdString(mount_.protocolType).toUpper());
    icon->setObjectName(QStringLiteral("protocolIcon"));
    return icon;
}

void QMMountRow::buildFull() {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(8);
    row->addWidget(protocolIcon(), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ElidedLabel(QString::fromStdString(mount_.displayName), QMDesign::Typography::headline(), this);
    name->setObjectName(QStringLiteral("name"));
    auto* host = new ElidedLabel(hostLabel(mount_), QMDesign::Typography::caption(), this);
    host->setObjectName(QStringLiteral("hostLabel"));
    host->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(name);
    texts->addWidget(host);
    // The stretch of 1 gives spare width to the texts, which keeps the status marks at the right
    // edge.
    row->addLayout(texts, 1);

    auto* marks = new QVBoxLayout;
    marks->setSpacing(4);
    marks->addWidget(new StatusPill(mount_.isEnabled, this), 0, Qt::AlignRight);
    if (mount_.useTailscale) marks->addWidget(tailscaleBadge(this), 0, Qt::AlignRight);
    row->addLayout(marks);

    qmCardShadow(this);
    // Created only for full rows. In compact rows the pointer stays null, and setHovered relies on
    // its size check to keep from using it. The duration is given in seconds, so 0.25 becomes 250
    // milliseconds.
    hoverAnimation_ = new QVariantAnimation(this);
    hoverAnimation_->setDuration(static_cast<int>(QMDesign::Anim::normal * 1000));
    hoverAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(hoverAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        backgroundOpacity_ = v.toDouble();
        update();
    });
}

void QMMountRow::buildCompact() {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(protocolIcon(), 0, Qt::AlignVCenter);
    auto* name = new ElidedLabel(QString::fromStdString(mount_.displayName), QMDesign::Typography::headline(), this);
    name->setObjectName(QStringLiteral("name"));
    row->addWidget(name, 1);
    auto* dot = new QLabel(this);
    dot->setObjectName(QStringLiteral("statusDot"));
    dot->setPixmap(dotIcon(mount_.isEnabled ? QMDesign::green() : QMDesign::gray(), 8).pixmap(8, 8));
    // The label is held at 8 by 8 and scales its contents, so the dot keeps its size whatever size
    // the pixmap comes back in.
    dot->setFixedSize(8, 8);
    dot->setScaledContents(true);
    dot->setAccessibleName(mount_.isEnabled ? tr("Active") : tr("Offline"));
    row->addWidget(dot);
}

// Each call builds a new menu as a child of the row, so one that is never closed goes away with
// the row at the latest. Actions that may take long hand a copy of the mount to the task pool,
// because the row can be destroyed before the worker gets to it.
QMenu* QMMountRow::buildContextMenu() {
    if (size_ != Size::full) return nullptr;
    auto* menu = new QMenu(this);
    QPointer<QMMountRow> self(this);
    menu->addAction(tr("Open in File Manager"), this, [this] {
        auto m = mount_;
        platform::TaskPool::shared().submit([m] { MountLauncher::openInFinder(m); });
    });
    // Without an edit callback the entry is left out, so the action never calls an empty function.
    if (onEdit_) menu->addAction(tr("Edit Settings"), this, [this] { onEdit_(); });
    menu->addSeparator();
    menu->addAction(tr("Disconnect"), this, [this] { disconnectMount(); });
    menu->addSeparator();
    menu->addAction(tr("Delete"), this, [this] { requestDelete(); });
    menu->addAction(tr("Reindex"), this, [this] {
        auto m = mount_;
        platform::TaskPool::shared().submit([m] { MountRegistrar::shared().reimportForSpotlight(m); });
    });
    return menu;
}

void QMMountRow::contextMenuEvent(QContextMenuEvent* event) {
    auto* menu = buildContextMenu();
    if (!menu) return;
    // popup returns at once while the menu is still open, so the menu has to delete itself on
    // closing instead of being deleted here.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void QMMountRow::requestDelete() {
    if (size_ != Size::full) return;
    // confirm_ is a QPointer and turns null once the closed box is deleted. While a box is still
    // open, a second request brings it to the front instead of stacking another.
    if (confirm_) {
        confirm_->raise();
        return;
    }
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(tr("Delete \"%1\"?").arg(QString::fromStdString(mount_.displayName)));
    box->setInformativeText(tr("This will remove the mount configuration. The remote data is not affected."));
    auto* del = box->addButton(tr("Delete"), QMessageBox::DestructiveRole);
    // Enter and Escape both keep the mount: removing it takes a click on "Delete".
    auto* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // open() does not wait for an answer, so the deletion hangs on this signal. Comparing with the
    // Delete button means that any other way of closing the box leaves the mount alone.
    connect(box, &QMessageBox::buttonClicked, this, [this, del](QAbstractButton* b) {
        if (b == del) deletePermanently();
    });
    confirm_ = box;
    box->open();
}

void QMMountRow::disconnectMount() { runRemoval(false); }

void QMMountRow::deletePermanently() { runRemoval(true); }

// Both flows first try to unregister the mount. They differ only when that throws: a disconnect
// leaves the stored record, while a delete removes it by uuid. Errors from either step are
// swallowed, so the flow ends the same way for the owner.
void QMMountRow::runRemoval(bool fallBackToRecordDeletion) {
    setRemoving(true);
    auto m = mount_;
    // The owner hears of the end even when this row was replaced meanwhile: the list reloads after
    // the removal, so the removed mount is not left listed.
    auto finish = [self = QPointer<QMMountRow>(this), onChanged = onChanged_] {
        // The owner is called through a copy of its callback, since the row may be gone. The row
        // is checked only afterwards because the callback itself may drop it.
        if (onChanged) onChanged();
        if (!self) return;
        self->setRemoving(false);
        emit self->removalFinished();
    };
    runInBackground(
        QCoreApplication::instance(),
        [m, fallBackToRecordDeletion] {
            try {
                MountRegistrar::shared().unregister(m);
            } catch (...) {
                // The removal's own error is not shown; a delete still drops the stored record.
                if (fallBackToRecordDeletion) {
                    try {
                        MountStore::shared().deleteMount(m.uuid);
                    } catch (...) {
                    }
                }
            }
            // The autostart entry stays only while a mount is enabled (or launch at login is on).
            syncLoginItem();
        },
        finish, [finish](std::exception_ptr) { finish(); });
}

// A widget holds one graphics effect and setGraphicsEffect deletes the previous one. The shadow
// therefore cannot be kept aside during the fade and is made anew for a card, while a compact row
// goes back to no effect.
void QMMountRow::setRemoving(bool removing) {
    isRemoving_ = removing;
    if (removing) {
        auto* fade = new QGraphicsOpacityEffect(this);
        fade->setOpacity(0.5);
        setGraphicsEffect(fade);  // replaces the card shadow while the flow runs
    } else if (size_ == Size::full) {
        qmCardShadow(this);
    } else {
        setGraphicsEffect(nullptr);
    }
}

void QMMountRow::setHovered(bool hovered) {
    // Repeated events with the same state must not restart the animation.
    if (size_ != Size::full || hovered == isHovered_) return;
    isHovered_ = hovered;
    hoverAnimation_->stop();
    // Starting from the current opacity avoids a jump when the pointer leaves halfway: at 0.85 the
    // fade runs back from 0.85 to 0.7, not from 1.0.
    hoverAnimation_->setStartValue(backgroundOpacity_);
    hoverAnimation_->setEndValue(hovered ? 1.0 : 0.7);
    hoverAnimation_->start();
}

void QMMountRow::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QFrame::enterEvent(event);
}

void QMMountRow::leaveEvent(QEvent* event) {
    setHovered(false);
    QFrame::leaveEvent(event);
}

void QMMountRow::paintEvent(QPaintEvent* event) {
    if (size_ == Size::full) {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The half pixel inset keeps the antialiased edge inside the widget, and the bottom gives
        // up 2 more pixels. In a row 60 high the card spans 0.5 to 57.5.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -2.5), QMDesign::Radius::md, QMDesign::Radius::md);
        p.fillPath(path, withOpacity(QMDesign::cardBackground(), backgroundOpacity_));
    }
    QFrame::paintEvent(event);
}

}  // namespace qm::ui
