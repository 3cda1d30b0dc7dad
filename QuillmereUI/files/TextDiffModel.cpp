/*
 * Compares two texts line by line and presents the result as a list in which unchanged stretches
 * away from any change fold into one row. allLines pairs the lines, rows turns the pairs into line
 * rows and folds, and the model serves them and recomputes the rows when a fold is opened. Rows
 * point at lines by index, so both vectors must come from the same comparison.
 */
#include "QuillmereUI/files/TextDiffModel.hpp"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

namespace qm::ui {

namespace textdiff {

std::vector<DiffLine> allLines(const QString& oldText, const QString& newText) {
    const QStringList oldLines = oldText.split(QLatin1Char('\n'));
    const QStringList newLines = newText.split(QLatin1Char('\n'));
    const qsizetype n = std::max(oldLines.size(), newLines.size());
    std::vector<DiffLine> out;
    out.reserve(static_cast<std::size_t>(n));
    for (qsizetype i = 0; i < n; ++i) {
        DiffLine line;
        line.index = static_cast<int>(i + 1);
        if (i < oldLines.size()) line.old = oldLines[i];
        if (i < newLines.size()) line.new_ = newLines[i];
        // An absent line differs from an empty one, so a trailing newline on one side only counts
        // as a change.
        line.changed = line.old != line.new_;
        out.push_back(std::move(line));
    }
    return out;
}

// Marks every changed line and its neighbours as visible, then folds each remaining run. If
// contextLines were 3, ten lines with a change at index 5 would show 2 to 8, fold 0 and 1 as
// region 0, and fold 9 as region 1.
std::vector<Row> rows(const std::vector<DiffLine>& lines, const std::set<int>& expanded) {
    const int n = static_cast<int>(lines.size());
    std::vector<char> visible(lines.size(), 0);
    for (int i = 0; i < n; ++i) {
        if (!lines[static_cast<std::size_t>(i)].changed) continue;
        const int last = std::min(n - 1, i + contextLines);
        for (int k = std::max(0, i - contextLines); k <= last; ++k) visible[static_cast<std::size_t>(k)] = 1;
    }
    std::vector<Row> out;
    int region = 0;
    for (int i = 0; i < n;) {
        if (visible[static_cast<std::size_t>(i)]) {
            out.push_back(Row{Row::Kind::line, i, 0, 0, 0});
            ++i;
            continue;
        }
        int end = i;
        while (end < n && !visible[static_cast<std::size_t>(end)]) ++end;
        // Expanded regions use up a number too, so the other folds keep their ids when one is
        // opened.
        const int id = region++;
        if (expanded.count(id)) {
            for (int k = i; k < end; ++k) out.push_back(Row{Row::Kind::line, k, 0, 0, 0});
        } else {
            out.push_back(Row{Row::Kind::collapsed, 0, id, end - i, i});
        }
        i = end;
    }
    return out;
}

QString foldText(int count) {
    return QCoreApplication::translate("TextDiff", "\u2026 %1 unchanged line%2 \u2014 click to expand")
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace textdiff

// The rows are computed from lines_, which therefore has to be declared before rows_.
TextDiffModel::TextDiffModel(const QString& oldText, const QString& newText, QObject* parent)
    : QAbstractListModel(parent), lines_(textdiff::allLines(oldText, newText)), rows_(textdiff::rows(lines_, {})) {}

TextDiffModel::TextDiffModel(QObject* parent) : QAbstractListModel(parent) {}

void TextDiffModel::setComparison(std::vector<textdiff::DiffLine> lines, std::vector<textdiff::Row> rows) {
    beginResetModel();
    lines_ = std::move(lines);
    rows_ = std::move(rows);
    // Region ids belong to the old comparison, so the given rows are expected to have nothing
    // expanded.
    expanded_.clear();
    endResetModel();
    emit compared();
}

int TextDiffModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TextDiffModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) {
        if (row.kind == textdiff::Row::Kind::collapsed) return textdiff::foldText(row.count);
        const auto& line = lines_[static_cast<std::size_t>(row.line)];
        // Prefers the new side; the old text stands in where the new text has no such line.
        return line.new_.value_or(line.old.value_or(QString()));
    }
    if (role == RowRole) return index.row();
    if (role == Qt::AccessibleTextRole) {
        if (row.kind == textdiff::Row::Kind::collapsed) return textdiff::foldText(row.count);
        // Both sides of the row; an absent side reads as such.
        const auto& line = lines_[static_cast<std::size_t>(row.line)];
        const QString none = tr("no line");
        return line.old.value_or(none) + QStringLiteral(" | ") + line.new_.value_or(none);
    }
    return {};
}

void TextDiffModel::expand(int row) {
    if (row < 0 || row >= rowCount()) return;
    const auto& r = rows_[static_cast<std::size_t>(row)];
    if (r.kind != textdiff::Row::Kind::collapsed) return;
    beginResetModel();
    // The id is read before rows_ is replaced, since r refers into that vector. One fold becomes
    // several rows, so later row numbers shift and the model is reset.
    expanded_.insert(r.regionID);
    rows_ = textdiff::rows(lines_, expanded_);
    endResetModel();
}

}  // namespace qm::ui
