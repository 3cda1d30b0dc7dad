// The conflict dialog: what its rows say about real files, and its three choices.

#include "QuillmereUI/files/ConflictResolutionView.hpp"
#include "support/TestSupport.hpp"
#include "ui/QtSupport.hpp"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

using namespace qm::ui;

namespace {

// The expected rows hold a label, a name, a size and an age. A missing file leaves both size and
// age blank, while a file of 0 bytes leaves only the size blank, so the two states stay
// distinguishable.
TEST(ConflictDialog, RowsDescribeTheFilesAsTheyAre) {
    qm::test::TempDir dir;
    const auto remote = dir.path() / "report.txt";
    const auto local = dir.path() / "report (conflict copy).txt";
    const auto empty = dir.path() / "empty.txt";
    // 1500 bytes must read "2 KB": cutting down to whole kilobytes would give 1 and fail the cases
    // that show this file.
    qm::test::writeFile(remote, std::string(1500, 'r'));
    qm::test::writeFile(local, "local");
    qm::test::writeFile(empty, "");
    const struct {
        const char* name;
        std::filesystem::path original, conflict;
        QStringList remoteRow, localRow;
    } cases[] = {
        {"both present", remote, local, {"Remote (server)", "report.txt", "2 KB", "now"},
         {"Local copy", "report (conflict copy).txt", "5 bytes", "now"}},
        {"a missing file", dir.path() / "gone.txt", local, {"Remote (server)", "gone.txt", "", ""},
         {"Local copy", "report (conflict copy).txt", "5 bytes", "now"}},
        {"an empty file", remote, empty, {"Remote (server)", "report.txt", "2 KB", "now"},
         {"Local copy", "empty.txt", "", "now"}},
    };
    for (const auto& c : cases) {
        // The three choices are empty callbacks, because this test presses no button.
        ConflictResolutionView view(QString::fromStdString(c.original.string()),
                                    QString::fromStdString(c.conflict.string()), {}, {}, {});
        view.show();
        // The files are read on a worker: right after showing, the rows hold the names only.
        EXPECT_EQ(view.rowTexts(0), (QStringList{"Remote (server)", c.remoteRow[1], "", ""})) << c.name;
        // Both rows are awaited in one condition, then compared again below: if the wait runs out,
        // those comparisons print the texts that were actually shown.
        EXPECT_TRUE(qm::test::waitFor([&] {
            return view.rowTexts(0) == c.remoteRow && view.rowTexts(1) == c.localRow;
        })) << c.name;
        EXPECT_EQ(view.rowTexts(0), c.remoteRow) << c.name;
        EXPECT_EQ(view.rowTexts(1), c.localRow) << c.name;
    }
}

TEST(ConflictDialog, NoChoiceIsTheDefault) {
    // Enter in a dialog that hosts the view chooses nothing.
    int calls = 0;
    QDialog host;
    // The host is the view's parent and deletes it, so the view must be on the heap. The counter
    // is declared before the host and so outlives the callbacks that refer to it.
    auto* view = new ConflictResolutionView("/nowhere/a.txt", "/nowhere/b.txt", [&] { ++calls; }, [&] { ++calls; },
                                            [&] { ++calls; }, &host);
    (new QVBoxLayout(&host))->addWidget(view);
    host.show();
    // Qt turns autoDefault on for push buttons inside a dialog, which would let Enter press one of
    // them. Both flags have to be off.
    for (auto* b : {view->keepBothButton(), view->keepRemoteButton(), view->keepLocalButton()}) {
        EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
    }
    // Return on the main keys and Enter on the keypad are different key codes in Qt, so each is
    // sent.
    QTest::keyClick(&host, Qt::Key_Return);
    QTest::keyClick(&host, Qt::Key_Enter);
    QApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

TEST(ConflictDialog, EachPressCallsItsChoiceOnce) {
    int both = 0, remote = 0, local = 0;
    ConflictResolutionView view("/nowhere/a.txt", "/nowhere/b.txt", [&] { ++both; }, [&] { ++remote; },
                                [&] { ++local; });
    view.show();
    // Two presses must count twice: the button stays usable after the first.
    QTest::mouseClick(view.keepLocalButton(), Qt::LeftButton);
    QTest::mouseClick(view.keepLocalButton(), Qt::LeftButton);
    EXPECT_EQ(local, 2);
    EXPECT_EQ(both + remote, 0);
    view.keepBothButton()->click();
    view.keepRemoteButton()->click();
    EXPECT_EQ(std::tie(both, remote, local), std::tuple(1, 1, 2));
    // After four presses the view is still open, so a choice calls back without closing it.
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.keepLocalButton()->toolTip(), "Overwrites the server version with your local copy");
    EXPECT_EQ(view.keepRemoteButton()->toolTip(), "Discards the local conflict copy and keeps the server version");
    EXPECT_EQ(view.keepBothButton()->toolTip(), "Keeps both files in the folder");
}

}  // namespace
