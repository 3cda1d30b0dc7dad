#pragma once
// The progress line above a multi-step page: one dot per step joined by thin lines, the steps' names
// underneath; passed steps and the current one are marked in the accent colour.

#include <QColor>
#include <QStringList>
#include <QWidget>

#include <vector>

class QLabel;
class QVariantAnimation;

namespace qm::ui {

class StepIndicator : public QWidget {
    Q_OBJECT
public:
    // `current` counts from 1; values outside 1..labels.size() are accepted (nothing or everything passed).
    StepIndicator(QStringList labels, int current, QWidget* parent = nullptr);

    const QStringList& labels() const { return labels_; }
    int current() const { return current_; }
    void setCurrent(int current);

    // The colours of step number n (1-based) for a given current step.
    static QColor dotColour(int n, int current);
    static QColor lineColour(int n, int current);
    static QColor labelColour(int n, int current);

    // What is drawn now (tests and screenshots read them).
    QColor shownDotColour(int index) const;
    QColor shownLineColour(int index) const;
    const std::vector<QLabel*>& labelWidgets() const { return labelWidgets_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void recolourLabels();
    QStringList labels_;
    int current_;
    int from_;  // the step recolouring animates away from
    double progress_ = 1.0;
    QVariantAnimation* animation_;
    std::vector<QLabel*> labelWidgets_;
};

}  // namespace qm::ui
