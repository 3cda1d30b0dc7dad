/*
 * Shows how many operations are queued and one row for each dead letter it fetched, all read from
 * the shared SyncQueue. reload collects both on a worker and then rebuilds the rows in the view.
 * Dismiss changes the queue on a worker and calls reload again, so rows are not edited in place.
 * The loaded signal follows a successful and a failed read alike.
 */
#include "QuillmereUI/SyncQueueView.hpp"

#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/QMDesign.hpp"
#include "QuillmereUI/UIThread.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// Carries both results from the worker to the view as one value, so the worker touches no widget.
struct QueueState {
    std::size_t due = 0;
    std::vector<SyncQueue::DeadLetterOp> deadLetters;
};

}  // namespace

SyncQueueView::SyncQueueView(QWidget* parent)
    : QWidget(parent), count_(new QLabel(this)), letters_(new QVBoxLayout) {
    setObjectName(QStringLiteral("SyncQueueView"));
    auto* layout = new QVBoxLayout(this);
    count_->setFont(QMDesign::Typography::title3());
    layout->addWidget(count_);
    layout->addLayout(letters_);
    layout->addStretch();
    reload();
}

void SyncQueueView::reload() {
    runInBackground(
        this,
        [] {
            QueueState s;
            s.due = SyncQueue::shared().dueOps(-1).size();
            s.deadLetters = SyncQueue::shared().deadLetterItems(100);
            return s;
        },
        [this](QueueState s) {
            count_->setText(tr("%n operation(s) queued", nullptr, static_cast<int>(s.due)));
            // takeAt passes ownership of the layout item but not of its widget. Deleting the item
            // alone would leave the old row visible as a child of the view; deleteLater lets
            // events still pending for that row finish first.
            while (auto* item = letters_->takeAt(0)) {
                if (item->widget()) item->widget()->deleteLater();
                delete item;
            }
            for (const auto& d : s.deadLetters) {
                auto* row = new QWidget(this);
                auto* h = new QHBoxLayout(row);
                auto* text = new QLabel(QString::fromStdString(d.itemID + " — " + d.finalError), row);
                text->setTextFormat(Qt::PlainText);
                text->setWordWrap(true);
                auto* dismiss = new QPushButton(tr("Dismiss"), row);
                h->addWidget(text, 1);
                h->addWidget(dismiss);
                // The id is copied out because the button's handler outlives s and its letters.
                const auto id = d.id.value_or(-1);
                connect(dismiss, &QPushButton::clicked, this, [this, id] {
                    runInBackground(this, [id] { SyncQueue::shared().dismissDeadLetter(id); }, [this] { reload(); });
                });
                letters_->addWidget(row);
            }
            emit loaded();
        },
        [this](std::exception_ptr) {
            // Only the heading changes on failure; rows from an earlier successful read stay.
            count_->setText(tr("The sync queue is not available."));
            emit loaded();
        });
}

}  // namespace qm::ui
