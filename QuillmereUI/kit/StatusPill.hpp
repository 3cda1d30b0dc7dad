#pragma once
// A small capsule reading "Active" (green) or "Offline" (gray).

#include <QLabel>

namespace qm::ui {

class StatusPill : public QLabel {
    Q_OBJECT
public:
    explicit StatusPill(bool isActive, QWidget* parent = nullptr);
    bool isActive() const { return isActive_; }
    QColor colour() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool isActive_;
};

}  // namespace qm::ui
