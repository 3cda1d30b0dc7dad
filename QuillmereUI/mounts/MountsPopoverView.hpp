#pragma once
// The panel popover's content: the mounts as compact rows, the five newest audit events, and "Open",
// "Pause All" and "Quit". Built anew with the current mounts each time the popover opens; loads the
// events when first shown.

#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/Mount.hpp"

#include <QWidget>

#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace qm::ui {

class MountsPopoverView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShownEvents = 5;

    explicit MountsPopoverView(std::vector<Mount> mounts, QWidget* parent = nullptr);

    // "Open" (show, raise and activate the main window) and "Quit"; set by the popover's owner.
    std::function<void()> openApp;
    std::function<void()> quitApp;

    const std::vector<AuditLog::AuditEvent>& recentEvents() const { return recentEvents_; }
    bool isPausing() const { return isPausing_; }
    // Pauses every listed mount in the sync engine, one after the other.
    void pauseAll();

signals:
    void eventsLoaded();
    void pauseAllFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The constructor's steps, top to bottom.
    QHBoxLayout* buildHeader();
    QWidget* buildMountList();
    QWidget* buildActivity();
    QHBoxLayout* buildFooter();
    void loadRecentEvents();
    void showEvents();
    void refreshTimes();
    void setPausing(bool pausing);

    std::vector<Mount> mounts_;
    std::vector<AuditLog::AuditEvent> recentEvents_;
    bool isPausing_ = false;
    bool started_ = false;
    QWidget* activity_;
    QVBoxLayout* activityRows_;
    QStackedWidget* pauseSlot_;
    QPushButton* pauseButton_;
    QTimer* clock_;
};

}  // namespace qm::ui
