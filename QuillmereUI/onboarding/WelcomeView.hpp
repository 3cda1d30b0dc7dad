#pragma once
// The onboarding's first page: what Quillmere does, "Get Started" and "Skip onboarding".

#include <QWidget>

namespace qm::ui {

class OnboardingCoordinator;

class WelcomeView : public QWidget {
    Q_OBJECT
public:
    // The standard defaults key that records a skipped onboarding (written only).
    static constexpr const char* kSkippedKey = "com.quillmere.onboarding.skipped";

    explicit WelcomeView(OnboardingCoordinator& coordinator, QWidget* parent = nullptr);

signals:
    // Both keys of "Skip onboarding" are stored.
    void skipStored();

private:
    QWidget* featureBullet(const std::string& icon, const QString& text);
    void skip();

    OnboardingCoordinator& coordinator_;
};

}  // namespace qm::ui
