/*
 * Draws the rows of the file list and turns mouse clicks on them into signals. hitAreas derives
 * the badge and history rectangles from the row's rectangle, and painting, clicking and tooltips
 * all ask it, so what is drawn and what reacts stay together. Items and rules are fetched from the
 * browser model by row number rather than through the index, so the view has to show that model
 * directly, without a proxy that reorders or filters rows. The delegate only reports requests and
 * leaves acting on them to its listeners.
 */
#include "QuillmereUI/files/FileBrowserRow.hpp"

#include "QuillmereUI/files/FileBrowserModel.hpp"
#include "QuillmereUI/kit/Formatters.hpp"
#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace qm::ui {

// An item without a rule takes the onlineOnly case, so its badge looks the same as that of an
// explicit online-only rule.
PolicyBadge policyBadge(const std::optional<SyncRule>& rule) {
    // A free function has no tr of its own, so this lambda supplies the translation context.
    const auto tr = [](const char* text) { return QCoreApplication::translate("FileBrowserRow", text); };
    switch (rule ? rule->policy : ContentPolicy::onlineOnly) {
        case ContentPolicy::onlineOnly: return {tr("\u2601 Online"), QMDesign::textSecondary()};
        case ContentPolicy::alwaysOffline: return {tr("\u2B07 Offline"), QMDesign::accent()};
        case ContentPolicy::excluded: return {tr("\u2717 Excluded"), QMDesign::red()};
        case ContentPolicy::downloaded: return {tr("\u2B07 Downloaded"), QMDesign::accent()};
        case ContentPolicy::pinned: return {tr("\U0001F4CC Pinned"), QColor(255, 149, 0)};
    }
    return {};
}

// Titles are kept as untranslated keys and translated by the caller when it builds a menu. The
// downloaded and pinned policies have badges but are not offered here.
const std::vector<PolicyChoice>& policyChoices() {
    static const std::vector<PolicyChoice> choices = {
        {QT_TRANSLATE_NOOP("qm::ui::FileBrowserView", "Online only"), ContentPolicy::onlineOnly},
        {QT_TRANSLATE_NOOP("qm::ui::FileBrowserView", "Always offline"), ContentPolicy::alwaysOffline},
        {QT_TRANSLATE_NOOP("qm::ui::FileBrowserView", "Excluded"), ContentPolicy::excluded},
    };
    return choices;
}

namespace {
constexpr int rowPadding = 2;
// This and the spacing below are used by both hitAreas and paint, so a change moves the drawing
// and the clickable areas together.
constexpr int sidePadding = 10;
constexpr int spacing = 10;
constexpr int kindWidth = 20;
constexpr int historySize = 22;

QFont badgeFont() {
    QFont f = QMDesign::Typography::caption2();
    f.setWeight(QFont::Medium);
    return f;
}
}  // namespace

FileBrowserRowDelegate::FileBrowserRowDelegate(const FileBrowserModel* browser, QObject* parent)
    : QStyledItemDelegate(parent), browser_(browser) {}

// The row must be a valid position in the model's items; it is not checked here.
FileBrowserRowDelegate::HitAreas FileBrowserRowDelegate::hitAreas(const QRect& r, int row) const {
    const auto& item = browser_->items()[static_cast<std::size_t>(row)];
    const QFontMetrics fm(badgeFont());
    const int badgeWidth = fm.horizontalAdvance(policyBadge(browser_->ruleFor(item)).text) + 18;  // text and arrow
    const int badgeHeight = fm.height() + 6;
    HitAreas h;
    // Laid out from the right edge. In a row from x 0 with width 400, right() is 399, so a badge
    // 70 wide starts at 399 - 10 - 70 = 319, and the history button at 319 - 10 - 22 = 287.
    h.badge = QRect(r.right() - sidePadding - badgeWidth, r.center().y() - badgeHeight / 2, badgeWidth, badgeHeight);
    if (!item.isDirectory) {
        h.history = QRect(h.badge.left() - spacing - historySize, r.center().y() - historySize / 2, historySize,
                          historySize);
    }
    return h;
}

// The height ignores the item, so a folder without a size line is as tall as a file; the list's
// uniform item sizes depend on this. With two text lines totalling 30 it is 30 + 4 + 8 = 42.
QSize FileBrowserRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const int text = QFontMetrics(QMDesign::Typography::callout()).height() + 2 +
                     QFontMetrics(QMDesign::Typography::caption2()).height();
    return {option.rect.width(), std::max(text, 24) + 2 * rowPadding + 8};
}

void FileBrowserRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& item = browser_->items()[static_cast<std::size_t>(index.row())];
    const QRect r = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_MouseOver) p->fillRect(r, withOpacity(QMDesign::textSecondary(), 0.06));
    const auto areas = hitAreas(r, index.row());

    // Kind symbol.
    const QIcon kind = item.isDirectory ? symbolIcon("folder.fill", QColor(255, 204, 0))
                                        : symbolIcon("doc", QMDesign::textSecondary());
    const QRect kindRect(r.left() + sidePadding, r.center().y() - 9, kindWidth, 18);
    kind.paint(p, kindRect);

    // Name and size.
    const int textLeft = kindRect.right() + spacing;
    // The text ends before the leftmost control, which is the badge for a folder and the history
    // button for a file.
    const int textRight = (areas.history.isNull() ? areas.badge.left() : areas.history.left()) - spacing;
    const QFontMetrics nameMetrics(QMDesign::Typography::callout());
    const bool showSize = !item.isDirectory && item.size >= 1;
    const int sizeHeight = QFontMetrics(QMDesign::Typography::caption2()).height();
    // Name and size are centred as one block. With heights 16 and 13 the block is 16 + 2 + 13 =
    // 31, so the name starts 15 above the centre; without a size the name alone is centred.
    const int block = nameMetrics.height() + (showSize ? 2 + sizeHeight : 0);
    int y = r.center().y() - block / 2;
    p->setFont(QMDesign::Typography::callout());
    p->setPen(QMDesign::textPrimary());
    // In a very narrow row the controls can leave less than no room, so the width is held at zero
    // or more.
    const QString name = nameMetrics.elidedText(QString::fromStdString(item.name), Qt::ElideRight,
                                                std::max(0, textRight - textLeft));
    p->drawText(QRect(textLeft, y, textRight - textLeft, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, name);
    if (showSize) {
        y += nameMetrics.height() + 2;
        p->setFont(QMDesign::Typography::caption2());
        p->setPen(QMDesign::textSecondary());
        p->drawText(QRect(textLeft, y, textRight - textLeft, sizeHeight), Qt::AlignLeft | Qt::AlignVCenter,
                    fileByteCount(item.size));
    }

    // History button.
    if (!areas.history.isNull()) {
        // The icon is drawn 3 pixels inside each edge, 16 across, while the whole 22 pixel square
        // takes clicks.
        symbolIcon("clock.arrow.circlepath", QMDesign::accent()).paint(p, areas.history.adjusted(3, 3, -3, -3));
    }

    // Policy badge, drawn as a borderless menu button.
    const auto badge = policyBadge(browser_->ruleFor(item));
    p->setFont(badgeFont());
    p->setPen(badge.colour);
    // Keeps the right 14 pixels of the badge free for the arrow, whose centre lies 6 pixels from
    // the edge.
    const QRect badgeText = areas.badge.adjusted(0, 0, -14, 0);
    p->drawText(badgeText, Qt::AlignRight | Qt::AlignVCenter, badge.text);
    const QPointF c(areas.badge.right() - 6, areas.badge.center().y());
    // A triangle 7 wide and 4 high that points down, since y grows downwards.
    const QPolygonF arrow({c + QPointF(-3.5, -1.5), c + QPointF(3.5, -1.5), c + QPointF(0, 2.5)});
    p->setPen(Qt::NoPen);
    p->setBrush(QMDesign::textSecondary());
    p->drawPolygon(arrow);
    p->restore();
    // Drawn after restore, so the focus mark does not inherit the pen, brush or font set above.
    paintRowFocus(p, option);
}

// Acts on release of the left button only; other events return false and are left to the view. A
// handled release falls to the badge, then the history button, and anywhere else counts as a click
// on the row.
bool FileBrowserRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease || !index.isValid()) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const QPoint at = mouse->position().toPoint();
    const auto areas = hitAreas(option.rect, index.row());
    if (areas.badge.contains(at)) {
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        const QPoint local = areas.badge.bottomLeft();
        // Item rectangles are in viewport coordinates, so the mapping goes through the viewport
        // and not the view, whose frame would shift the menu.
        emit policyMenuRequested(index.row(), view ? view->viewport()->mapToGlobal(local) : local);
    } else if (!areas.history.isNull() && areas.history.contains(at)) {
        emit historyRequested(index.row());
    } else {
        emit rowActivated(index.row());
    }
    return true;
}

bool FileBrowserRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        const auto areas = hitAreas(option.rect, index.row());
        if (!areas.history.isNull() && areas.history.contains(event->pos())) {
            QToolTip::showText(event->globalPos(), tr("Version History"), view);
            return true;
        }
    }
    // Elsewhere on the row the base class shows the model's tooltip, which is the item's path.
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

}  // namespace qm::ui
