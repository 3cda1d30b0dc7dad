/*
 * Reads the sync queue on a worker into one snapshot and shows it as a badge and one of four
 * stacked pages. reload() runs at the first show and after a successful dismissal; apply() copies
 * the snapshot into the members and rebuilds the dead-letter rows, and render() alone decides from
 * those members what is visible. Each load carries a ticket, and a result or failure whose ticket
 * is no longer current is dropped. Dismissing goes from a row's button through its callback to the
 * queue, and the list changes only when the following reload is applied.
 */
#include "QuillmereUI/mounts/SyncQueueView.hpp"

#include "QuillmereUI/kit/ElidedLabel.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace qm::ui {

namespace {

// The values are the page indexes in body_, 0 to 3. The constructor inserts the pages in this
// order and render() selects them by these names, so a new page needs its place in both.
enum Page { loadingPage, unavailablePage, emptyPage, queuedPage };

QLabel* symbolLabel(const char* symbol, const QColor& colour, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolIcon(symbol, colour).pixmap(size, size));
    // At least 20 wide, so the 18 and 14 pixel symbols used here both get a column of 20 and the
    // texts beside them start at the same distance.
    label->setFixedWidth(std::max(size, 20));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}


}  // namespace

// Any other text, including a different spelling such as "Upload", gets the exclamation mark. The
// results are string literals, so the pointer stays valid for good.
const char* DeadLetterRow::opIcon(const std::string& opType) {
    if (opType == "upload") return "arrow.up.circle";
    if (opType == "delete") return "trash.circle";
    if (opType == "move") return "arrow.right.circle";
    if (opType == "mkdir") return "folder.badge.plus";
    return "exclamationmark.circle";
}

// Both arguments are moved into the members, so the body must read item_ and not the emptied
// parameter.
DeadLetterRow::DeadLetterRow(SyncQueue::DeadLetterOp item, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), onDismiss_(std::move(onDismiss)) {
    setObjectName(QStringLiteral("deadLetterRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    row->addWidget(symbolLabel(opIcon(item_.opType), QMDesign::red(), 18, this), 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font has a size of its own; this matches it to the body text.
    mono.setPointSizeF(QMDesign::Typography::body().pointSizeF());
    // Shortened in the middle, so the beginning and the end of a long identifier both stay
    // readable.
    auto* itemID = new ElidedLabel(QString::fromStdString(item_.itemID), mono, this, Qt::ElideMiddle);
    itemID->setObjectName(QStringLiteral("itemID"));
    texts->addWidget(itemID);
    auto* error = new QLabel(QString::fromStdString(item_.finalError), this);
    error->setObjectName(QStringLiteral("finalError"));
    // The error is text from the queue; a "<" in it must appear as such and not be read as markup.
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    error->setFont(QMDesign::Typography::caption());
    error->setForegroundRole(QPalette::PlaceholderText);
    // Word wrap would let a long error make the row as tall as it likes; the height is capped at
    // two lines and the rest is cut off.
    error->setMaximumHeight(QFontMetrics(error->font()).lineSpacing() * 2);
    error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    texts->addWidget(error);
    row->addLayout(texts, 1);

    auto* dismiss = new QPushButton(tr("Dismiss"), this);
    dismiss->setObjectName(QStringLiteral("dismiss"));
    dismiss->setFlat(true);
    dismiss->setForegroundRole(QPalette::PlaceholderText);
    connect(dismiss, &QPushButton::clicked, this, [this] {
        if (onDismiss_) onDismiss_();
    });
    row->addWidget(dismiss, 0, Qt::AlignTop);
}

// What one load read, as plain values that can pass from the worker to the view. deadLetterTotal
// counts all dead letters, while deadLetters holds at most kLimit of them, so the two can differ.
struct SyncQueueView::Snapshot {
    int deadLetterTotal = 0;
    std::vector<SyncQueue::DeadLetterOp> deadLetters;
    std::size_t due = 0;
    std::int64_t queued = 0;
};

SyncQueueView::SyncQueueView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("SyncQueueView"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addLayout(buildHeader());
    layout->addWidget(makeDivider(this));

    // Must exist before the page builders run, since they use it as the parent of their widgets.
    body_ = new QStackedWidget(this);
    body_->insertWidget(loadingPage, buildLoadingPage());
    body_->insertWidget(unavailablePage, buildUnavailablePage());
    body_->insertWidget(emptyPage, buildEmptyPage());
    body_->insertWidget(queuedPage, buildQueuePage());
    layout->addWidget(body_, 1);
    // isLoading_ starts out true, so this first call selects the loading page, which stays until a
    // load ends.
    render();
}

// "Sync Queue" and the badge with the pending count.
QHBoxLayout* SyncQueueView::buildHeader() {
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr("Sync Queue"), this);
    QFont titleFont = QMDesign::Typography::title2();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    header->addStretch();
    badge_ = new QLabel(this);
    badge_->setObjectName(QStringLiteral("badge"));
    badge_->setFont(QMDesign::Typography::caption());
    badge_->setContentsMargins(8, 3, 8, 3);
    header->addWidget(badge_);
    return header;
}

QWidget* SyncQueueView::buildLoadingPage() {
    auto* loading = new QProgressBar(body_);
    loading->setObjectName(QStringLiteral("loading"));
    // Equal bounds make the bar a moving busy indicator, as the length of a load is not known.
    loading->setRange(0, 0);
    loading->setTextVisible(false);
    loading->setMaximumHeight(8);
    return loading;
}

QWidget* SyncQueueView::buildUnavailablePage() {
    auto* unavailable = new QLabel(tr("Sync queue unavailable"), body_);
    unavailable->setObjectName(QStringLiteral("unavailable"));
    unavailable->setFont(QMDesign::Typography::headline());
    unavailable->setForegroundRole(QPalette::PlaceholderText);
    unavailable->setAlignment(Qt::AlignCenter);
    return unavailable;
}

// Nothing queued and no dead letters: a check mark and "All operations complete".
QWidget* SyncQueueView::buildEmptyPage() {
    auto* empty = new QWidget(body_);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(0, 32, 0, 32);
    emptyLayout->setSpacing(8);
    auto* check = new QLabel(empty);
    check->setPixmap(symbolIcon("checkmark.circle.fill", QMDesign::green()).pixmap(40, 40));
    check->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(check);
    auto* done = new QLabel(tr("All operations complete ✓"), empty);
    done->setObjectName(QStringLiteral("allComplete"));
    done->setFont(QMDesign::Typography::headline());
    done->setForegroundRole(QPalette::PlaceholderText);
    done->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(done);
    emptyLayout->addStretch();
    return empty;
}

// The dead letters under their red heading, then the count of queued operations.
QWidget* SyncQueueView::buildQueuePage() {
    // Set first because the two builders called below take it as their parent.
    queuePage_ = new QWidget(body_);
    auto* queueLayout = new QVBoxLayout(queuePage_);
    queueLayout->setContentsMargins(0, 0, 0, 0);
    failedHeading_ = new QLabel(tr("Failed — Action Required"), queuePage_);
    QFont headingFont = QMDesign::Typography::subhead();
    headingFont.setWeight(QFont::Medium);
    failedHeading_->setFont(headingFont);
    QPalette red = failedHeading_->palette();
    red.setColor(QPalette::WindowText, QMDesign::red());
    failedHeading_->setPalette(red);
    queueLayout->addWidget(failedHeading_);
    queueLayout->addWidget(buildDeadLetterList());
    queueLayout->addWidget(buildQueuedRow());
    queueLayout->addStretch();
    return queuePage_;
}

// The scrolling list the dead-letter rows go into, above a stretch.
QWidget* SyncQueueView::buildDeadLetterList() {
    auto* scroll = new QScrollArea(queuePage_);
    scroll->setObjectName(QStringLiteral("deadLetters"));
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(80);
    scroll->setMaximumHeight(300);
    letterList_ = new QWidget(scroll);
    letters_ = new QVBoxLayout(letterList_);
    letters_->setContentsMargins(8, 0, 8, 0);
    letters_->setSpacing(0);
    // This stretch stays the last item for the view's whole life: apply() inserts the rows before
    // it and spares it when clearing.
    letters_->addStretch();
    scroll->setWidget(letterList_);
    // Kept so that render() can hide the whole scroll area and not just its rows.
    letterScroll_ = scroll;
    return scroll;
}

QWidget* SyncQueueView::buildQueuedRow() {
    queuedRow_ = new QWidget(queuePage_);
    auto* queuedLayout = new QHBoxLayout(queuedRow_);
    queuedLayout->setContentsMargins(0, 0, 0, 0);
    queuedLayout->addWidget(symbolLabel("arrow.triangle.2.circlepath", QMDesign::textSecondary(), 14, queuedRow_));
    queuedLabel_ = new QLabel(queuedRow_);
    queuedLabel_->setObjectName(QStringLiteral("queuedLabel"));
    queuedLabel_->setFont(QMDesign::Typography::subhead());
    queuedLabel_->setForegroundRole(QPalette::PlaceholderText);
    queuedLayout->addWidget(queuedLabel_, 1);
    return queuedRow_;
}

// Only the first show loads; later ones keep what was last read, until reload() is called.
void SyncQueueView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    reload();
}

// Can be called while another load is running: begin() hands out a new ticket, and the callbacks
// check theirs before they touch the view. The loading page covers the old rows meanwhile, but the
// old values stay in the members.
void SyncQueueView::reload() {
    isLoading_ = true;
    render();
    const auto ticket = loads_.begin();
    runInBackground(
        this,
        [] {
            auto& queue = SyncQueue::shared();
            // Filled by four separate reads, so the queue may change in between and the numbers
            // need not fit each other exactly; apply() allows for that.
            Snapshot s;
            s.deadLetterTotal = queue.deadLetterCount();
            s.deadLetters = queue.deadLetterItems(kLimit);
            s.due = queue.dueOps(kLimit).size();
            s.queued = queue.pendingCount();
            return s;
        },
        [this, ticket](Snapshot s) {
            // A dropped result leaves isLoading_ alone, because the newer load is the one that
            // ends it.
            if (!ticket.isCurrent()) return;
            apply(s);
        },
        [this, ticket](std::exception_ptr) {
            if (!ticket.isCurrent()) return;
            // After a failure the earlier rows and counts stay and are shown again. Only if no
            // load has succeeded yet does render() choose the unavailable page.
            isLoading_ = false;
            render();
            emit loaded();
        });
}

void SyncQueueView::apply(const Snapshot& s) {
    deadLetterItems_ = s.deadLetters;
    // Dead letters that exist but did not fit into the list. With 230 in total and 200 listed this
    // is 30, and with 12 due operations the badge reads 42. A letter added between the two reads
    // could make it negative, such as 4 - 5 = -1, which counts as 0.
    const auto unlisted =
        static_cast<std::int64_t>(s.deadLetterTotal) - static_cast<std::int64_t>(s.deadLetters.size());
    pendingCount_ = static_cast<std::int64_t>(s.due) + std::max<std::int64_t>(0, unlisted);
    queuedCount_ = s.queued;
    everLoaded_ = true;
    isLoading_ = false;
    // Stops at one item, the stretch at the end. The rows go with deleteLater(), so they live
    // until control is back in the event loop.
    while (letters_->count() > 1) {
        auto* item = letters_->takeAt(0);
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    int at = 0;
    for (const auto& letter : deadLetterItems_) {
        // Inserting at 0, 1, 2 and so on keeps the queue's order and leaves the stretch last. The
        // callback holds its own copy of the letter, so it does not depend on deadLetterItems_,
        // which the next load replaces.
        letters_->insertWidget(at++, new DeadLetterRow(letter, [this, letter] { dismiss(letter); }, letterList_));
    }
    render();
    emit loaded();
}

void SyncQueueView::dismiss(const SyncQueue::DeadLetterOp& item) {
    // Without an identifier there is nothing to delete by, so the call ends here, with no reload.
    if (!item.id) return;
    // Copied out because the argument may belong to a row's callback, and a reload can delete that
    // row while the worker is still busy.
    const std::int64_t id = *item.id;
    runInBackground(this, [id] { SyncQueue::shared().dismissDeadLetter(id); }, [this] { reload(); });
}

// Goes by the layout and so returns the rows from top to bottom. The stretch has no widget, the
// cast gives null for it, and it is left out.
std::vector<DeadLetterRow*> SyncQueueView::rows() const {
    std::vector<DeadLetterRow*> out;
    for (int i = 0; i < letters_->count(); ++i) {
        auto* row = qobject_cast<DeadLetterRow*>(letters_->itemAt(i)->widget());
        if (row) out.push_back(row);
    }
    return out;
}

// Changes no data, so it can be called after any change to the members; it must follow the change,
// as nothing else updates the page.
void SyncQueueView::render() {
    // The badge does not depend on the page: during a reload it keeps the previous number.
    badge_->setVisible(pendingCount_ > 0);
    badge_->setText(tr("%1 pending").arg(pendingCount_));
    const QColor accent = QMDesign::accent();
    // The background needs the form with alpha; the plain colour name would drop the 15 percent
    // opacity and paint it solid.
    badge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 9px; }")
                              .arg(accent.name(), withOpacity(accent, 0.15).name(QColor::HexArgb)));
    // The order of the tests matters. Loading comes first, even when older data is there; the
    // unavailable page follows, for as long as no load has succeeded. Only then are the counts
    // meaningful, since before the first load they are zero and would look like a finished queue.
    if (isLoading_) {
        body_->setCurrentIndex(loadingPage);
    } else if (!everLoaded_) {
        body_->setCurrentIndex(unavailablePage);
    } else if (deadLetterItems_.empty() && queuedCount_ == 0) {
        body_->setCurrentIndex(emptyPage);
    } else {
        body_->setCurrentIndex(queuedPage);
        const bool letters = !deadLetterItems_.empty();
        failedHeading_->setVisible(letters);
        letterScroll_->setVisible(letters);
        // The dead letters take precedence: with 3 of them and 10 operations queued only the
        // letters are shown, and with none the line reads "10 operation(s) queued".
        queuedRow_->setVisible(!letters);
        queuedLabel_->setText(tr("%1 operation(s) queued").arg(queuedCount_));
    }
}

}  // namespace qm::ui
