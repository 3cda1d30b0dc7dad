#pragma once
// A mount's live transfer graph: the last 120 seconds of upload and download, one value per second
// (the largest single transfer of that second), drawn against a peak that decays each second.

#include "Platform/AsyncStream.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/settings/BandwidthGraphModel.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QTimer;

namespace qm::ui {

class BandwidthGraphView : public QWidget {
    Q_OBJECT
public:
    explicit BandwidthGraphView(std::string mountUUID, QWidget* parent = nullptr,
                                std::function<AsyncStream<SyncQueue::SyncEvent>()> subscribe = {});

    const BandwidthGraphModel& model() const { return model_; }
    // The one-second tick, running while the view is shown (tests drive `tick` themselves).
    QTimer* ticker() const { return ticker_; }
    void tick();
    bool isSubscribed() const { return subscription_ != nullptr; }
    QLabel* downLegend() const { return down_; }
    QLabel* upLegend() const { return up_; }
    QLabel* peakLegend() const { return peak_; }

signals:
    // Events were taken in and the view shows them.
    void eventsTaken();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    BandwidthGraphModel model_;
    std::function<AsyncStream<SyncQueue::SyncEvent>()> subscribe_;
    QPointer<QObject> subscription_;
    bool refreshPending_ = false;
    QTimer* ticker_;
    QWidget* area_;
    QLabel* down_;
    QLabel* up_;
    QLabel* peak_;
};

}  // namespace qm::ui
