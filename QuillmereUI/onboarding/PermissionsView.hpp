#pragma once
// The onboarding's permissions page: whether a mount has been set up as a folder, whether a
// fingerprint can unlock credentials, and local network access; "Continue" never waits for the checks.

#include <QColor>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <string>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace qm::ui {

class OnboardingCoordinator;

enum class PermissionStatus { granted, denied, pending, checking };

// One permission: its symbol tile, title, description and status; a row with `onGrant` offers a button
// ("Open Settings" when denied, "Grant Access" when pending) that runs it.
class PermissionRow : public QFrame {
    Q_OBJECT
public:
    PermissionRow(const std::string& icon, const QColor& iconColor, const QString& title, const QString& description,
                  PermissionStatus status, std::function<void()> onGrant, QWidget* parent = nullptr);

    PermissionStatus status() const { return status_; }
    void setStatus(PermissionStatus status);
    // The status's button, or nothing when the status shows none.
    QPushButton* grantButton() const;
    // The status symbol's name ("checkmark.circle.fill", "xmark.circle.fill", "clock"), empty while checking.
    QString statusSymbol() const;
    // The subtitle as shown.
    QString descriptionText() const;

private:
    void showStatus();

    std::function<void()> onGrant_;
    PermissionStatus status_;
    QWidget* statusView_ = nullptr;
    QHBoxLayout* layout_;
    QLabel* description_ = nullptr;
    QString descriptionText_;
};

// How the page learns the two states it checks. Both calls block and run off the GUI thread.
struct PermissionChecks {
    std::function<bool()> fileProviderGranted;  // at least one registered domain; a failure is false
    std::function<bool()> biometricsAvailable;  // a reader with an enrolled finger
    // The registered domains of the File Provider layer and fprintd.
    static PermissionChecks system();
};

class PermissionsView : public QWidget {
    Q_OBJECT
public:
    explicit PermissionsView(OnboardingCoordinator& coordinator, QWidget* parent = nullptr,
                             PermissionChecks checks = PermissionChecks::system());

    PermissionStatus fileProviderStatus() const { return fileProvider_->status(); }
    PermissionStatus touchIDStatus() const { return touchID_->status(); }
    PermissionStatus localNetStatus() const { return localNet_->status(); }
    PermissionRow* fileProviderRow() const { return fileProvider_; }
    PermissionRow* touchIDRow() const { return touchID_; }
    PermissionRow* localNetRow() const { return localNet_; }

signals:
    // Both checks have reported (never when the page went first).
    void checksFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void checkPermissions();
    void landed();

    OnboardingCoordinator& coordinator_;
    PermissionChecks checks_;
    PermissionRow* fileProvider_;
    PermissionRow* touchID_;
    PermissionRow* localNet_;
    bool started_ = false;
    int pendingChecks_ = 0;
};

}  // namespace qm::ui
