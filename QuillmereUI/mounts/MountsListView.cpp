/*
 * Shows the stored mounts in a sidebar beside a page for the selected one, with commands to add,
 * edit, pause, export and import mounts. Data takes one path: reload() reads the store in the
 * background, apply() puts the result into `model_` and rebuilds the list, then showDetail() and
 * refreshBottomBar() follow the model. Picking a row stores the mount's id in the model, so the
 * choice outlives a rebuilt list. Row widgets are costly and are made late, as rows scroll into
 * view. The sheets and the import change no rows themselves; they end in reload().
 */
#include "QuillmereUI/mounts/MountsListView.hpp"

#include "Platform/ErrorText.hpp"
#include "QuillmereCore/ConnectionProfile.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereUI/mounts/ConnectionProfileDocument.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/mounts/MountDetailView.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/onboarding/ImportWizardView.hpp"
#include "QuillmereUI/settings/MountSettingsView.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/mounts/ProfilePanelCoordinator.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"

#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <utility>

namespace qm::ui {

namespace {

// Heights of the row widget alone; apply() adds the inset above and below, so a plain item is 60 +
// 2 * 4 = 68 pixels high and a Tailscale one 84. materializeVisibleRows() also divides by the
// plain height to estimate how many rows fit.
constexpr int kRowHeight = 60;
constexpr int kTailscaleRowHeight = 76;
constexpr int kRowInset = 4;
// The item data role that carries the mount's UUID text. apply() writes it; the selection handler,
// the activation keys and selectMount() read it back, so they need no row number to identify a
// mount.
constexpr int kUUIDRole = Qt::UserRole + 1;

// The colour is set as a palette role rather than a fixed colour, so the label follows a change of
// palette.
QLabel* styledLabel(const QString& text, const QFont& font, QPalette::ColorRole role, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setForegroundRole(role);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    return label;
}

// The sidebar symbol of the empty state, breathing between its size and 1.06 times it.
class PulsingSymbol : public QWidget {
public:
    explicit PulsingSymbol(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
        setFixedSize(72, 72);
        animation_->setDuration(800);
        // The first and last key values are equal, so the endless loop has no jump where it
        // restarts; the peak of 1.06 comes at 400 of the 800 ms.
        animation_->setKeyValueAt(0, 1.0);
        animation_->setKeyValueAt(0.5, 1.06);
        animation_->setKeyValueAt(1, 1.0);
        animation_->setEasingCurve(QEasingCurve::InOutSine);
        animation_->setLoopCount(-1);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            scale_ = v.toDouble();
            update();
        });
    }
    bool isPulsing() const { return animation_->state() == QAbstractAnimation::Running; }

protected:
    // The animation loops without end, so it is tied to visibility: hideEvent() stops it, and a
    // hidden symbol costs no timer ticks or repaints.
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        animation_->start();
    }
    void hideEvent(QHideEvent* event) override {
        animation_->stop();
        QWidget::hideEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // At the peak the side is 56 * 1.06 = 59.36, still inside the fixed 72 pixel square; the
        // target then starts at (72 - 59.36) / 2 = 6.32, which keeps the symbol centred while it
        // grows.
        const double side = 56 * scale_;
        const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
        QPixmap symbol = symbolIcon("externaldrive.connected.to.line.below.fill", QMDesign::accent())
                             .pixmap(QSize(56, 56), devicePixelRatioF());
        // The accent fading to 0.6 opacity from top to bottom.
        QPainter tint(&symbol);
        // SourceIn keeps the alpha of the pixels already there, so the fill colours the symbol's
        // shape alone; the default mode would paint the transparent surroundings too.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QLinearGradient gradient(0, 0, 0, symbol.height());
        gradient.setColorAt(0, QMDesign::accent());
        gradient.setColorAt(1, withOpacity(QMDesign::accent(), 0.6));
        tint.fillRect(symbol.rect(), gradient);
        // The painter must let go of the pixmap before the pixmap is drawn as a source below.
        tint.end();
        p.drawPixmap(target, symbol, symbol.rect());
    }

private:
    QVariantAnimation* animation_;
    double scale_ = 1.0;
};

// The sidebar while no mount is stored.
class EmptySidebarStateView : public QWidget {
public:
    EmptySidebarStateView(std::function<void()> onAddMount, QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("EmptySidebarStateView"));
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(24, 24, 24, 24);
        stack->setSpacing(16);
        stack->addStretch();
        auto* symbol = new PulsingSymbol(this);
        symbol->setObjectName(QStringLiteral("pulsingSymbol"));
        stack->addWidget(symbol, 0, Qt::AlignHCenter);
        stack->addWidget(styledLabel(tr("No mounts yet"), QMDesign::Typography::title3(), QPalette::WindowText, this));
        stack->addWidget(styledLabel(tr("Add your first server to get started"), QMDesign::Typography::body(),
                                     QPalette::PlaceholderText, this));
        auto* add = new QPushButton(symbolIcon("plus", Qt::white), tr("Add Server"), this);
        // focusList() finds the button by this object name, so the two must change together.
        add->setObjectName(QStringLiteral("addServer"));
        add->setDefault(true);
        connect(add, &QPushButton::clicked, this, [onAddMount] { onAddMount(); });
        stack->addWidget(add, 0, Qt::AlignHCenter);
        stack->addStretch();
    }
};

// The button shows an icon and no text, so the help string also serves as its accessible name.
QToolButton* toolButton(const char* symbol, const QString& help, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(symbolIcon(symbol, QMDesign::textSecondary()));
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setAutoRaise(true);
    return button;
}

}  // namespace

MountsListView::MountsListView(QWidget* parent) : MountsListView(OnboardingCoordinator::shared(), parent) {}

MountsListView::MountsListView(OnboardingCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator) {
    setObjectName(QStringLiteral("MountsListView"));
    setMinimumSize(800, 500);
    // The widgets must exist before reload(), because apply() fills the list, the stacks and the
    // bottom bar without checking for them.
    build();

    // The menu commands raise these flags; the panels lower them when they close.
    auto& panels = ProfilePanelCoordinator::shared();
    connect(&panels, &ProfilePanelCoordinator::showExportPanelChanged, this, [this](bool show) {
        if (show) openProfilePanel(true);
    });
    connect(&panels, &ProfilePanelCoordinator::showImportPanelChanged, this, [this](bool show) {
        if (show) openProfilePanel(false);
    });
    reload();
    // A flag raised before this view existed sent its signal too early to be heard, so the present
    // values are read once as well.
    if (panels.showExportPanel()) openProfilePanel(true);
    if (panels.showImportPanel()) openProfilePanel(false);
}

void MountsListView::build() {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    layout->addWidget(split);

    auto* side = new QWidget(split);
    side->setObjectName(QStringLiteral("sidebar"));
    side->setMinimumWidth(220);
    side->setMaximumWidth(300);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(0);

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(12, 8, 8, 8);
    auto* title = new QLabel(tr("Mounts"), side);
    title->setFont(QMDesign::Typography::headline());
    toolbar->addWidget(title);
    toolbar->addStretch();
    auto* settings = toolButton("gearshape", tr("Quillmere Settings (Ctrl+,)"), QStringLiteral("settings"), side);
    connect(settings, &QToolButton::clicked, this, &MountsListView::settingsRequested);
    toolbar->addWidget(settings);
    auto* add = toolButton("plus", tr("Add new mount"), QStringLiteral("addMount"), side);
    connect(add, &QToolButton::clicked, this, [this] { openAddMount(); });
    toolbar->addWidget(add);
    sideLayout->addLayout(toolbar);

    sidebar_ = new QStackedWidget(side);
    list_ = new QListWidget(sidebar_);
    list_->setObjectName(QStringLiteral("mountList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long lists are laid out a batch at a time, so the GUI thread stays responsive meanwhile.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(100);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setSpacing(0);
    // The list is page 0 and the empty state, added next, is page 1. apply() and focusList()
    // address them by these numbers, so the order of the two calls matters.
    sidebar_->addWidget(list_);
    sidebar_->addWidget(new EmptySidebarStateView([this] { openAddMount(); }, sidebar_));
    sideLayout->addWidget(sidebar_, 1);
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        // A null item means the list has no current row; the selected id and the page are then
        // left as they are.
        if (!item) return;
        model_.select(UUID::parse(item->data(kUUIDRole).toString().toStdString()));
        showDetail();
    });
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { materializeVisibleRows(); });
    // Two filters are needed: resize and show events of the visible area arrive at the viewport,
    // while focus, key and keyboard menu events arrive at the list itself. eventFilter() tells
    // them apart by `watched`.
    list_->viewport()->installEventFilter(this);
    list_->installEventFilter(this);
    list_->setAccessibleName(tr("Mounts"));

    sideLayout->addWidget(makeDivider(side));
    auto* bar = new QWidget(side);
    bar->setObjectName(QStringLiteral("bottomBar"));
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Button);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 8, 16, 8);
    count_ = new QLabel(bar);
    count_->setObjectName(QStringLiteral("mountCount"));
    count_->setFont(QMDesign::Typography::caption());
    count_->setForegroundRole(QPalette::PlaceholderText);
    barLayout->addWidget(count_);
    barLayout->addStretch();
    pauseAll_ = new QPushButton(bar);
    pauseAll_->setObjectName(QStringLiteral("pauseAll"));
    pauseAll_->setFlat(true);
    connect(pauseAll_, &QPushButton::clicked, this, [this] { togglePauseAll(); });
    barLayout->addWidget(pauseAll_);
    sideLayout->addWidget(bar);

    detailPane_ = new QStackedWidget(split);
    auto* placeholder = new QWidget(detailPane_);
    placeholder->setObjectName(QStringLiteral("placeholder"));
    auto* center = new QVBoxLayout(placeholder);
    center->setSpacing(24);
    center->addStretch();
    auto* symbol = new QLabel(placeholder);
    symbol->setPixmap(symbolIcon("externaldrive.connected.to.line.below", QMDesign::textTertiary()).pixmap(56, 56));
    symbol->setAlignment(Qt::AlignHCenter);
    center->addWidget(symbol);
    center->addWidget(
        styledLabel(tr("Select a mount"), QMDesign::Typography::title3(), QPalette::PlaceholderText, placeholder));
    center->addWidget(styledLabel(tr("Choose a mount from the sidebar to see details"),
                                  QMDesign::Typography::caption(), QPalette::PlaceholderText, placeholder));
    center->addStretch();
    // The placeholder becomes page 0. The detail page is added by showDetail() when a mount is
    // first shown and becomes page 1, the number the other methods test for.
    detailPane_->addWidget(placeholder);
    split->addWidget(side);
    split->addWidget(detailPane_);
    // Extra width goes to the detail pane. The starting sizes add up to 240 + 560 = 800, the
    // minimum width set in the constructor.
    split->setStretchFactor(1, 1);
    split->setSizes({240, 560});
    // No load has been applied yet, so the bar starts with "No mounts" and a disabled button.
    refreshBottomBar();
}

bool MountsListView::eventFilter(QObject* watched, QEvent* event) {
    if (list_ && watched == list_->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        materializeVisibleRows();
    }
    if (list_ && watched == list_) {
        // The window getting active hands the keyboard back to the list; that chooses no row (the
        // list would make its first row current, and so open its page, before the window is drawn).
        if (event->type() == QEvent::FocusIn && !list_->currentItem() &&
            static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason) {
            // The substitute event passes through this same filter, but its reason is no longer
            // the window's activation, so it falls through to the list instead of being caught
            // again. Returning true drops the original.
            QFocusEvent back(QEvent::FocusIn, Qt::MouseFocusReason);
            QCoreApplication::sendEvent(list_, &back);
            return true;
        }
        auto* item = list_->currentItem();
        const int at = item ? list_->row(item) : -1;
        auto* holder = item ? list_->itemWidget(item) : nullptr;
        auto* row = holder ? holder->findChild<QMMountRow*>() : nullptr;
        // The focused row's context menu from the keyboard (Menu, Shift+F10), under the row.
        if (event->type() == QEvent::ContextMenu &&
            static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
            // A row outside the visible area may have no widget yet and so no menu; the key is
            // still consumed.
            if (!row) return true;
            auto* menu = row->buildContextMenu();
            menu->setAttribute(Qt::WA_DeleteOnClose);
            const QRect r = list_->visualItemRect(item);
            menu->popup(list_->viewport()->mapToGlobal(QPoint(r.left() + 16, r.bottom())));
            return true;
        }
        // Return, Enter or Space on a row opens its page: the focus moves to the page's actions.
        if (event->type() == QEvent::KeyPress && isActivationKey(static_cast<QKeyEvent*>(event)) && at >= 0 &&
            static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
            model_.select(UUID::parse(item->data(kUUIDRole).toString().toStdString()));
            showDetail();
            // showDetail() falls back to the placeholder when the mount is no longer in the model,
            // while an older page may still exist behind it; the index check keeps the focus from
            // going to that hidden page.
            if (detail_ && detailPane_->currentIndex() == 1) detail_->focusMainAction();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MountsListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first showing follows the load the constructor started.
    if (shownBefore_) reload();
    shownBefore_ = true;
    if (std::exchange(focusListOnShow_, false)) focusList();
}

void MountsListView::reload() {
    // Loads can overlap, for instance when a sheet closes while an earlier read is running. Each
    // one takes a ticket at its start, and its result is applied only if `loads_` still admits
    // that ticket, so results cannot simply overwrite one another in the order they happen to
    // finish.
    const auto ticket = loads_.begin();
    auto done = [this, ticket](std::vector<Mount> mounts) {
        if (loads_.admit(ticket)) apply(std::move(mounts));
    };
    runInBackground(
        this,
        [] {
            try {
                MountStore::shared().open();
            } catch (...) {
                // Reading below says whether the store is usable.
            }
            return MountStore::shared().all();
        },
        done, [done](std::exception_ptr) { done({}); });
}

void MountsListView::apply(std::vector<Mount> mounts) {
    auto& engine = SyncEngine::shared();
    model_.setMounts(std::move(mounts), [&engine](const std::string& uuid) { return engine.isPaused(uuid); });
    {
        // Clearing the list and setting the current item would otherwise run the selection handler
        // in the middle of the rebuild. showDetail() is called once below instead, when the list
        // and the model agree again.
        const QSignalBlocker quiet(list_);
        list_->clear();
        // Items are added in the order of the model's mounts; materializeVisibleRows() relies on
        // this when it uses one index for both.
        for (const auto& m : model_.mounts()) {
            auto* item = new QListWidgetItem(list_);
            item->setData(kUUIDRole, QString::fromStdString(m.uuid.uuidString()));
            // Screen readers read the row as its title and state.
            item->setData(Qt::AccessibleTextRole, QMMountRow::accessibleText(m));
            // Room for the row's state marks: the pill, and the Tailscale badge below it.
            item->setSizeHint(QSize(0, (m.useTailscale ? kTailscaleRowHeight : kRowHeight) + 2 * kRowInset));
            const auto selected = model_.selectedMountID();
            // The selection is restored by id, not by position, so it stays on its mount when rows
            // are added or removed before it. Should two records share the id, the first one keeps
            // the selection.
            if (selected && m.uuid == *selected && !list_->currentItem()) list_->setCurrentItem(item);
        }
    }
    sidebar_->setCurrentIndex(model_.isEmpty() ? 1 : 0);
    materializeVisibleRows();
    showDetail();
    refreshBottomBar();
    // The focus request is used up by this load. If the view is hidden at that moment, the request
    // is handed on to the next showEvent().
    if (std::exchange(focusListAfterLoad_, false)) {
        if (isVisible()) {
            focusList();
        } else {
            focusListOnShow_ = true;
        }
    }
    emit loaded();
}

// With no mounts the list is not the visible page, so the focus goes to the empty state's add
// button.
void MountsListView::focusList() {
    if (model_.isEmpty()) {
        if (auto* add = sidebar_->widget(1)->findChild<QPushButton*>(QStringLiteral("addServer"))) add->setFocus();
    } else {
        // Focused without choosing a row: the page keeps its placeholder until the arrows move.
        list_->setFocus(Qt::MouseFocusReason);
    }
}

// Makes the row widgets for the items now in view and leaves those already made alone, so it can
// be called on every scroll and resize. Widgets stay after scrolling away and go when apply()
// clears the list.
void MountsListView::materializeVisibleRows() {
    if (!list_ || list_->count() == 0) return;
    const QRect view = list_->viewport()->rect();
    QListWidgetItem* first = list_->itemAt(view.topLeft() + QPoint(1, 1));
    QListWidgetItem* last = list_->itemAt(QPoint(1, view.bottom() - 1));
    const int from = first ? list_->row(first) : 0;
    // No item lies under the lower edge when the rows end above it or are not laid out yet. The
    // estimate divides by the smallest height and so errs towards too many rows: a view 480 high
    // starting at row 0 gives 480 / 60 + 1 = 9, capped at the last row, which is 2 in a list of
    // three.
    const int to = last ? list_->row(last) : std::min(list_->count() - 1, from + view.height() / kRowHeight + 1);
    for (int i = from; i <= to && i < static_cast<int>(model_.mounts().size()); ++i) {
        auto* item = list_->item(i);
        if (list_->itemWidget(item)) continue;
        auto* holder = new QWidget;
        auto* inset = new QVBoxLayout(holder);
        inset->setContentsMargins(8, kRowInset, 8, kRowInset);
        const Mount& m = model_.mounts()[static_cast<std::size_t>(i)];
        inset->addWidget(new QMMountRow(
            m, QMMountRow::Size::full, [this, m] { editMount(m); },
            [self = QPointer<MountsListView>(this)] {
                if (self) self->reload();
            },
            holder));
        list_->setItemWidget(item, holder);
    }
}

// Returns the rows that have a widget so far, in list order; a long list that was never scrolled
// yields fewer rows than it has mounts.
std::vector<QMMountRow*> MountsListView::rows() const {
    std::vector<QMMountRow*> out;
    for (int i = 0; i < list_->count(); ++i) {
        if (auto* holder = list_->itemWidget(list_->item(i))) {
            if (auto* row = holder->findChild<QMMountRow*>()) out.push_back(row);
        }
    }
    return out;
}

// Making the row current triggers the selection handler, which updates the model and the page. An
// id that is not in the list changes nothing.
void MountsListView::selectMount(const UUID& uuid) {
    for (int i = 0; i < list_->count(); ++i) {
        if (list_->item(i)->data(kUUIDRole).toString().toStdString() == uuid.uuidString()) {
            list_->setCurrentRow(i);
            return;
        }
    }
}

// Null while the placeholder shows, even if a page was made earlier and is kept for reuse.
MountDetailView* MountsListView::detailView() const {
    return detailPane_->currentIndex() == 1 ? detail_ : nullptr;
}

void MountsListView::showDetail() {
    const Mount* selected = model_.selectedMount();
    if (!selected) {
        detailPane_->setCurrentIndex(0);
        return;
    }
    // One page serves all mounts. Reusing it keeps its selected tab and a running reconnect across
    // reloads and changes of selection.
    if (detail_) {
        detail_->setMount(*selected);
    } else {
        detail_ = new MountDetailView(
            *selected, [this] { reload(); }, detailPane_);
        detailPane_->addWidget(detail_);
    }
    detailPane_->setCurrentIndex(1);
}

void MountsListView::refreshBottomBar() {
    const auto n = static_cast<long long>(model_.mounts().size());
    count_->setText(n == 0 ? tr("No mounts") : (n == 1 ? tr("1 mount") : tr("%1 mounts").arg(n)));
    pauseAll_->setText(model_.allPaused() ? tr("Resume All") : tr("Pause All"));
    pauseAll_->setIcon(symbolIcon(model_.allPaused() ? "play.circle" : "pause.circle", QMDesign::textPrimary()));
    pauseAll_->setEnabled(!model_.isEmpty());
}

// Works from the flag as it was at the click. With one of two mounts paused the flag is false, so
// both are paused; afterwards it is true and the button offers "Resume All". The UUIDs are copied,
// so the background work never touches the model.
void MountsListView::togglePauseAll() {
    const bool resume = model_.allPaused();
    runInBackground(
        this,
        [uuids = model_.uuids(), resume] {
            for (const auto& uuid : uuids) {
                if (resume) {
                    SyncEngine::shared().resumeMount(uuid);
                } else {
                    SyncEngine::shared().pauseMount(uuid);
                }
            }
        },
        [this, resume] {
            model_.setAllPaused(!resume);
            refreshBottomBar();
            // The record has not changed, but handing it over again makes the page show the mount
            // afresh after the pause or resume.
            if (detail_) detail_->setMount(detail_->mount());
            emit pauseAllFinished();
        });
}

void MountsListView::openAddMount() {
    // The step is set before the sheet listens for changes, because a move to any other step is
    // what closes the sheet.
    if (coordinator_.currentStep() != OnboardingCoordinator::OnboardingStep::mountWizard) {
        coordinator_.setCurrentStep(OnboardingCoordinator::OnboardingStep::mountWizard);
    }
    if (addSheet_) return;
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    // The wizard has its own Cancel (it advances the coordinator).
    auto* wizard = mountWizardWithImport(coordinator_, content);
    stack->addWidget(wizard, 1);
    // The sheet grows in either direction the wizard needs: a minimum of 600 by 400 gives 600 by
    // 520.
    const QSize size = QSize(580, 520).expandedTo(wizard->minimumSizeHint()).expandedTo(wizard->minimumSize());
    // Stays false if the sheet is dismissed without the wizard moving on, and then no reload
    // follows.
    addSheetReloads_ = false;
    addSheet_ = makeSheet(this, content, size, QStringLiteral("addSheet"));
    // The wizard ends (saved or cancelled) by moving the step on.
    connect(&coordinator_, &OnboardingCoordinator::currentStepChanged, addSheet_,
            [this](OnboardingCoordinator::OnboardingStep step) {
                if (step == OnboardingCoordinator::OnboardingStep::mountWizard || !addSheet_) return;
                addSheetReloads_ = true;
                addSheet_->accept();
            });
    connect(addSheet_, &QDialog::finished, this, [this] { addSheetClosed(addSheetReloads_); });
    addSheet_->open();
}

void MountsListView::addSheetClosed(bool reloadList) {
    if (reloadList) {
        // Saved: the list, with the new mount, takes the focus.
        focusListAfterLoad_ = true;
        reload();
    }
    // The step goes back to the wizard so that the next openAddMount() starts there.
    if (coordinator_.currentStep() != OnboardingCoordinator::OnboardingStep::mountWizard) {
        coordinator_.setCurrentStep(OnboardingCoordinator::OnboardingStep::mountWizard);
    }
}

void MountsListView::editMount(const Mount& mount) {
    if (settingsSheet_) return;
    settingsSheet_ = makeSheet(this, new MountSettingsView(mount), QSize(520, 480), QStringLiteral("settingsSheet"));
    // Saved or cancelled, the sheet's end reloads the list, so the rows and the page show what is
    // stored.
    connect(settingsSheet_, &QDialog::finished, this, [this] { reload(); });
    settingsSheet_->open();
}

QFileDialog* MountsListView::openProfilePanel(bool exporting) {
    auto* panel = new QFileDialog(this, exporting ? tr("Export Profiles") : tr("Import Profiles"));
    panel->setObjectName(exporting ? QStringLiteral("exportPanel") : QStringLiteral("importPanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    panel->setNameFilter(tr("Quillmere profile (*.qmprofile)"));
    if (exporting) {
        panel->setAcceptMode(QFileDialog::AcceptSave);
        panel->setDefaultSuffix(QString::fromLatin1(ConnectionProfileDocument::kExtension));
        panel->selectFile(QString::fromLatin1(ConnectionProfileDocument::kProposedName));
    } else {
        panel->setAcceptMode(QFileDialog::AcceptOpen);
        panel->setFileMode(QFileDialog::ExistingFile);
    }
    connect(panel, &QFileDialog::fileSelected, this, [this, exporting](const QString& file) {
        if (exporting) {
            exportProfiles(file.toStdString());
        } else {
            importProfile(file.toStdString());
        }
    });
    // Closing the panel, whatever the outcome, lowers the menu's flag.
    connect(panel, &QFileDialog::finished, this, [exporting] {
        auto& flags = ProfilePanelCoordinator::shared();
        if (exporting) {
            flags.setShowExportPanel(false);
        } else {
            flags.setShowImportPanel(false);
        }
    });
    panel->open();
    return panel;
}

void MountsListView::exportProfiles(const std::filesystem::path& path) {
    // The document is built here from the last applied load, and the background task gets its own
    // copy; a reload during the write cannot change what is exported.
    ConnectionProfileDocument document(ConnectionProfile::from(model_.mounts()));
    runInBackground(
        this, [document, path] { document.write(path); }, [this] { emit exportFinished(true); },
        [this](std::exception_ptr error) {
            // A profile that could not be written is said so: the user must not think it was saved.
            auto* box = new QMessageBox(QMessageBox::Warning, tr("Export Failed"),
                                        tr("Could not export the profiles: %1")
                                            .arg(QString::fromStdString(platform::errorDescription(error))),
                                        QMessageBox::Ok, this);
            box->setObjectName(QStringLiteral("exportFailed"));
            // The error text may hold characters that look like markup; as plain text they are
            // shown literally.
            box->setTextFormat(Qt::PlainText);
            box->setWindowModality(Qt::WindowModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            // open() does not wait for an answer, so exportFinished(false) goes out while the box
            // is still showing.
            box->open();
            emit exportFinished(false);
        });
}

void MountsListView::importProfile(const std::filesystem::path& path) {
    runInBackground(
        this, [path] { return qm::ui::importProfile(path); },
        [this](int stored) {
            // reload() reads in the background, so a listener that needs the new rows should wait
            // for loaded(), not importFinished(). A failed import reports -1 and leaves the list
            // as it is.
            reload();
            emit importFinished(stored);
        },
        [this](std::exception_ptr) { emit importFinished(-1); });
}

}  // namespace qm::ui
