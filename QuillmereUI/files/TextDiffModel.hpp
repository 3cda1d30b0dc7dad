#pragma once
// The comparison of two versions of a text: the lines paired by position, and the rows that show
// them with unchanged stretches folded away (three lines of context kept around each changed line).

#include <QAbstractListModel>
#include <QString>

#include <optional>
#include <set>
#include <vector>

namespace qm::ui {

namespace textdiff {

// One compared line position.
struct DiffLine {
    int index = 0;                // 1-based line number shown on both sides
    std::optional<QString> old;   // absent when the old text has fewer lines
    std::optional<QString> new_;  // absent when the new text has fewer lines
    bool changed = false;         // old and new differ (absent differs from every present line)
    friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

// One displayed row: a line, or a fold standing for `count` hidden lines from `startIndex` (0-based).
struct Row {
    enum class Kind { line, collapsed };
    Kind kind = Kind::line;
    int line = 0;  // kind line: the position in the line list
    int regionID = 0;
    int count = 0;
    int startIndex = 0;
    friend bool operator==(const Row&, const Row&) = default;
};

// Lines of context kept around each changed line.
inline constexpr int contextLines = 3;

// Splits both texts at every "\n" (empty pieces kept, "\r" stays part of its line) and pairs the pieces
// by position.
std::vector<DiffLine> allLines(const QString& oldText, const QString& newText);
// The rows for the lines: hidden runs are numbered 0, 1, 2, ... from the top whether open or folded;
// a run whose number is in `expanded` shows its lines, any other shows as one fold.
std::vector<Row> rows(const std::vector<DiffLine>& lines, const std::set<int>& expanded);
// "… 12 unchanged lines — click to expand" ("line" for one).
QString foldText(int count);

}  // namespace textdiff

// The rows of one comparison.
class TextDiffModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { RowRole = Qt::UserRole + 1 };
    TextDiffModel(const QString& oldText, const QString& newText, QObject* parent = nullptr);
    // No rows until setComparison() (the view pairs and folds on a worker: the texts may be large).
    explicit TextDiffModel(QObject* parent = nullptr);
    void setComparison(std::vector<textdiff::DiffLine> lines, std::vector<textdiff::Row> rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const std::vector<textdiff::DiffLine>& lines() const { return lines_; }
    const std::vector<textdiff::Row>& rows() const { return rows_; }
    const std::set<int>& expandedRegions() const { return expanded_; }
    // Opens the fold of the row (nothing for a line row).
    void expand(int row);

signals:
    // setComparison() filled the rows.
    void compared();

private:
    std::vector<textdiff::DiffLine> lines_;
    std::set<int> expanded_;
    std::vector<textdiff::Row> rows_;
};

}  // namespace qm::ui
