#pragma once
// The application's item in the panel's status area, behind a small interface so the manager can be
// driven without a tray host.

#include <QIcon>
#include <QObject>
#include <QRect>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace qm::ui {

class StatusItem : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~StatusItem() override = default;

    virtual void setIcon(const QIcon& icon, const QString& accessibleName) = 0;
    // The menu the host shows on a secondary click (it stays attached).
    virtual void setMenu(QMenu* menu) = 0;
    virtual QMenu* menu() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Where the item is on screen; empty when the host does not say.
    virtual QRect geometry() const = 0;

signals:
    // A primary click on the item.
    void clicked();
};

// The real item: a QSystemTrayIcon (StatusNotifierItem or XEmbed, whichever the host speaks).
class SystemStatusItem : public StatusItem {
    Q_OBJECT
public:
    explicit SystemStatusItem(QObject* parent = nullptr);
    ~SystemStatusItem() override;
    static bool hostAvailable();

    void setIcon(const QIcon& icon, const QString& accessibleName) override;
    void setMenu(QMenu* menu) override;
    QMenu* menu() const override { return menu_; }
    void show() override;
    void hide() override;
    QRect geometry() const override;

private:
    QSystemTrayIcon* tray_;
    QMenu* menu_ = nullptr;
};

}  // namespace qm::ui
