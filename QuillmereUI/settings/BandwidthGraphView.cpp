/*
 * Draws one mount's upload and download rates as a live graph with a legend of current values and
 * the peak. While the widget is visible, a one-second timer moves the model's window along and a
 * subscription feeds events into it; both paths end in refresh(), which rewrites the labels and
 * has the drawing area repaint from the same model. Hiding the widget stops both, so the series
 * stand still until it is shown again.
 */
#include "QuillmereUI/settings/BandwidthGraphView.hpp"

#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace qm::ui {

namespace {

// The drawing: grid, download line, upload line, and the scale's two ends at the right.
class GraphArea : public QWidget {
public:
    GraphArea(const BandwidthGraphModel& model, QWidget* parent) : QWidget(parent), model_(model) {
        setObjectName(QStringLiteral("graph"));
        setFixedHeight(80);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QSizeF size = this->size();
        QPainterPath clip;
        clip.addRoundedRect(QRectF(QPointF(0, 0), size), 6, 6);
        // Set before the first drawing call, so that background, grid and lines are all cut off at
        // the rounded corners.
        p.setClipPath(clip);
        p.fillRect(rect(), palette().color(QPalette::Base));
        QColor grid = QMDesign::textSecondary();
        grid.setAlphaF(0.15);
        p.setPen(QPen(grid, 0.5));
        // At the fixed height of 80 the grid lines lie at 20, 40 and 60.
        for (double f : {0.25, 0.5, 0.75})
            p.drawLine(QPointF(0, f * size.height()), QPointF(size.width(), f * size.height()));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QMDesign::green(), 1.5));
        p.drawPolyline(QPolygonF(BandwidthGraphModel::line(model_.download(), model_.peak(), size)));
        // Upload is drawn after download and so lies on top where the lines cross.
        p.setPen(QPen(QMDesign::accent(), 1.5));
        p.drawPolyline(QPolygonF(BandwidthGraphModel::line(model_.upload(), model_.peak(), size)));
        QFont axis = font();
        axis.setPixelSize(9);
        p.setFont(axis);
        p.setPen(QMDesign::textTertiary());
        const QRectF text(0, 0, size.width() - 4, size.height());
        p.drawText(text, Qt::AlignRight | Qt::AlignTop, BandwidthGraphModel::formatted(model_.peak()));
        p.drawText(text, Qt::AlignRight | Qt::AlignBottom, QStringLiteral("0"));
    }

private:
    const BandwidthGraphModel& model_;
};

// A colour swatch and its label.
QLabel* legendItem(const QColor& colour, QHBoxLayout* row, QWidget* parent) {
    auto* swatch = new QWidget(parent);
    swatch->setFixedSize(14, 3);
    // A plain QWidget paints its Window colour only when it fills its own background.
    swatch->setAutoFillBackground(true);
    QPalette p = swatch->palette();
    p.setColor(QPalette::Window, colour);
    swatch->setPalette(p);
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(QMDesign::Typography::caption2());
    label->setForegroundRole(QPalette::PlaceholderText);
    auto* item = new QHBoxLayout;
    item->setSpacing(4);
    item->addWidget(swatch, 0, Qt::AlignVCenter);
    item->addWidget(label);
    row->addLayout(item);
    return label;
}

}  // namespace

BandwidthGraphView::BandwidthGraphView(std::string mountUUID, QWidget* parent,
                                       std::function<AsyncStream<SyncQueue::SyncEvent>()> subscribe)
    : QWidget(parent), model_(std::move(mountUUID)), subscribe_(std::move(subscribe)) {
    setObjectName(QStringLiteral("BandwidthGraphView"));
    // An empty function, the header's default, selects the shared broadcaster.
    if (!subscribe_) subscribe_ = [] { return SyncEventBroadcaster::shared().subscribe(); };
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* title = new QLabel(tr("BANDWIDTH"), this);
    title->setFont(QMDesign::sectionHeaderStyle());
    title->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(title);
    area_ = new GraphArea(model_, this);
    stack->addWidget(area_);
    auto* legend = new QHBoxLayout;
    legend->setSpacing(16);
    down_ = legendItem(QMDesign::green(), legend, this);
    down_->setObjectName(QStringLiteral("downLegend"));
    up_ = legendItem(QMDesign::accent(), legend, this);
    up_->setObjectName(QStringLiteral("upLegend"));
    legend->addStretch();
    peak_ = new QLabel(this);
    peak_->setObjectName(QStringLiteral("peak"));
    peak_->setFont(QMDesign::Typography::caption2());
    peak_->setForegroundRole(QPalette::PlaceholderText);
    legend->addWidget(peak_);
    stack->addLayout(legend);
    ticker_ = new QTimer(this);
    ticker_->setInterval(std::chrono::seconds(1));
    connect(ticker_, &QTimer::timeout, this, &BandwidthGraphView::tick);
    refresh();
}

void BandwidthGraphView::tick() {
    model_.tick();
    refresh();
}

// The last element is the second in progress, so right after a tick both directions read "0 B/s"
// until an event arrives.
void BandwidthGraphView::refresh() {
    down_->setText(QStringLiteral("\u2193 ") + BandwidthGraphModel::formatted(model_.download().back()));
    up_->setText(QStringLiteral("\u2191 ") + BandwidthGraphModel::formatted(model_.upload().back()));
    peak_->setText(tr("Peak: ") + BandwidthGraphModel::formatted(model_.peak()));
    area_->update();
}

void BandwidthGraphView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ticker_->start();
    // A show event can come while a subscription is running; a second one would deliver each event
    // twice.
    if (subscription_) return;
    subscription_ = new QObject(this);
    // Each event enters the model at once, and just the drawing is put off.
    relayToGuiThread(subscription_, subscribe_(), [this](const SyncQueue::SyncEvent& e) {
        model_.intake(e);
        if (refreshPending_) return;
        // A burst is drawn once, after its last event.
        refreshPending_ = true;
        // A zero timer fires when control returns to the event loop. The flag is cleared before
        // refresh() and the signal, so an event taken in by then schedules another drawing. With
        // this as context, the call is dropped if the view is destroyed first.
        QTimer::singleShot(0, this, [this] {
            refreshPending_ = false;
            refresh();
            emit eventsTaken();
        });
    });
}

void BandwidthGraphView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ticker_->stop();
    // The QPointer becomes null with the delete, so isSubscribed() turns false and the next show
    // subscribes again.
    delete subscription_.data();  // ends the stream; the broadcaster drops it
}

}  // namespace qm::ui
