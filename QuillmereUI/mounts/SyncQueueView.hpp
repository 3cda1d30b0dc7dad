#pragma once
// The Activity panel's content: how many operations are queued, and the dead letters (operations the
// queue gave up on) with their last errors, each with "Dismiss". Loads when first shown and after
// each dismissal.

#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace qm::ui {

// One dead letter: its operation's symbol, item and final error, and "Dismiss".
class DeadLetterRow : public QWidget {
    Q_OBJECT
public:
    DeadLetterRow(SyncQueue::DeadLetterOp item, std::function<void()> onDismiss, QWidget* parent = nullptr);
    const SyncQueue::DeadLetterOp& item() const { return item_; }
    // The symbol of an operation type text (exact comparison).
    static const char* opIcon(const std::string& opType);

private:
    SyncQueue::DeadLetterOp item_;
    std::function<void()> onDismiss_;
};

class SyncQueueView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLimit = 200;

    explicit SyncQueueView(QWidget* parent = nullptr);

    void reload();
    // The badge's number: the due operations (at most 200) and the dead letters beyond the listed ones.
    std::int64_t pendingCount() const { return pendingCount_; }
    // Every queued operation, due or waiting, as last read.
    std::int64_t queuedCount() const { return queuedCount_; }
    const std::vector<SyncQueue::DeadLetterOp>& deadLetterItems() const { return deadLetterItems_; }
    bool isLoading() const { return isLoading_; }
    std::vector<DeadLetterRow*> rows() const;
    // Deletes the dead letter, then reloads (a failure changes nothing).
    void dismiss(const SyncQueue::DeadLetterOp& item);

signals:
    // A load ended, successfully or not.
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The constructor's steps: the title with the badge, then the body's pages in their order.
    QHBoxLayout* buildHeader();
    QWidget* buildLoadingPage();
    QWidget* buildUnavailablePage();
    QWidget* buildEmptyPage();
    QWidget* buildQueuePage();
    QWidget* buildDeadLetterList();
    QWidget* buildQueuedRow();
    struct Snapshot;
    void apply(const Snapshot& snapshot);
    void render();

    std::int64_t pendingCount_ = 0;
    std::int64_t queuedCount_ = 0;
    std::vector<SyncQueue::DeadLetterOp> deadLetterItems_;
    bool isLoading_ = true;
    bool everLoaded_ = false;
    bool started_ = false;
    LoadTickets loads_;

    QLabel* badge_;
    QStackedWidget* body_;
    QWidget* queuePage_;
    QLabel* failedHeading_;
    QWidget* letterScroll_;
    QWidget* letterList_;
    QVBoxLayout* letters_;
    QWidget* queuedRow_;
    QLabel* queuedLabel_;
};

}  // namespace qm::ui
