#pragma once
// Lists the peers of the user's Tailscale network and lets the user pick one; picking writes the
// peer's Tailscale address through the host's binding. Each row probes in the background, once it comes
// on screen, whether the peer accepts a TCP connection on the given port (✓ / ✗); a relayed peer gets a
// "DERP" badge.
// The list is read once each time the picker is shown.

#include "QuillmereCore/TailscaleDaemon.hpp"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QStackedWidget;
class QVBoxLayout;

namespace qm::ui {

class TailscalePeerPickerView : public QWidget {
    Q_OBJECT
public:
    enum class Phase { detecting, notRunning, loaded, error };
    // How many probes run at once, on threads of their own.
    static constexpr int kConcurrentProbes = 3;

    // `selectedIP` reads the host's text; `onSelect` writes it. `daemon` is the Tailscale client
    // (the shared one when null); it must outlive the probes it answers.
    TailscalePeerPickerView(int protocolPort, std::function<QString()> selectedIP,
                            std::function<void(const QString&)> onSelect, TailscaleDaemon* daemon = nullptr,
                            QWidget* parent = nullptr);

    Phase phase() const { return phase_; }
    const std::vector<TailscalePeer>& peers() const { return peers_; }
    QString errorMessage() const { return errorMessage_; }
    int protocolPort() const { return protocolPort_; }
    // Redraws the selection marks from the host's text (after the host changed it).
    void refreshSelection();

signals:
    void phaseChanged(qm::ui::TailscalePeerPickerView::Phase phase);
    // One row's probe ended.
    void probed(const QString& tailscaleIP, bool reachable);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadPeers();
    void setPhase(Phase phase);
    void buildList();
    // Starts the probe of every row on screen that has not probed yet.
    void probeVisibleRows();

    int protocolPort_;
    std::function<QString()> selectedIP_;
    std::function<void(const QString&)> onSelect_;
    TailscaleDaemon* daemon_;
    Phase phase_ = Phase::detecting;
    std::vector<TailscalePeer> peers_;
    QString errorMessage_;
    unsigned generation_ = 0;
    QStackedWidget* stack_;
    QWidget* list_ = nullptr;
    // Rows that have not come on screen yet, with the start of their probe.
    std::vector<std::pair<QPointer<QWidget>, std::function<void()>>> unprobed_;
};

}  // namespace qm::ui
