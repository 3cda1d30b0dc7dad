#pragma once
// A label that shows its plain text on one line, elided where it does not fit (at the end, or in the
// middle for identifiers whose both ends matter). The full text is its tool tip.

#include "QuillmereUI/kit/PlainToolTip.hpp"

#include <QLabel>

namespace qm::ui {

class ElidedLabel : public QLabel {
public:
    ElidedLabel(const QString& text, const QFont& font, QWidget* parent, Qt::TextElideMode mode = Qt::ElideRight)
        : QLabel(parent), full_(text), mode_(mode) {
        setTextFormat(Qt::PlainText);
        setFont(font);
        setMinimumWidth(20);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(plainToolTip(text));
        QLabel::setText(text);
    }
    const QString& fullText() const { return full_; }
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(plainToolTip(text));
        QLabel::setText(fontMetrics().elidedText(full_, mode_, width()));
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QLabel::setText(fontMetrics().elidedText(full_, mode_, width()));
        QLabel::resizeEvent(e);
    }

private:
    QString full_;
    Qt::TextElideMode mode_;
};

}  // namespace qm::ui
