// The pairing and folding of two texts, and the view opening a fold.

#include "QuillmereUI/files/TextDiffView.hpp"

#include <QApplication>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace qm::ui;
using namespace qm::ui::textdiff;

namespace {

// n lines "line 1" ... "line n", joined by "\n".
QString numbered(int n, const std::set<int>& changedAt = {}) {
    // Join puts nothing after the last line, so numbered(8) has eight lines and numbered(8) + "\n"
    // has a ninth, empty one.
    QStringList lines;
    for (int i = 0; i < n; ++i) {
        // The set holds positions from zero while the words count from one: {10} turns the
        // eleventh line into "changed 11". A position of n or more matches nothing.
        lines << (changedAt.count(i) ? QStringLiteral("changed %1").arg(i + 1) : QStringLiteral("line %1").arg(i + 1));
    }
    return lines.join(QLatin1Char('\n'));
}

// The rows in a short form: "L3" for the line at position 3, "F0:12@4" for fold 0 of 12 lines from 4.
std::string shape(const std::vector<Row>& rows) {
    std::string s;
    for (const auto& r : rows) {
        if (!s.empty()) s += ' ';
        s += r.kind == Row::Kind::line ? "L" + std::to_string(r.line)
                                        : "F" + std::to_string(r.regionID) + ":" + std::to_string(r.count) + "@" +
                                              std::to_string(r.startIndex);
    }
    return s;
}

// Both ends are included, so range(0, 3) gives "L0 L1 L2 L3"; a start beyond the end gives an
// empty string.
std::string range(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (s.empty() ? "L" : " L") + std::to_string(i);
    return s;
}

TEST(TextDiff, RowsFoldEverythingButThreeLinesAroundEachChange) {
    const struct {
        const char* name;
        QString oldText, newText;
        std::set<int> expanded;
        std::string rows;
    } cases[] = {
        {"identical texts fold whole", numbered(12), numbered(12), {}, "F0:12@0"},
        {"two empty texts are one unchanged line", "", "", {}, "F0:1@0"},
        {"change on the first line", numbered(10), numbered(10, {0}), {}, range(0, 3) + " F0:6@4"},
        {"change on the last line", numbered(10), numbered(10, {9}), {}, "F0:6@0 " + range(6, 9)},
        {"changes at 10 and 17 leave no fold between",
         numbered(30), numbered(30, {10, 17}), {}, "F0:7@0 " + range(7, 20) + " F1:9@21"},
        {"changes at 10 and 18 leave a fold of one line",
         numbered(30), numbered(30, {10, 18}), {}, "F0:7@0 " + range(7, 13) + " F1:1@14 " + range(15, 21) + " F2:8@22"},
        {"opening the second fold keeps the numbers of the others",
         numbered(30), numbered(30, {10, 18}), {1}, "F0:7@0 " + range(7, 21) + " F2:8@22"},
        {"opening the first and third folds",
         numbered(30), numbered(30, {10, 18}), {0, 2}, range(0, 13) + " F1:1@14 " + range(15, 29)},
        {"a new final line feed pairs an empty line with an absent one",
         numbered(8), numbered(8) + "\n", {}, "F0:5@0 " + range(5, 8)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shape(rows(allLines(c.oldText, c.newText), c.expanded)), c.rows) << c.name;
    }
}

// Lines at the same position are compared without any search for a better match, which is why one
// line inserted at the top marks all the rows below it as changed.
TEST(TextDiff, LinesPairByPositionAndCompareExactly) {
    const struct {
        const char* name;
        QString oldText, newText;
        // In order: the line number from one, the old line, the new line and whether they differ.
        // nullopt means that the text has no such line, while QString("") is a line that exists
        // and is empty; the two count as different.
        std::vector<DiffLine> lines;
    } cases[] = {
        {"empty texts", "", "", {{1, QString(""), QString(""), false}}},
        {"only the new text ends with a line feed", "a", "a\n",
         {{1, QString("a"), QString("a"), false}, {2, std::nullopt, QString(""), true}}},
        {"a line only in the new text", "a", "a\nb",
         {{1, QString("a"), QString("a"), false}, {2, std::nullopt, QString("b"), true}}},
        {"a line only in the old text", "a\nb", "a",
         {{1, QString("a"), QString("a"), false}, {2, QString("b"), std::nullopt, true}}},
        {"carriage returns are part of the line", "a\r\nb\r\nc", "a\nb\nc",
         {{1, QString("a\r"), QString("a"), true}, {2, QString("b\r"), QString("b"), true},
          {3, QString("c"), QString("c"), false}}},
        {"no trimming or case folding", "A \nb", "a\nb",
         {{1, QString("A "), QString("a"), true}, {2, QString("b"), QString("b"), false}}},
        {"an insertion shifts every following line", "a\nb\nc", "x\na\nb\nc",
         {{1, QString("a"), QString("x"), true}, {2, QString("b"), QString("a"), true},
          {3, QString("c"), QString("b"), true}, {4, std::nullopt, QString("c"), true}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allLines(c.oldText, c.newText), c.lines) << c.name;
    }
}

// One line takes the singular, and 12345 is written without a group separator.
TEST(TextDiff, FoldTextsCountTheHiddenLines) {
    EXPECT_EQ(foldText(1).toStdString(), "\u2026 1 unchanged line \u2014 click to expand");
    EXPECT_EQ(foldText(12).toStdString(), "\u2026 12 unchanged lines \u2014 click to expand");
    EXPECT_EQ(foldText(12345).toStdString(), "\u2026 12345 unchanged lines \u2014 click to expand");
}

TEST(TextDiff, ClickingAFoldOpensItInTheView) {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // declared before it and outlive it.
    int argc = 1;
    char name[] = "fileviews";
    char* argv[] = {name, nullptr};
    // One application object may exist at a time, so it is local to the test. The view is declared
    // after it and is therefore destroyed first, as widgets must be.
    QApplication app(argc, argv);
    TextDiffView view(numbered(30), numbered(30, {10, 18}), QStringLiteral("notes.txt"));
    // The texts are paired and folded on a worker: no rows until that ends.
    QSignalSpy compared(view.model(), &TextDiffModel::compared);
    // Read before wait() runs the event loop, while the model still has to be empty.
    EXPECT_EQ(view.model()->rowCount(), 0);
    ASSERT_TRUE(compared.wait(30000));
    view.resize(760, 500);
    view.show();
    // The clicks below aim at row rectangles, which need the list to be shown and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* list = view.list();
    const int before = list->model()->rowCount();
    ASSERT_EQ(shape(view.model()->rows()).substr(0, 6), "F0:7@0");
    // The fold of one line between the two changes sits right after lines 7..13.
    const QModelIndex fold = list->model()->index(8, 0);
    // Makes sure that row 8 really is the one-line fold before it is clicked.
    ASSERT_EQ(fold.data().toString(), foldText(1));
    // visualRect() answers in viewport coordinates, so the click goes to the viewport and not to
    // the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(fold).center());
    EXPECT_EQ(list->model()->rowCount(), before);  // one fold row became one line row
    // The set holds fold numbers and not rows: 1, although the fold stood in row 8.
    EXPECT_EQ(view.model()->expandedRegions(), std::set<int>{1});
    EXPECT_EQ(shape(view.model()->rows()), "F0:7@0 " + range(7, 21) + " F2:8@22");
    // A line row does nothing when clicked.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(3, 0)).center());
    EXPECT_EQ(view.model()->expandedRegions(), std::set<int>{1});
}

// The diff's folds: each row reads as its text, and Return on a fold opens it.
TEST(TextDiff, AFoldOpensWithReturn) {
    int argc = 1;
    char name[] = "fileviews";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QStringList lines;
    for (int i = 0; i < 30; ++i) lines << QStringLiteral("line %1").arg(i);
    const QString oldText = lines.join('\n');
    lines[20] = QStringLiteral("changed");
    TextDiffView view(oldText, lines.join('\n'), QStringLiteral("notes.txt"));
    // The texts are paired and folded on a worker: the rows come once that ends.
    QSignalSpy compared(view.model(), &TextDiffModel::compared);
    ASSERT_TRUE(compared.wait(30000));
    view.resize(700, 500);
    view.show();
    // setFocus() gives the list the keyboard focus only in an active window.
    QApplication::setActiveWindow(&view);
    auto* list = view.findChild<QListView*>("diffRows");
    ASSERT_TRUE(list);
    auto* model = list->model();
    const int before = model->rowCount();
    int fold = -1;
    for (int r = 0; r < model->rowCount(); ++r) {
        const QString text = model->index(r, 0).data(Qt::AccessibleTextRole).toString();
        EXPECT_FALSE(text.isEmpty()) << r;
        // There is no break, so the last fold wins: row 8, after the first fold and seven lines.
        // The words match both the singular and the plural text.
        if (text.contains("unchanged line")) fold = r;
    }
    ASSERT_GE(fold, 0);
    list->setFocus();
    list->setCurrentIndex(model->index(fold, 0));
    QTest::keyClick(list, Qt::Key_Return);
    QApplication::processEvents();
    // Six line rows take the place of one fold row, so 9 rows become 14.
    EXPECT_GT(model->rowCount(), before);
    // The current row stays where the fold was, now the first line it hid, so the keyboard user
    // keeps their place.
    EXPECT_EQ(list->currentIndex().row(), fold);
}

}  // namespace
