/*
 * Shows a comparison as a scrolling list in which one delegate paints both texts of a row. The
 * view starts with an empty model, computes the paired lines and the folded rows in a background
 * job, and hands both to the model together. The delegate reads rows() for the kind of a row and
 * lines() for its texts. sizeHint() and paint() share the same metrics and wrapping, so the height
 * reserved for a row matches what is drawn in it.
 */
#include "QuillmereUI/files/TextDiffView.hpp"

#include "QuillmereUI/kit/KeyboardAccess.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/RemoteJobs.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QFontDatabase>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace qm::ui {

namespace {
constexpr int numberColumn = 36;  // the line number's frame
constexpr int numberLead = 4;
constexpr int textPadding = 8;
constexpr int rowPadding = 1;
constexpr int foldPadding = 4;

// The width a row is laid out for: the list's viewport.
int rowWidth(const QStyleOptionViewItem& option) {
    // Wrapping depends on the width, so a row's height must be worked out for the width the list
    // really shows; the option's own rectangle serves where no item view is given.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) return view->viewport()->width();
    return option.rect.width();
}

// Rounds up: with 40 characters to a line, 80 characters give (80 + 39) / 40 = 2 lines and 81 give
// 3. Absent and empty texts count as one line, since 0 would leave the row without room for its
// number.
int wrappedLines(const std::optional<QString>& text, int charsPerLine) {
    if (!text || text->isEmpty()) return 1;
    return static_cast<int>((text->size() + charsPerLine - 1) / charsPerLine);
}
}  // namespace

TextDiffDelegate::TextDiffDelegate(const TextDiffModel* model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), mono_(QFontDatabase::systemFont(QFontDatabase::FixedFont)),
      numbers_(QMDesign::Typography::caption()) {
    mono_.setPointSizeF(QMDesign::Typography::caption().pointSizeF());
    numbers_.setStyleHint(QFont::Monospace);
}

// For a width of 761 and a character width of 8, each half gets (761 - 1) / 2 = 380 pixels, one
// being kept for the middle divider. Taking off 40 for the number and 16 for padding leaves 324,
// which holds 40 characters. The lower bounds keep very narrow widths from giving a zero divisor
// or a negative count.
TextDiffDelegate::Metrics TextDiffDelegate::metrics(int width) const {
    const QFontMetrics fm(mono_);
    Metrics m{};
    // Measured over a run of characters: a single glyph's advance rounds away the spacing.
    m.charWidth = std::max(1, (fm.horizontalAdvance(QString(100, QLatin1Char('M'))) + 99) / 100);
    m.lineHeight = fm.lineSpacing();
    m.ascent = fm.ascent();
    m.numberWidth = numberLead + numberColumn;
    m.halfWidth = std::max(1, (width - 1) / 2);
    m.textWidth = std::max(m.charWidth, m.halfWidth - m.numberWidth - 2 * textPadding);
    m.charsPerLine = std::max(1, m.textWidth / m.charWidth);
    return m;
}

QSize TextDiffDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int width = rowWidth(option);
    const auto& row = model_->rows()[static_cast<std::size_t>(index.row())];
    if (row.kind == textdiff::Row::Kind::collapsed) {
        return {width, QFontMetrics(QMDesign::Typography::caption()).height() + 2 * foldPadding + 1};
    }
    const auto m = metrics(width);
    const auto& line = model_->lines()[static_cast<std::size_t>(row.line)];
    // The side that wraps to more lines sets the height, which keeps both halves of a position
    // level.
    const int visualLines = std::max(wrappedLines(line.old, m.charsPerLine), wrappedLines(line.new_, m.charsPerLine));
    // The extra pixel is the divider that paint() draws on the row's bottom edge.
    return {width, visualLines * m.lineHeight + 2 * rowPadding + 1};
}

void TextDiffDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& row = model_->rows()[static_cast<std::size_t>(index.row())];
    const QRect r = option.rect;
    p->save();
    const QColor divider = withOpacity(QMDesign::textSecondary(), 0.3);
    if (row.kind == textdiff::Row::Kind::collapsed) {
        const QRect band(r.left(), r.top(), r.width(), r.height() - 1);
        p->fillRect(band, withOpacity(QMDesign::textSecondary(), 0.06));
        p->setFont(QMDesign::Typography::caption());
        p->setPen(QMDesign::textTertiary());
        p->drawText(band, Qt::AlignCenter, textdiff::foldText(row.count));
        p->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), divider);
        p->restore();
        paintRowFocus(p, option);
        return;
    }
    const auto& line = model_->lines()[static_cast<std::size_t>(row.line)];
    const auto m = metrics(r.width());
    // Only the visual lines inside the viewport are drawn: a line of a megabyte stays cheap.
    int visibleTop = r.top();
    int visibleBottom = r.bottom();
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        visibleTop = std::max(visibleTop, 0);
        visibleBottom = std::min(visibleBottom, view->viewport()->height());
    }
    // Paints one side, clipped to its own area so that wide glyphs cannot run into the other half
    // or over the divider.
    auto half = [&](int left, const std::optional<QString>& text, const QColor& tint) {
        const QRect area(left, r.top(), m.halfWidth, r.height() - 1);
        p->setClipRect(area);
        if (line.changed) p->fillRect(area, withOpacity(tint, 0.08));
        p->setFont(numbers_);
        p->setPen(QMDesign::textTertiary());
        p->drawText(QRect(left + numberLead, r.top() + rowPadding, numberColumn, m.lineHeight),
                    Qt::AlignRight | Qt::AlignVCenter, QString::number(line.index));
        p->setFont(mono_);
        p->setPen(line.changed ? tint : QMDesign::textPrimary());
        const QString shown = text.value_or(QStringLiteral(" "));
        const int x = left + m.numberWidth + textPadding;
        const int top = r.top() + rowPadding;
        const int first = std::max(0, (visibleTop - top) / m.lineHeight);
        const int count = wrappedLines(shown, m.charsPerLine);
        for (int k = first; k < count; ++k) {
            const int y = top + k * m.lineHeight;
            if (y > visibleBottom) break;
            p->drawText(QPoint(x, y + m.ascent), shown.mid(qsizetype(k) * m.charsPerLine, m.charsPerLine));
        }
    };
    half(r.left(), line.old, QMDesign::red());
    p->fillRect(QRect(r.left() + m.halfWidth, r.top(), 1, r.height() - 1), divider);
    half(r.left() + m.halfWidth + 1, line.new_, QMDesign::green());
    // The clip still covers just the right half without its last pixel row, so the divider across
    // the full width needs it lifted.
    p->setClipping(false);
    p->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), divider);
    p->restore();
    paintRowFocus(p, option);
}

TextDiffView::TextDiffView(const QString& oldText, const QString& newText, const QString& filename, QWidget* parent)
    : QWidget(parent), model_(new TextDiffModel(this)), list_(new QListView(this)) {
    setObjectName(QStringLiteral("textDiffView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const auto header = makeSheetHeader(this, tr("Compare \u2014 %1").arg(filename), tr("Close"));
    connect(header.button, &QPushButton::clicked, this, &TextDiffView::closeRequested);
    layout->addWidget(header.widget);
    list_->setModel(model_);
    list_->setItemDelegate(new TextDiffDelegate(model_, list_));
    list_->setObjectName(QStringLiteral("diffRows"));
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A permanent scroll bar keeps the viewport width, and with it the wrapping, from changing
    // when folds open.
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setResizeMode(QListView::Adjust);
    list_->setLayoutMode(QListView::Batched);
    // Row heights differ and must be measured one by one; batches of 200 keep a long list from
    // being measured in one go.
    list_->setBatchSize(200);
    list_->setUniformItemSizes(false);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMouseTracking(true);
    connect(list_, &QListView::clicked, model_, [this](const QModelIndex& index) { model_->expand(index.row()); });
    // A fold opens with Return, Enter or Space too.
    list_->setAccessibleName(tr("Differences"));
    attachRowActions(list_, [](int) { return std::vector<RowAction>(); }, [this](int row) {
        const bool fold = row >= 0 && row < model_->rowCount() &&
                          model_->rows()[static_cast<std::size_t>(row)].kind == textdiff::Row::Kind::collapsed;
        if (fold) model_->expand(row);
        return fold;
    });
    layout->addWidget(list_, 1);
    // Up to 64 MiB a side: paired and folded off the GUI thread.
    runInBackground(
        model_,
        [oldText, newText] {
            auto lines = textdiff::allLines(oldText, newText);
            // The empty set leaves each hidden run folded at first. This has to come before lines
            // is moved into the pair.
            auto folded = textdiff::rows(lines, {});
            return std::make_pair(std::move(lines), std::move(folded));
        },
        [this](std::pair<std::vector<textdiff::DiffLine>, std::vector<textdiff::Row>> done) {
            model_->setComparison(std::move(done.first), std::move(done.second));
        });
}

}  // namespace qm::ui
