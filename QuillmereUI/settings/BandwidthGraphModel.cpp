/*
 * Keeps a sliding window of per-second transfer sizes and turns it into labels and line points;
 * tick() opens a new second, which intake() then fills.
 */
#include "QuillmereUI/settings/BandwidthGraphModel.hpp"

#include <algorithm>

namespace qm::ui {

void BandwidthGraphModel::tick() {
    for (Series* s : {&upload_, &download_}) {
        std::rotate(s->begin(), s->begin() + 1, s->end());
        s->back() = 0;
    }
    // The floor applies after the decay: 2000 falls to 1990, while 1024 stays at 1024.
    peak_ = std::max(peak_ * 0.995, kFloor);
}

void BandwidthGraphModel::intake(const SyncQueue::SyncEvent& event) {
    if (event.mountUUID != mountUUID_) return;
    const double b = static_cast<double>(event.bytesTransferred);
    if (event.opType == "upload")
        upload_.back() = std::max(upload_.back(), b);
    else if (event.opType == "download")
        download_.back() = std::max(download_.back(), b);
    peak_ = std::max(std::max(peak_, b), kFloor);
}

QString BandwidthGraphModel::formatted(double x) {
    if (x < 1024) return QString::asprintf("%.0f B/s", x);
    if (x < 1048576) return QString::asprintf("%.1f KB/s", x / 1024);
    return QString::asprintf("%.1f MB/s", x / 1048576);
}

QList<QPointF> BandwidthGraphModel::line(const Series& samples, double peak, QSizeF size) {
    QList<QPointF> points;
    const double d = samples.size() - 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double r = peak > 1 ? samples[i] / peak : samples[i];
        // Widget y grows downward, so a sample at the peak gets y = 0 and a zero sample the bottom
        // edge.
        points << QPointF((static_cast<double>(i) * size.width()) / d, size.height() * (1 - std::min(r, 1.0)));
    }
    return points;
}

}  // namespace qm::ui
