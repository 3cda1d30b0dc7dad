#pragma once
// Shared ground of the onboarding tests: the mount views' private home and stores, a coordinator over a
// defaults suite of its own, and a catcher of the addresses the pages hand to the desktop.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"

#include <QObject>
#include <QUrl>

#include <memory>

namespace qm::platform {
class Defaults;
}

namespace qm::ui::test {

// Receives what QDesktopServices::openUrl is asked to open for the given schemes while it lives.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(QStringList schemes);
    ~UrlCatcher() override;
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url);

private:
    QStringList schemes_;
};

// A coordinator over a fresh defaults suite of its own (nothing stored yet).
struct OwnCoordinator {
    OwnCoordinator();
    std::shared_ptr<platform::Defaults> suite;
    std::unique_ptr<OnboardingCoordinator> coordinator;
    OnboardingCoordinator& operator*() { return *coordinator; }
    OnboardingCoordinator* operator->() { return coordinator.get(); }
};

// Clicks the named button of the widget (the test fails when there is none).
void click(QWidget* widget, const char* name);

}  // namespace qm::ui::test
