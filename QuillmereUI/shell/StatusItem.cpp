#include "QuillmereUI/shell/StatusItem.hpp"

#include <QMenu>
#include <QSystemTrayIcon>

namespace qm::ui {

SystemStatusItem::SystemStatusItem(QObject* parent) : StatusItem(parent), tray_(new QSystemTrayIcon(this)) {
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) emit clicked();
    });
}

SystemStatusItem::~SystemStatusItem() = default;

bool SystemStatusItem::hostAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void SystemStatusItem::setIcon(const QIcon& icon, const QString& accessibleName) {
    tray_->setIcon(icon);
    tray_->setToolTip(accessibleName);
}

void SystemStatusItem::setMenu(QMenu* menu) {
    menu_ = menu;
    tray_->setContextMenu(menu);
}

void SystemStatusItem::show() { tray_->show(); }
void SystemStatusItem::hide() { tray_->hide(); }
QRect SystemStatusItem::geometry() const { return tray_->geometry(); }

}  // namespace qm::ui
