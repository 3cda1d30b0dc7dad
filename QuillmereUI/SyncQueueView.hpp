#pragma once
// The Activity panel's content: the queued operations due now and the dead letters, each with
// "Dismiss".

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace qm::ui {

class SyncQueueView : public QWidget {
    Q_OBJECT
public:
    explicit SyncQueueView(QWidget* parent = nullptr);
    void reload();

signals:
    void loaded();

private:
    QLabel* count_;
    QVBoxLayout* letters_;
};

}  // namespace qm::ui
