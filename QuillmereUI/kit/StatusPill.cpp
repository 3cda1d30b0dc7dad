/*
 * Shows a fixed state as coloured text on a tinted capsule; one colour choice drives both, and the
 * state is set at construction.
 */
#include "QuillmereUI/kit/StatusPill.hpp"

#include "QuillmereUI/kit/QMDesign.hpp"

#include <QPainter>

namespace qm::ui {

StatusPill::StatusPill(bool isActive, QWidget* parent)
    : QLabel(isActive ? tr("Active") : tr("Offline"), parent), isActive_(isActive) {
    setTextFormat(Qt::PlainText);
    QFont f = QMDesign::Typography::caption2();
    f.setWeight(QFont::DemiBold);
    setFont(f);
    setContentsMargins(7, 3, 7, 3);
    setAlignment(Qt::AlignCenter);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colour());
    setPalette(pal);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor StatusPill::colour() const { return isActive_ ? QMDesign::green() : QMDesign::gray(); }

void StatusPill::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(colour(), 0.15));
    // Half the height as radius makes the ends round: 20 high gives 10.
    const qreal r = height() / 2.0;
    p.drawRoundedRect(rect(), r, r);
    // The base class opens its own painter on this widget, so this one must end first. Its text
    // then lands on top of the capsule.
    p.end();
    QLabel::paintEvent(event);
}

}  // namespace qm::ui
