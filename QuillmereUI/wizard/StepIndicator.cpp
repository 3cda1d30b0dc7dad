/*
 * Paints a row of dots joined by thin lines above a row of text labels, and fades the colours when
 * the current step changes. The labels are child widgets, while paintEvent draws the dots and
 * lines in the margin above them. setCurrent remembers the old step in from_ and restarts the
 * animation, whose progress_ blends the old and new colours at each repaint. Steps count from 1
 * but list indices from 0, hence the + 1 where one becomes the other.
 */
#include "QuillmereUI/wizard/StepIndicator.hpp"

#include "QuillmereUI/kit/QMDesign.hpp"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace qm::ui {

namespace {
constexpr int kDot = 10;
constexpr int kGap = 6;

// Blends alpha too: from 0.3 to 1.0, t = 0.5 gives 0.65.
QColor mix(const QColor& a, const QColor& b, double t) {
    auto lerp = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(
        static_cast<float>(lerp(a.redF(), b.redF())), static_cast<float>(lerp(a.greenF(), b.greenF())),
        static_cast<float>(lerp(a.blueF(), b.blueF())), static_cast<float>(lerp(a.alphaF(), b.alphaF())));
}
}  // namespace

QColor StepIndicator::dotColour(int n, int current) {
    return n <= current ? QMDesign::accent() : withOpacity(QMDesign::textSecondary(), 0.3);
}

QColor StepIndicator::lineColour(int n, int current) {
    return n < current ? withOpacity(QMDesign::accent(), 0.4) : withOpacity(QMDesign::textSecondary(), 0.2);
}

QColor StepIndicator::labelColour(int n, int current) {
    return n == current ? QMDesign::accent() : QMDesign::textSecondary();
}

StepIndicator::StepIndicator(QStringList labels, int current, QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)), current_(current), from_(current),
      animation_(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    // The top margin keeps the labels clear of the painted dots.
    column->setContentsMargins(0, kDot + kGap, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    for (qsizetype i = 0; i < labels_.size(); ++i) {
        auto* label = new QLabel(labels_[i], this);
        label->setTextFormat(Qt::PlainText);
        label->setFont(QMDesign::Typography::caption());
        labelWidgets_.push_back(label);
        row->addWidget(label);
        // No stretch follows the last label, so the outer labels sit at the row's ends like the
        // outer dots.
        if (i + 1 < labels_.size()) row->addStretch(1);
    }
    column->addLayout(row);
    // A spring-like ease (fast start, gentle settle) of the dots and lines; the labels change at once.
    animation_->setDuration(350);
    animation_->setEasingCurve(QEasingCurve::OutBack);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // OutBack overshoots 1.0 before settling; unclamped, mix would extrapolate beyond the
        // target colour.
        progress_ = std::clamp(v.toDouble(), 0.0, 1.0);
        update();
    });
    recolourLabels();
}

void StepIndicator::setCurrent(int current) {
    if (current == current_) return;
    from_ = current_;
    current_ = current;
    recolourLabels();
    progress_ = 0.0;
    // start() does nothing on a running animation, so a quick second change needs the stop to
    // begin again from zero.
    animation_->stop();
    animation_->start();
    update();
}

QColor StepIndicator::shownDotColour(int index) const {
    return mix(dotColour(index + 1, from_), dotColour(index + 1, current_), progress_);
}

QColor StepIndicator::shownLineColour(int index) const {
    return mix(lineColour(index + 1, from_), lineColour(index + 1, current_), progress_);
}

void StepIndicator::recolourLabels() {
    for (std::size_t i = 0; i < labelWidgets_.size(); ++i) {
        QPalette p = labelWidgets_[i]->palette();
        p.setColor(QPalette::WindowText, labelColour(static_cast<int>(i) + 1, current_));
        labelWidgets_[i]->setPalette(p);
    }
}

QSize StepIndicator::sizeHint() const {
    const int labelHeight = QFontMetrics(QMDesign::Typography::caption()).height();
    return {320, kDot + kGap + labelHeight};
}

// At this width the dots touch and the lines shrink to nothing.
QSize StepIndicator::minimumSizeHint() const { return {kDot * static_cast<int>(labels_.size()), sizeHint().height()}; }

void StepIndicator::paintEvent(QPaintEvent*) {
    const int n = static_cast<int>(labels_.size());
    if (n == 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The lines share what the dots leave: 320 wide with 4 dots gives (320 - 40) / 3, about 93.3
    // each. A single dot has no line, and the check avoids dividing by zero.
    const double lineWidth = n > 1 ? (width() - n * kDot) / static_cast<double>(n - 1) : 0.0;
    double x = 0;
    for (int i = 0; i < n; ++i) {
        painter.setBrush(shownDotColour(i));
        painter.drawEllipse(QRectF(x, 0, kDot, kDot));
        x += kDot;
        if (i + 1 < n) {
            painter.setBrush(shownLineColour(i));
            // Centres the 1-pixel line on the dots, from y = 4.5 to 5.5.
            painter.drawRect(QRectF(x, kDot / 2.0 - 0.5, lineWidth, 1));
            x += lineWidth;
        }
    }
}

}  // namespace qm::ui
