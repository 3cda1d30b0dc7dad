#pragma once
// A mount's transfer rates as data: the last 120 seconds of upload and download, one value per
// second, and the peak they are drawn against.

#include "QuillmereCore/SyncQueue.hpp"

#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <array>
#include <string>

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
    static QList<QPointF> line(const Series& samples, double peak, QSizeF size);

private:
    std::string mountUUID_;
    Series upload_;
    Series download_;
    double peak_ = kFloor;
};

}  // namespace qm::ui
