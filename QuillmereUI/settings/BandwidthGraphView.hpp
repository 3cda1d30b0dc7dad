#pragma once
// A mount's live transfer graph: the last 120 seconds of upload and download, one value per second
// (the largest single transfer of that second), drawn against a peak that decays each second.

#include "Platform/AsyncStream.hpp"
#include "QuillmereCore/SyncQueue.hpp"

#include <QPointer>
#include <QPolygonF>
#include <QWidget>

#include <array>
#include <functional>
#include <string>

class QLabel;
class QTimer;

namespace qm::ui {

// The two series and the peak, without widgets.
class BandwidthGraphModel {
public:
    static constexpr int kSeconds = 120;
    static constexpr double kFloor = 1024;
    using Series = std::array<double, kSeconds>;  // index 0 the oldest second

    explicit BandwidthGraphModel(std::string mountUUID) : mountUUID_(std::move(mountUUID)) {
        upload_.fill(0);
        download_.fill(0);
    }

    // One second passes: both series move left, the new second starts at zero, the peak decays.
    void tick();
    // An event of this mount (exact comparison) raises its direction's current second and the peak.
    void intake(const SyncQueue::SyncEvent& event);

    const Series& upload() const { return upload_; }
    const Series& download() const { return download_; }
    double peak() const { return peak_; }

    // "512 B/s", "4.9 KB/s", "1.0 MB/s" (units of 1024).
    static QString formatted(double bytesPerSecond);
    // The line of a series in an area of that size, scaled to the peak (values above it on the top edge).
    static QPolygonF line(const Series& samples, double peak, QSizeF size);

private:
    std::string mountUUID_;
    Series upload_;
    Series download_;
    double peak_ = kFloor;
};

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
