/*
 * Presents a file's versions as rows with painted buttons, and leads a row's command through to a
 * confirmation or a comparison sheet. The first show starts the listing; from then on each
 * stateChanged from the model refreshes the choice between the loading, error, empty and list
 * pages. Mouse hits and keyboard actions both emit the delegate's signals, which the constructor
 * connects to the model. The model answers with restoreConfirmationRequested or diffReady, and the
 * dialogs opened for these report their end back to it. A dialog pointer is set while its dialog
 * is open and cleared when it finishes.
 */
#include "QuillmereUI/files/VersionHistoryView.hpp"

#include "QuillmereUI/kit/Formatters.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/files/TextDiffView.hpp"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace qm::ui {

namespace {
constexpr int sidePadding = 14;
constexpr int buttonHeight = 22;

QFont badgeFont() {
    QFont f = QMDesign::Typography::caption2();
    f.setWeight(QFont::DemiBold);
    return f;
}

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const QColor& colour) {
    auto* l = new QLabel(text, parent);
    // Error texts pass through here too, and plain text keeps anything like markup in them from
    // being rendered.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, colour);
    l->setPalette(pal);
    return l;
}

QLabel* symbol(QWidget* parent, const std::string& name, const QColor& colour, int size) {
    auto* l = new QLabel(parent);
    l->setPixmap(symbolIcon(name, colour).pixmap(size, size));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// A page of centred pieces, stacked with 12 points between them.
QWidget* centredStack(QWidget* parent, std::initializer_list<QWidget*> pieces) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->addStretch(1);
    for (auto* w : pieces) layout->addWidget(w, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}

int buttonWidth(const QString& text) {
    return QFontMetrics(QApplication::font()).horizontalAdvance(text) + 20;
}
}  // namespace

VersionRowDelegate::VersionRowDelegate(const VersionHistoryModel* model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

// Places the buttons from the right edge inwards. In a row whose right edge is 399, with captions
// making 70 and 76 pixels, Restore starts at 399 - 14 - 70 = 315 and Compare at 315 - 8 - 76 =
// 231. paint() and editorEvent() both ask here, so the painted and the clickable areas stay the
// same.
VersionRowDelegate::Buttons VersionRowDelegate::buttons(const QRect& r, int row) const {
    Buttons b;
    // The current version keeps its null rectangles: paint() skips the buttons then, and no click
    // can fall inside them.
    if (model_->versions()[static_cast<std::size_t>(row)].isCurrentVersion) return b;
    const int top = r.center().y() - buttonHeight / 2;
    const int restoreWidth = buttonWidth(tr("Restore"));
    const int compareWidth = buttonWidth(tr("Compare"));
    b.restore = QRect(r.right() - sidePadding - restoreWidth, top, restoreWidth, buttonHeight);
    b.compare = QRect(b.restore.left() - 8 - compareWidth, top, compareWidth, buttonHeight);
    return b;
}

QSize VersionRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Two text lines with 3 pixels between them, plus 20 that paint() spreads above and below by
    // centring the block. The height does not depend on the row.
    return {option.rect.width(), QFontMetrics(QMDesign::Typography::callout()).height() + 3 +
                                     QFontMetrics(QMDesign::Typography::caption()).height() + 8 + 12};
}

void VersionRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& v = model_->versions()[static_cast<std::size_t>(index.row())];
    const QRect r = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QFontMetrics dateMetrics(QMDesign::Typography::callout());
    const QFontMetrics sizeMetrics(QMDesign::Typography::caption());
    const int block = dateMetrics.height() + 3 + sizeMetrics.height();
    int y = r.center().y() - block / 2;
    const int left = r.left() + sidePadding;

    const QString date = abbreviatedDateTime(v.modifiedAt);
    p->setFont(QMDesign::Typography::callout());
    p->setPen(QMDesign::textPrimary());
    p->drawText(QRect(left, y, r.width(), dateMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, date);
    if (v.isCurrentVersion) {
        const QFontMetrics bm(badgeFont());
        const QString text = tr("Current");
        // Follows the measured date after 8 pixels, with 6 pixels beside the text and 2 above and
        // below it. Halving the height difference can give half pixels, hence the floating-point
        // rectangle.
        const QRectF capsule(left + dateMetrics.horizontalAdvance(date) + 8,
                             y + (dateMetrics.height() - bm.height() - 4) / 2.0, bm.horizontalAdvance(text) + 12,
                             bm.height() + 4);
        QPainterPath path;
        path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        p->fillPath(path, withOpacity(QMDesign::accent(), 0.15));
        p->setFont(badgeFont());
        p->setPen(QMDesign::accent());
        p->drawText(capsule, Qt::AlignCenter, text);
    }
    y += dateMetrics.height() + 3;
    p->setFont(QMDesign::Typography::caption());
    p->setPen(QMDesign::textSecondary());
    p->drawText(QRect(left, y, r.width(), sizeMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                fileByteCount(v.sizeBytes));

    const auto b = buttons(r, index.row());
    if (!b.compare.isNull()) {
        auto* style = option.widget ? option.widget->style() : QApplication::style();
        for (const auto& [rect, text, prominent] :
             {std::tuple{b.compare, tr("Compare"), false}, std::tuple{b.restore, tr("Restore"), true}}) {
            // These are pictures of buttons, not widgets; editorEvent() gives them their effect.
            QStyleOptionButton button;
            button.rect = rect;
            button.text = text;
            button.state = QStyle::State_Enabled | QStyle::State_Raised;
            if (prominent) {
                button.features = QStyleOptionButton::DefaultButton;
                button.palette.setColor(QPalette::Button, QMDesign::accent());
                button.palette.setColor(QPalette::ButtonText, Qt::white);
            }
            style->drawControl(QStyle::CE_PushButton, &button, p, option.widget);
        }
    }
    p->fillRect(QRect(r.left() + sidePadding, r.bottom(), r.width() - 2 * sidePadding, 1),
                withOpacity(QMDesign::textSecondary(), 0.2));
    p->restore();
    paintRowFocus(p, option);
}

bool VersionRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    // A button acts when the mouse is released over it; other events go on to the view unhandled.
    // The type check is also what makes the cast below valid.
    if (event->type() != QEvent::MouseButtonRelease || !index.isValid()) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const auto b = buttons(option.rect, index.row());
    const QPoint at = mouse->position().toPoint();
    if (b.compare.contains(at)) {
        emit compareRequested(index.row());
        return true;
    }
    if (b.restore.contains(at)) {
        emit restoreRequested(index.row());
        return true;
    }
    return false;
}

VersionHistoryView::VersionHistoryView(const Mount& mount, const QMPath& path, AdapterSource source, QWidget* parent)
    : QWidget(parent), model_(new VersionHistoryModel(mount, path, std::move(source), this)),
      delegate_(new VersionRowDelegate(model_, this)), content_(new QStackedWidget(this)), error_(nullptr),
      hint_(nullptr), list_(new QListView(this)) {
    setObjectName(QStringLiteral("versionHistoryView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const auto header = makeSheetHeader(this, tr("Version History"), tr("Done"));
    connect(header.button, &QPushButton::clicked, this, &VersionHistoryView::doneRequested);
    layout->addWidget(header.widget);
    layout->addWidget(makeDivider(this));

    auto* spinner = new QProgressBar(this);
    // Minimum and maximum both 0 make the bar a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    // A stacked widget appends a page whose index lies beyond its count, so pages must go in by
    // ascending index to end up under their constants.
    content_->insertWidget(
        loadingPage, centredStack(this, {spinner, label(this, tr("Loading history\u2026"), QMDesign::Typography::body(),
                                                        QMDesign::textSecondary())}));

    error_ = label(this, QString(), QMDesign::Typography::body(), QMDesign::textSecondary());
    error_->setObjectName(QStringLiteral("historyError"));
    content_->insertWidget(
        errorPage, centredStack(this, {symbol(this, "exclamationmark.triangle", QColor(255, 149, 0), 40), error_}));

    list_->setObjectName(QStringLiteral("versionRows"));
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Holds because sizeHint() ignores the index; a delegate with differing row heights would need
    // this off.
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    content_->insertWidget(listPage, list_);

    hint_ = label(this, tr("Version history requires S3/R2 or Nextcloud."), QMDesign::Typography::caption(),
                  QMDesign::textTertiary());
    hint_->setObjectName(QStringLiteral("historyHint"));
    hint_->setVisible(model_->showsProtocolHint());
    content_->insertWidget(emptyPage,
                           centredStack(this, {symbol(this, "clock.badge.xmark", QMDesign::textSecondary(), 36),
                                               label(this, tr("No version history available"),
                                                     QMDesign::Typography::body(), QMDesign::textSecondary()),
                                               hint_}));
    layout->addWidget(content_, 1);

    // "Compare" and "Restore" from the keyboard: Return or the Menu key opens the row's menu.
    list_->setAccessibleName(tr("Versions"));
    attachRowActions(list_, [this](int row) {
        std::vector<RowAction> actions;
        // The range is tested before versions() is indexed. The current version gets no menu
        // entries, just as it gets no buttons.
        if (row < 0 || row >= model_->rowCount() ||
            model_->versions()[static_cast<std::size_t>(row)].isCurrentVersion) {
            return actions;
        }
        actions.push_back({tr("Compare"), [this, row] { emit delegate_->compareRequested(row); }});
        actions.push_back({tr("Restore"), [this, row] { emit delegate_->restoreRequested(row); }});
        return actions;
    });
    // The row is looked up when the signal arrives, and the model copies the entry it is given, so
    // replacing the list later does not affect a running comparison or a pending confirmation.
    connect(delegate_, &VersionRowDelegate::compareRequested, model_,
            [this](int row) { model_->compare(model_->versions()[static_cast<std::size_t>(row)]); });
    connect(delegate_, &VersionRowDelegate::restoreRequested, model_,
            [this](int row) { model_->requestRestore(model_->versions()[static_cast<std::size_t>(row)]); });
    connect(model_, &VersionHistoryModel::stateChanged, this, &VersionHistoryView::updateContent);
    connect(model_, &VersionHistoryModel::restoreConfirmationRequested, this, &VersionHistoryView::askToRestore);
    connect(model_, &VersionHistoryModel::diffReady, this, &VersionHistoryView::showDiff);
    updateContent();
}

void VersionHistoryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Showing the view again after hiding it keeps the list it has.
    if (started_) return;
    started_ = true;
    model_->loadVersions();
}

void VersionHistoryView::updateContent() {
    showLoadState(content_, error_, model_->isLoading(), model_->errorMessage(), model_->versions().empty());
}

QString VersionHistoryView::contentVariant() const { return loadPageName(content_); }

QString VersionHistoryView::errorText() const { return error_->text(); }

// Asked relative to this view, so the answer does not depend on the view itself being on screen.
// While another page is in front, the hint's page is hidden and the result is empty.
QString VersionHistoryView::emptyHint() const { return hint_->isVisibleTo(this) ? hint_->text() : QString(); }

void VersionHistoryView::askToRestore() {
    // One box at a time: a request made while it is open brings up no second one.
    if (confirmation_) return;
    confirmation_ = new QMessageBox(this);
    confirmation_->setObjectName(QStringLiteral("restoreConfirmation"));
    confirmation_->setWindowModality(Qt::WindowModal);
    // The box deletes itself on closing, so the finished handler must clear the pointer.
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setIcon(QMessageBox::Question);
    confirmation_->setText(tr("Restore this version?"));
    confirmation_->setInformativeText(tr("The current version will be saved alongside the restored file."));
    auto* restore = confirmation_->addButton(tr("Restore"), QMessageBox::AcceptRole);
    auto* cancel = confirmation_->addButton(tr("Cancel"), QMessageBox::RejectRole);
    confirmation_->setDefaultButton(restore);
    // Escape and closing the window count as Cancel, while Return takes the default button,
    // Restore.
    confirmation_->setEscapeButton(cancel);
    connect(confirmation_, &QMessageBox::finished, this, [this, restore] {
        // Read while the pointer is still set; it is cleared before the model is called, so a new
        // request could open its own box.
        const bool confirmed = confirmation_->clickedButton() == restore;
        confirmation_ = nullptr;
        if (confirmed) {
            model_->confirmRestore();
        } else {
            model_->cancelRestore();
        }
    });
    // Returns at once; the answer comes through the handler above.
    confirmation_->open();
}

void VersionHistoryView::showDiff() {
    const auto& texts = model_->showDiff();
    if (!texts) return;
    if (diffSheet_) {
        // A newer comparison replaces the texts of the open sheet.
        diffSheet_->disconnect(this);
        // The finished handler is already disconnected. If it ran here, closeDiff() would clear
        // the optional that texts refers to before the new view is built from it.
        diffSheet_->close();
    }
    diffView_ = new TextDiffView(texts->old, texts->current, model_->filename());
    diffSheet_ = makeSheet(this, diffView_, QSize(760, 500), QStringLiteral("diffSheet"));
    connect(diffView_, &TextDiffView::closeRequested, diffSheet_, &QDialog::accept);
    // Covers the Close button, which ends in accept(), and other ways of dismissing the sheet.
    // closeDiff() then releases both texts in the model.
    connect(diffSheet_, &QDialog::finished, this, [this] {
        diffSheet_ = nullptr;
        diffView_ = nullptr;
        model_->closeDiff();
    });
    diffSheet_->open();
}

}  // namespace qm::ui
