/*
 * Shows one mount as a header, a row of actions and a tabbed page, all drawn from the copy in
 * mount_. The constructor builds the fixed parts once; refreshHeader and rebuildTabContent then
 * fill them, again whenever setMount or a tab change calls for it. The page of the chosen tab is
 * made anew on each rebuild, so a pointer into it, such as pauseButton_, must be reset along with
 * it. Work that may block goes to the task pool with copied values, and where an outcome matters
 * it comes back through runInBackground, which drops it once the view is gone.
 */
#include "QuillmereUI/mounts/MountDetailView.hpp"

#include "Platform/TaskPool.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/kit/MountLauncher.hpp"
#include "QuillmereUI/kit/PlainLabel.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"
#include "QuillmereUI/kit/StatusPill.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/settings/ActivityFeedView.hpp"
#include "QuillmereUI/settings/BandwidthGraphView.hpp"
#include "QuillmereUI/settings/MountSettingsView.hpp"

#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

#include <chrono>

namespace qm::ui {

namespace {

QString upper(const std::string& text) { return QString::fromStdString(text).toUpper(); }

// The 64-point protocol tile: the accent fading to 0.6 opacity, the protocol's symbol on it in white.
QPixmap protocolTile(const std::string& protocolType) {
    const qreal ratio = 2;
    // The pixmap has 128 by 128 real pixels, but with the ratio set before the painter starts, all
    // drawing below uses 64-point coordinates.
    QPixmap pm(QSize(64, 64) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 64, 64);
    gradient.setColorAt(0, QMDesign::accent());
    gradient.setColorAt(1, withOpacity(QMDesign::accent(), 0.6));
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 64, 64), 10, 10);
    p.fillPath(path, gradient);
    const QPixmap symbol =
        symbolIcon(QMProtocolIcon::symbol(protocolType), withOpacity(Qt::white, 0.25)).pixmap(QSize(32, 32), ratio);
    // The 32-point symbol is centred in the tile: (64 - 32) / 2 = 16 on both axes.
    p.drawPixmap(QRect(16, 16, 32, 32), symbol);
    return pm;
}

}  // namespace

MountDetailView::MountDetailView(Mount mount, std::function<void()> onChanged, QWidget* parent)
    : QWidget(parent), mount_(std::move(mount)), onChanged_(std::move(onChanged)) {
    setObjectName(QStringLiteral("MountDetailView"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    buildHeader(page);
    buildActions(page);
    page->addWidget(makeDivider(this));

    tabs_ = new QTabBar(this);
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->setDrawBase(false);
    tabs_->setExpanding(false);
    const std::pair<QString, Tab> segments[] = {
        {tr("Overview"), overview}, {tr("Sync"), sync}, {tr("Activity"), activity}, {tr("Files"), files}};
    for (const auto& [title, tab] : segments) {
        // The tab's enum value travels with it as data, so code that needs a tab goes by this
        // value and not by its position in the bar.
        tabs_->setTabData(tabs_->addTab(title), static_cast<int>(tab));
    }
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(16, 12, 16, 8);
    tabRow->addStretch();
    tabRow->addWidget(tabs_);
    tabRow->addStretch();
    page->addLayout(tabRow);
    page->addWidget(makeDivider(this));
    contentHost_ = new QVBoxLayout;
    contentHost_->setContentsMargins(0, 0, 0, 0);
    page->addLayout(contentHost_, 1);
    // Connected only after the tabs are added, because QTabBar emits currentChanged for the first
    // tab it receives, and the handler needs contentHost_. The first page is therefore built by
    // the explicit call at the end of the constructor.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        // The bar reports -1 when it has no current tab, and there is no tab data to read then.
        if (index < 0) return;
        selectedTab_ = static_cast<Tab>(tabs_->tabData(index).toInt());
        rebuildTabContent();
    });
    refreshHeader();
    rebuildTabContent();
}

// Creates the header's widgets empty. Their texts, tile and marks come from refreshHeader, so the
// same code serves the first display and later changes of the mount.
void MountDetailView::buildHeader(QVBoxLayout* page) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 24, 24, 24);
    header->setSpacing(24);
    tile_ = new QLabel(this);
    tile_->setObjectName(QStringLiteral("protocolTile"));
    tile_->setFixedSize(64, 64);
    qmCardShadow(tile_);
    header->addWidget(tile_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    name_ = plainLabel({}, QMDesign::Typography::title2(), this);
    name_->setObjectName(QStringLiteral("name"));
    subtitle_ = plainLabel({}, QMDesign::Typography::body(), this);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    marks_ = new QWidget(this);
    texts->addWidget(name_);
    texts->addWidget(subtitle_);
    texts->addWidget(marks_);
    header->addLayout(texts, 1);
    page->addLayout(header);
}

// Builds the buttons once. Their handlers read mount_ when clicked, not when connected, so they
// act on whichever mount setMount stored last.
void MountDetailView::buildActions(QVBoxLayout* page) {
    auto* actions = new QWidget(this);
    actions->setObjectName(QStringLiteral("actions"));
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(24, 0, 24, 16);
    row->setSpacing(8);
    auto* open = new QPushButton(symbolIcon("folder.fill", QMDesign::accent()), tr("Open in File Manager"), actions);
    open->setObjectName(QStringLiteral("openInFileManager"));
    open->setDefault(true);
    connect(open, &QPushButton::clicked, this, [this] { openInFileManager(); });
    row->addWidget(open);
    auto* editButton = new QPushButton(symbolIcon("gearshape", QMDesign::textSecondary()), tr("Edit"), actions);
    editButton->setObjectName(QStringLiteral("edit"));
    connect(editButton, &QPushButton::clicked, this, [this] { edit(); });
    row->addWidget(editButton);
    reconnect_ = new QPushButton(symbolIcon("arrow.triangle.2.circlepath", QMDesign::textSecondary()), tr("Reconnect"),
                                 actions);
    reconnect_->setObjectName(QStringLiteral("reconnect"));
    connect(reconnect_, &QPushButton::clicked, this, [this] { reconnect(); });
    row->addWidget(reconnect_);
    row->addStretch();
    actions->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position arrives in the coordinates of the actions widget and must be mapped to the
    // screen for the menu. exec returns only when the menu has closed, so a menu on the stack
    // lives long enough.
    connect(actions, &QWidget::customContextMenuRequested, this, [this, actions](const QPoint& at) {
        QMenu menu(this);
        menu.addAction(tr("Reindex"), this, [this] { reindex(); });
        menu.exec(actions->mapToGlobal(at));
    });
    page->addWidget(actions);
}

// Takes a new state of the same mount or a different mount. For the same mount, the overview is
// rebuilt because it prints the mount's fields. The other tabs keep their widgets, and with them
// what those have gathered or scrolled to, and at most the pause label changes.
void MountDetailView::setMount(Mount mount) {
    // Compared before the assignment below, which would make the two identifiers equal.
    const bool other = mount.uuid != mount_.uuid;
    mount_ = std::move(mount);
    refreshHeader();
    if (other || selectedTab_ == overview) {
        rebuildTabContent();
    } else {
        refreshPauseLabel();
    }
}

// Page changes run through the tab bar's signal, so choosing the tab already shown rebuilds
// nothing. An index of -1 from tabIndex is ignored by the bar.
void MountDetailView::selectTab(Tab tab) { tabs_->setCurrentIndex(tabIndex(tab)); }

void MountDetailView::focusMainAction() {
    // Finds the button by the object name given in buildActions; if the two names differ, this
    // does nothing.
    if (auto* open = findChild<QPushButton*>(QStringLiteral("openInFileManager"))) open->setFocus(Qt::OtherFocusReason);
}

int MountDetailView::tabIndex(Tab tab) const {
    for (int i = 0; i < tabs_->count(); ++i)
        if (tabs_->tabData(i).toInt() == tab) return i;
    return -1;
}

void MountDetailView::refreshHeader() {
    tile_->setPixmap(protocolTile(mount_.protocolType));
    name_->setText(QString::fromStdString(mount_.displayName));
    subtitle_->setText(upper(mount_.protocolType) + QStringLiteral(" · ") + QString::fromStdString(mount_.host));
    // A widget accepts a new layout only after the old one is gone. Deleting the layout leaves the
    // widgets it arranged alive, so they are deleted separately below.
    delete marks_->layout();
    // Only direct children are listed, since deleting one also deletes its descendants. A
    // recursive list would still hold pointers to those.
    for (auto* child : marks_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    auto* marks = new QHBoxLayout(marks_);
    marks->setContentsMargins(0, 0, 0, 0);
    marks->setSpacing(8);
    marks->addWidget(new StatusPill(mount_.isEnabled, marks_));
    if (mount_.useTailscale) marks->addWidget(tailscaleBadge(marks_));
    marks->addStretch();
}

// Replaces the page below the tab bar with a fresh one for selectedTab_. It serves the first
// display, a tab change and a new mount alike.
void MountDetailView::rebuildTabContent() {
    if (content_) {
        // The old page lives on until the event loop handles deleteLater, so it is hidden and
        // taken out of the layout first. Otherwise it could show beside the new page for a moment.
        content_->hide();
        contentHost_->removeWidget(content_);
        content_->deleteLater();
    }
    // The button belongs to the page just discarded. Cleared here, it makes refreshPauseLabel do
    // nothing until syncTab sets it again.
    pauseButton_ = nullptr;
    switch (selectedTab_) {
    case overview: content_ = overviewTab(); break;
    case sync: content_ = syncTab(); break;
    case activity: content_ = new ActivityFeedView(mount_.uuid.uuidString(), this); break;
    case files: content_ = filesTab(); break;
    }
    contentHost_->addWidget(content_);
    // The page first shows the counts kept from the last load, and the new ones replace them when
    // they arrive.
    if (selectedTab_ == sync) loadSyncStats();
}

QWidget* MountDetailView::overviewTab() {
    auto* tab = new QWidget(this);
    tab->setObjectName(QStringLiteral("overviewTab"));
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(16, 16, 16, 16);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(10);
    auto row = [&](const QString& label, const QString& value, const char* symbol) {
        // An empty QGridLayout already reports one row, so the first entry goes into row 1 and row
        // 0 stays empty. Taking the next row from the grid lets the optional port and user name
        // drop out without leaving a gap.
        const int at = grid->rowCount();
        auto* name = new QWidget(tab);
        auto* nameLayout = new QHBoxLayout(name);
        nameLayout->setContentsMargins(0, 0, 0, 0);
        nameLayout->setSpacing(6);
        auto* icon = new QLabel(name);
        icon->setPixmap(symbolIcon(symbol, QMDesign::textSecondary()).pixmap(14, 14));
        nameLayout->addWidget(icon);
        QFont captionFont = QMDesign::Typography::caption();
        captionFont.setWeight(QFont::Medium);
        auto* text = plainLabel(label, captionFont, name);
        text->setForegroundRole(QPalette::PlaceholderText);
        nameLayout->addWidget(text);
        nameLayout->addStretch();
        name->setMinimumWidth(110);
        grid->addWidget(name, at, 0, Qt::AlignLeft | Qt::AlignVCenter);
        auto* shown = plainLabel(value, QMDesign::Typography::body(), tab);
        // The name contains the translated label, such as "value:Host" in English, so a lookup by
        // name depends on the interface language.
        shown->setObjectName(QStringLiteral("value:") + label);
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(shown, at, 1, Qt::AlignLeft | Qt::AlignVCenter);
    };
    row(tr("Protocol"), upper(mount_.protocolType), "network");
    row(tr("Host"), QString::fromStdString(mount_.host), "server.rack");
    if (mount_.port) row(tr("Port"), QString::number(*mount_.port), "number");
    row(tr("Share / Path"), QString::fromStdString(mount_.sharePath), "folder");
    if (mount_.username) row(tr("Username"), QString::fromStdString(*mount_.username), "person");
    row(tr("Auto-mount"), mount_.isEnabled ? tr("On") : tr("Off"), "circle.fill");
    // QDateTime turns the milliseconds into local time, so the day shown is the user's: a mount
    // created at 23:30 UTC shows the next day in a zone one hour ahead.
    const auto added = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(mount_.createdAt.time_since_epoch()).count());
    row(tr("Added"), QLocale().toString(added.date(), QLocale::ShortFormat), "calendar");
    grid->setColumnStretch(1, 1);
    outer->addLayout(grid);
    outer->addStretch();
    return tab;
}

// Builds one card with a number and its caption. The name goes on the number's label, where
// loadSyncStats looks for it to update the value without rebuilding the page.
QWidget* MountDetailView::statCard(const QString& title, int value, const char* symbol, const QString& name,
                                   QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("card"));
    // The selector with #card matters because QLabel is itself a QFrame: a rule for QFrame alone
    // would also paint the background behind the labels inside. HexArgb keeps the alpha, which the
    // plain colour name would lose.
    card->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border-radius: 10px; }")
                            .arg(withOpacity(QMDesign::cardBackground(), 0.7).name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(8);
    auto* icon = new QLabel(card);
    icon->setPixmap(symbolIcon(symbol, QMDesign::accent()).pixmap(20, 20));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* number = plainLabel(QString::number(value), QMDesign::Typography::title3(), card);
    number->setObjectName(name);
    texts->addWidget(number);
    auto* caption = plainLabel(title, QMDesign::Typography::caption(), card);
    caption->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(caption);
    row->addLayout(texts);
    row->addStretch();
    return card;
}

// Builds the sync page from the counts at hand, without waiting for the queue, and leaves the
// fresh numbers to loadSyncStats.
QWidget* MountDetailView::syncTab() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("syncTab"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* stack = new QVBoxLayout(inner);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(20);
    auto* cards = new QHBoxLayout;
    cards->setSpacing(16);
    cards->addWidget(
        statCard(tr("Queue"), pendingOps_, "arrow.triangle.2.circlepath", QStringLiteral("queueCount"), inner));
    cards->addWidget(
        statCard(tr("Failed"), deadLetterCount_, "exclamationmark.triangle", QStringLiteral("failedCount"), inner));
    stack->addLayout(cards);
    stack->addWidget(new BandwidthGraphView(mount_.uuid.uuidString(), inner));
    stack->addWidget(makeDivider(inner));
    auto* heading = plainLabel(tr("SYNC CONTROL"), QMDesign::sectionHeaderStyle(), inner);
    heading->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(heading);
    pauseButton_ = new QPushButton(inner);
    pauseButton_->setObjectName(QStringLiteral("pauseSync"));
    connect(pauseButton_, &QPushButton::clicked, this, [this] { togglePause(); });
    stack->addWidget(pauseButton_, 0, Qt::AlignLeft);
    stack->addStretch();
    // The inner widget gets its layout before it is handed over, as QScrollArea requires for the
    // content to be sized and shown properly.
    scroll->setWidget(inner);
    // Must follow the creation of the button, which has no text until this call asks the engine
    // for the mount's state.
    refreshPauseLabel();
    return scroll;
}

QWidget* MountDetailView::filesTab() {
    auto* tab = new QWidget(this);
    tab->setObjectName(QStringLiteral("filesTab"));
    auto* stack = new QVBoxLayout(tab);
    stack->addStretch();
    auto* icon = new QLabel(tab);
    icon->setPixmap(symbolIcon("folder.badge.questionmark", QMDesign::textTertiary()).pixmap(48, 48));
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    auto* title = plainLabel(tr("File Browser"), QMDesign::Typography::title3(), tab);
    stack->addWidget(title, 0, Qt::AlignHCenter);
    auto* text = plainLabel(tr("File browsing requires an active connection.\nThis feature will be available after "
                               "mounting."),
                            QMDesign::Typography::body(), tab);
    text->setObjectName(QStringLiteral("filesDescription"));
    text->setAlignment(Qt::AlignHCenter);
    text->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(text, 0, Qt::AlignHCenter);
    stack->addStretch();
    return tab;
}

// Reads both counts on the task pool and writes them to the fields and, if the sync page is
// showing, to its labels. Neither query is given this mount.
void MountDetailView::loadSyncStats() {
    struct Counts {
        int due = 0;
        int dead = 0;
    };
    const auto ticket = statLoads_.begin();
    runInBackground(
        this,
        [] {
            Counts c;
            // The two reads are guarded separately, so a failure in one leaves its count at 0 and
            // does not cost the other.
            try {
                c.due = static_cast<int>(SyncQueue::shared().dueOps(kDueLimit).size());
            } catch (...) {
            }
            try {
                c.dead = SyncQueue::shared().deadLetterCount();
            } catch (...) {
            }
            return c;
        },
        [this, ticket](Counts c) {
            // A load whose ticket is no longer current ends here, before it touches a field or
            // emits the signal.
            if (!ticket.isCurrent()) return;
            pendingOps_ = c.due;
            deadLetterCount_ = c.dead;
            // The user may have changed tabs in the meantime. The labels are then not found, but
            // the fields keep the counts for the next time syncTab runs.
            if (content_) {
                if (auto* q = content_->findChild<QLabel*>(QStringLiteral("queueCount"))) q->setNum(pendingOps_);
                if (auto* f = content_->findChild<QLabel*>(QStringLiteral("failedCount"))) f->setNum(deadLetterCount_);
            }
            emit syncStatsLoaded();
        });
}

void MountDetailView::refreshPauseLabel() {
    if (!pauseButton_) return;
    const bool paused = SyncEngine::shared().isPaused(mount_.uuid.uuidString());
    pauseButton_->setText(paused ? tr("Resume Sync") : tr("Pause Sync"));
}

void MountDetailView::openInFileManager() {
    // The task gets its own copy, as this view may hold another mount or be gone by the time it
    // runs. Nothing is reported back, so no receiver is needed.
    const Mount m = mount_;
    platform::TaskPool::shared().submit([m] { MountLauncher::openInFinder(m); });
}

void MountDetailView::reindex() {
    const Mount m = mount_;
    platform::TaskPool::shared().submit([m] { MountRegistrar::shared().reimportForSpotlight(m); });
}

void MountDetailView::edit() {
    auto* sheet = makeSheet(this, new MountSettingsView(mount_), QSize(520, 480), QStringLiteral("settingsSheet"));
    // Runs however the sheet was closed, by accepting or by cancelling. The sheet is shown with
    // open, which returns at once, so this signal is the only way its end is noticed.
    connect(sheet, &QDialog::finished, this, [this] {
        if (onChanged_) onChanged_();
    });
    sheet->open();
}

// Runs the reconnect in the background, with the button disabled and relabelled until it ends.
void MountDetailView::reconnect() {
    // The disabled button stops further clicks, and this flag stops calls that do not come from
    // the button.
    if (isReconnecting_) return;
    isReconnecting_ = true;
    // The disabled button loses the focus; it comes back to it when the reconnect ends.
    const bool hadFocus = reconnect_->hasFocus();
    reconnect_->setText(tr("Reconnecting…"));
    reconnect_->setEnabled(false);
    const Mount m = mount_;
    // Serves success and failure alike, so the button comes back in both cases and the error
    // itself is not shown. It may use the view freely because runInBackground calls it only while
    // the view exists.
    auto finish = [this, hadFocus] {
        if (onChanged_) onChanged_();
        isReconnecting_ = false;
        reconnect_->setText(tr("Reconnect"));
        reconnect_->setEnabled(true);
        // Comes after setEnabled, since a disabled widget cannot take the focus. Without hadFocus,
        // a user who had moved on would have the focus pulled back here.
        if (hadFocus) reconnect_->setFocus(Qt::OtherFocusReason);
        emit reconnectFinished();
    };
    runInBackground(
        this, [m] { MountRegistrar::shared().reconnect(m); }, finish, [finish](std::exception_ptr) { finish(); });
}

void MountDetailView::togglePause() {
    const std::string uuid = mount_.uuid.uuidString();
    // The direction is settled at the click and captured, so the task carries out that one choice
    // even if the engine's state changes before it starts.
    const bool resume = SyncEngine::shared().isPaused(uuid);
    runInBackground(
        this,
        [uuid, resume] {
            if (resume) {
                SyncEngine::shared().resumeMount(uuid);
            } else {
                SyncEngine::shared().pauseMount(uuid);
            }
        },
        [this] {
            // Reached only when the engine call did not throw; with no failure handler given, an
            // error leaves the label as it was and pauseFinished is not emitted. The label is read
            // from the engine again instead of being flipped, and is left alone if the sync page
            // has been replaced by another tab.
            if (onChanged_) onChanged_();
            refreshPauseLabel();
            emit pauseFinished();
        });
}

}  // namespace qm::ui
