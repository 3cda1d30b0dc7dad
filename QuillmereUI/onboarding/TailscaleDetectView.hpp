#pragma once
// The onboarding's Tailscale page: looks for a local Tailscale installation and lists a few of the
// tailnet's peers, or presents Tailscale as optional with a link to its download page.

#include "QuillmereCore/TailscaleDaemon.hpp"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace qm::ui {

class OnboardingCoordinator;

class TailscaleDetectView : public QWidget {
    Q_OBJECT
public:
    // Tailscale's download page for Linux, opened in the default browser.
    static constexpr const char* kDownloadURL = "https://tailscale.com/download/linux";
    // At most this many peers are listed.
    static constexpr std::size_t kShownPeers = 5;

    // `client` is the Tailscale client to ask (the process-wide one when empty).
    explicit TailscaleDetectView(OnboardingCoordinator& coordinator, QWidget* parent = nullptr,
                                 std::shared_ptr<TailscaleDaemon> client = {});

    bool isLoading() const { return isLoading_; }
    bool isDetected() const { return isDetected_; }
    const std::vector<TailscalePeer>& peers() const { return peers_; }
    // "1 peer available", "7 peers available".
    static QString countLine(std::size_t count);

signals:
    void detectionFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void detectTailscale();
    QWidget* detectedCard();
    QWidget* notRunningCard();
    void showState();

    OnboardingCoordinator& coordinator_;
    std::shared_ptr<TailscaleDaemon> client_;
    bool isDetected_ = false;
    bool isLoading_ = true;
    bool started_ = false;
    std::vector<TailscalePeer> peers_;
    QVBoxLayout* status_;
    QWidget* statusView_ = nullptr;
};

}  // namespace qm::ui
