#pragma once
// The main window: the onboarding flow while onboarding is not complete (and the process was not
// started with --skip-onboarding), otherwise the mounts window; the File and Help menus.

#include <QMainWindow>

#include <functional>

namespace qm::ui {
class OnboardingCoordinator;
}

namespace qm::app {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class Content { none, onboarding, mounts };

    MainWindow(const QString& buildStamp, bool skipOnboarding, ui::OnboardingCoordinator& coordinator,
               QWidget* parent = nullptr);

    Content content() const { return content_; }
    // Reads the completion flag (off the GUI thread) and shows what it calls for.
    void chooseContent();
    // Closing hides the window instead of ending the application (while the panel item is there).
    void setHideOnClose(bool hide) { hideOnClose_ = hide; }

    // Menu hooks; the application sets them.
    std::function<void()> openSettings;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;

signals:
    void contentChanged(qm::app::MainWindow::Content content);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    void showContent(Content content);

    bool skipOnboarding_;
    ui::OnboardingCoordinator& coordinator_;
    Content content_ = Content::none;
    unsigned choice_ = 0;
    bool hideOnClose_ = false;
};

}  // namespace qm::app
