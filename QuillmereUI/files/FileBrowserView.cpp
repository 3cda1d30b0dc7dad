/*
 * Builds the browser page and keeps it in step with its FileBrowserModel. Clicks, keyboard actions
 * and crumbs call the model or open a menu or sheet, and the model answers with stateChanged,
 * which rebuilds the crumb bar and chooses the loading, error, list or empty page. The model is
 * started by the first show event, so constructing the view reads nothing. Row requests arrive as
 * row numbers and are checked against the current listing, which may have been replaced in the
 * meantime.
 */
#include "QuillmereUI/files/FileBrowserView.hpp"

#include "QuillmereUI/files/FileBrowserRow.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/files/VersionHistoryView.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace qm::ui {

namespace {

// Button and menu titles take "&" as a mnemonic mark: outside text keeps its own.
QString literal(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// Equal stretches above and below keep the inner widget in the middle, at its own size, however
// tall the page becomes.
QWidget* centred(QWidget* parent, QWidget* inner) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->addStretch(1);
    layout->addWidget(inner, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return box;
}
}  // namespace

// The delegate takes the model pointer, so model_ has to stay declared before delegate_: members
// are initialised in declaration order, whatever this list says. The crumb layout starts as null
// because its holder widget is only made in the body.
FileBrowserView::FileBrowserView(const Mount& mount, AdapterSource source, QWidget* parent)
    : QWidget(parent), model_(new FileBrowserModel(mount, std::move(source), this)),
      delegate_(new FileBrowserRowDelegate(model_, this)), crumbRow_(nullptr), content_(new QStackedWidget(this)),
      error_(new QLabel(this)), list_(new QListView(this)) {
    setObjectName(QStringLiteral("fileBrowserView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The scroll area lets a deep path grow wider than the view without forcing the window to
    // widen.
    auto* crumbScroll = new QScrollArea(this);
    crumbScroll->setObjectName(QStringLiteral("crumbBar"));
    crumbScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbScroll->setFrameShape(QFrame::NoFrame);
    // Lets the holder fill the bar's width, so the stretch after the last crumb can push the
    // crumbs to the left.
    crumbScroll->setWidgetResizable(true);
    auto* crumbHolder = new QWidget(crumbScroll);
    crumbRow_ = new QHBoxLayout(crumbHolder);
    crumbRow_->setContentsMargins(16, 8, 16, 8);
    crumbRow_->setSpacing(4);
    crumbScroll->setWidget(crumbHolder);
    // The 16 covers the layout's margins of 8 above and 8 below, and 12 more is left around the
    // text: a font height of 14 gives a bar of 42.
    crumbScroll->setFixedHeight(QFontMetrics(QMDesign::Typography::caption()).height() + 16 + 12);
    layout->addWidget(crumbScroll);
    layout->addWidget(makeDivider(this));

    auto* spinner = new QProgressBar(this);
    // An empty range makes Qt show a busy indicator instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    // insertWidget appends when the index is past the end, so the pages must be inserted in the
    // order of their constants to land at those indexes.
    content_->insertWidget(loadingPage, centred(this, spinner));

    error_->setObjectName(QStringLiteral("browserError"));
    // Error text can carry words from outside; as plain text, any markup in it is shown literally.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    error_->setContentsMargins(16, 16, 16, 16);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QMDesign::red());
    error_->setPalette(red);
    content_->insertWidget(errorPage, error_);

    list_->setObjectName(QStringLiteral("browserRows"));
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    // Without tracking, the list gets move events only while a button is held, and the delegate's
    // hover tint depends on following the pointer.
    list_->setMouseTracking(true);
    // Lets the list reuse one row's size for all rows, which holds because the delegate's sizeHint
    // does not look at the item.
    list_->setUniformItemSizes(true);
    // Lays rows out in batches, so a very large folder does not block the window while it is
    // arranged.
    list_->setLayoutMode(QListView::Batched);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    content_->insertWidget(listPage, list_);

    auto* empty = new QLabel(tr("Empty folder"), this);
    empty->setObjectName(QStringLiteral("emptyFolder"));
    QPalette secondary = empty->palette();
    secondary.setColor(QPalette::WindowText, QMDesign::textSecondary());
    empty->setPalette(secondary);
    empty->setAlignment(Qt::AlignCenter);
    content_->insertWidget(emptyPage, empty);
    layout->addWidget(content_, 1);

    connect(delegate_, &FileBrowserRowDelegate::rowActivated, model_, &FileBrowserModel::activate);
    // The history button and the policy badge from the keyboard: Return opens a folder, the row's
    // menu holds "Version History" and the three policies.
    list_->setAccessibleName(tr("Files"));
    // The first callback gives a row's actions, with history for files only and nothing for a row
    // that is out of range. The second opens a folder and returns false when it did nothing.
    attachRowActions(
        list_,
        [this](int row) {
            std::vector<RowAction> actions;
            if (row < 0 || row >= model_->rowCount()) return actions;
            if (!model_->items()[static_cast<std::size_t>(row)].isDirectory) {
                actions.push_back({tr("Version History"), [this, row] { showHistory(row); }});
            }
            // Copied so that the policy goes to the item the actions were made for, even if a new
            // listing puts another item on this row.
            const QMItemMetadata item = model_->items()[static_cast<std::size_t>(row)];
            for (const auto& choice : policyChoices()) {
                actions.push_back(
                    {tr(choice.title), [this, item, policy = choice.policy] { model_->setPolicy(item, policy); }});
            }
            return actions;
        },
        [this](int row) {
            if (row < 0 || row >= model_->rowCount() || !model_->items()[static_cast<std::size_t>(row)].isDirectory) {
                return false;
            }
            model_->activate(row);
            return true;
        });
    connect(delegate_, &FileBrowserRowDelegate::historyRequested, this, &FileBrowserView::showHistory);
    connect(delegate_, &FileBrowserRowDelegate::policyMenuRequested, this, &FileBrowserView::openPolicyMenu);
    connect(model_, &FileBrowserModel::stateChanged, this, [this] {
        rebuildCrumbs();
        updateContent();
    });
    // The model emits nothing before it is started, so the first crumbs and page are set directly.
    rebuildCrumbs();
    updateContent();
}

void FileBrowserView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Hiding and showing the view again keeps the folder and its listing instead of reading them
    // once more.
    if (started_) return;
    started_ = true;
    model_->start();
}

QList<QPushButton*> FileBrowserView::crumbs() const {
    QList<QPushButton*> out;
    for (int i = 0; i < crumbRow_->count(); ++i) {
        // Chevrons fail the cast, and the final stretch has no widget, which the cast passes on as
        // null.
        if (auto* b = qobject_cast<QPushButton*>(crumbRow_->itemAt(i)->widget())) out << b;
    }
    return out;
}

void FileBrowserView::rebuildCrumbs() {
    while (auto* item = crumbRow_->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            // A crumb's click leads through setCurrentPath and stateChanged to this line while
            // that button is still emitting, so deleting it at once would destroy the sender. It
            // is hidden first because it would otherwise stay visible until the event loop removes
            // it.
            item->widget()->deleteLater();
        }
        // takeAt hands over the layout item, which is separate from the widget it held.
        delete item;
    }
    auto* holder = crumbRow_->parentWidget();
    QFont font = QMDesign::Typography::caption();
    font.setWeight(QFont::Medium);
    auto addCrumb = [&](const QMPath& path, const QString& label) {
        auto* b = new QPushButton(literal(label), holder);
        b->setObjectName(QStringLiteral("crumb"));
        b->setProperty("path", QString::fromStdString(path.description()));
        b->setFlat(true);
        b->setFont(font);
        b->setCursor(Qt::PointingHandCursor);
        const bool current = path == model_->currentPath();
        b->setProperty("current", current);
        QPalette pal = b->palette();
        pal.setColor(QPalette::ButtonText, current ? QMDesign::textPrimary() : QMDesign::accent());
        b->setPalette(pal);
        b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 2px; }"));
        // The path is captured by value because the button outlives the vector being looped over
        // below.
        connect(b, &QPushButton::clicked, model_, [this, path] { model_->setCurrentPath(path); });
        crumbRow_->addWidget(b);
    };
    // The root crumb is an empty path under the mount's display name. For /a/b the row becomes
    // root, chevron, a, chevron, b and stretch: six layout items, of which crumbs() returns three.
    addCrumb(QMPath(), QString::fromStdString(model_->mount().displayName));
    for (const auto& path : crumbPaths(model_->currentPath())) {
        auto* chevron = new QLabel(holder);
        chevron->setPixmap(symbolIcon("chevron.right", QMDesign::textTertiary()).pixmap(10, 10));
        crumbRow_->addWidget(chevron);
        addCrumb(path, QString::fromStdString(path.name()));
    }
    crumbRow_->addStretch(1);
}

void FileBrowserView::updateContent() {
    showLoadState(content_, error_, model_->isLoading(), model_->errorMessage(), model_->items().empty());
}

QString FileBrowserView::contentVariant() const { return loadPageName(content_); }

QString FileBrowserView::errorText() const { return error_->text(); }

void FileBrowserView::openPolicyMenu(int row, QPoint anchor) {
    if (row < 0 || row >= model_->rowCount()) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("policyMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // popup returns at once, so the choice arrives later, when the rows may have changed; the
    // actions therefore hold a copy of the item.
    const QMItemMetadata item = model_->items()[static_cast<std::size_t>(row)];
    for (const auto& choice : policyChoices()) {
        menu->addAction(tr(choice.title), model_,
                        [this, item, policy = choice.policy] { model_->setPolicy(item, policy); });
    }
    menu->popup(anchor);
}

void FileBrowserView::showHistory(int row) {
    if (row < 0 || row >= model_->rowCount()) return;
    // Stays set after the sheet closes, whereas the flag and the sheet pointer are reset.
    historyItem_ = model_->items()[static_cast<std::size_t>(row)];
    showVersionHistory_ = true;
    auto* history = new VersionHistoryView(model_->mount(), historyItem_->path, model_->adapterSource());
    historySheet_ = makeSheet(this, history, QSize(560, 440), QStringLiteral("versionHistorySheet"));
    // The view's own request to finish goes through accept, so it ends in the same finished
    // handler as any other way of closing the dialog.
    connect(history, &VersionHistoryView::doneRequested, historySheet_, &QDialog::accept);
    connect(historySheet_, &QDialog::finished, this, [this] {
        showVersionHistory_ = false;
        historySheet_ = nullptr;
    });
    // open does not wait for the dialog, so the handlers above have to be connected first.
    historySheet_->open();
}

}  // namespace qm::ui
