// The UI kit: background calls and their delivery, load tickets, design tokens, symbols, labelled
// fields, status pill and mount rows (layout, texts, menus).

#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/QMField.hpp"
#include "QuillmereUI/kit/QMMountRow.hpp"
#include "QuillmereUI/kit/StatusPill.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/kit/UIThread.hpp"
#include "ui/QtSupport.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace qm;
using namespace qm::ui;
using qm::test::waitFor;

namespace {

// Base of the tests that need the application object; the ticket tests use plain TEST because they
// touch no widgets or events.
class KitTest : public ::testing::Test {
protected:
    void SetUp() override { qm::test::qtApp(); }
};

// The qualified call picks the shared helper; without qm::test:: this function would call itself.
// The protocol is set because a row's icon name is checked against it.
Mount sampleMount(const std::string& name = "Files") {
    Mount m = qm::test::sampleMount(name);
    m.protocolType = "smb";
    return m;
}

// Separators become "--", so one list comparison covers the entries, their order and their
// grouping.
QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (auto* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("--") : a->text());
    return out;
}

}  // namespace

TEST_F(KitTest, BackgroundResultsReachTheGuiThreadOnlyWhileTheReceiverLives) {
    auto gui = std::this_thread::get_id();
    auto* receiver = new QObject;
    std::thread::id workedOn, deliveredOn;
    int value = 0;
    // The callbacks write to locals of this test, so it must wait for the delivery before going
    // on. The value is set last and on the GUI thread: once 42 is seen, both thread ids are set
    // too.
    runInBackground(
        receiver, [&] { workedOn = std::this_thread::get_id(); return 42; },
        [&](int v) { deliveredOn = std::this_thread::get_id(); value = v; });
    ASSERT_TRUE(waitFor([&] { return value == 42; }));
    EXPECT_NE(workedOn, gui);
    EXPECT_EQ(deliveredOn, gui);

    // A failure goes to `failed`; a receiver gone before the result hears nothing.
    std::string error;
    // The explicit int is needed: a lambda that does nothing but throw would otherwise have the
    // result type void, and the result callback takes an int.
    runInBackground(
        receiver, []() -> int { throw std::runtime_error("boom"); }, [](int) {},
        [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                error = ex.what();
            }
        });
    ASSERT_TRUE(waitFor([&] { return !error.empty(); }));
    EXPECT_EQ(error, "boom");

    // This flag holds the worker back until the receiver is gone, so the result is certain to come
    // too late.
    std::atomic<bool> release{false}, ran{false};
    bool delivered = false;
    runInBackground(
        receiver, [&] { while (!release) std::this_thread::yield(); ran = true; }, [&] { delivered = true; });
    // Must come before the release, else the result could be delivered to a receiver that still
    // lives.
    delete receiver;
    release = true;
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    // Ran is set inside the job, before the pool has finished with it. Waiting for the pool and
    // then handling the queued events gives a wrong delivery its chance to show before the check.
    qm::platform::TaskPool::shared().waitIdle();
    QApplication::processEvents();
    EXPECT_FALSE(delivered);
}

TEST(LoadTicketsTest, OnlyTheLastStartIsCurrent) {
    LoadTickets loads;
    // Each begin() overtakes the tickets before it, so first stops being current as soon as second
    // exists.
    auto first = loads.begin();
    auto second = loads.begin();
    EXPECT_FALSE(first.isCurrent());
    EXPECT_TRUE(second.isCurrent());
    // A ticket made without a begin() belongs to no load and is not current.
    EXPECT_FALSE(LoadTickets::Ticket().isCurrent());
    // A job asks from its worker whether it is still wanted.
    bool wanted = false;
    // The ticket is copied into the thread, and join() comes before wanted is read, so the plain
    // bool needs no lock.
    std::thread([&wanted, second] { wanted = second.isCurrent(); }).join();
    EXPECT_TRUE(wanted);
    // The owner going away overtakes every running job.
    loads.cancelAll();
    EXPECT_FALSE(second.isCurrent());
    // Cancelling ends the tickets given out so far and leaves the object usable: the next begin()
    // is current again.
    EXPECT_TRUE(loads.begin().isCurrent());
}

// Of loads ending out of order, one is applied only while no later-started load has been applied.
TEST(LoadTicketsTest, AnEarlierLoadEndingLateIsDropped) {
    struct Case {
        std::vector<int> endings;   // which of three started loads end, in this order
        std::vector<bool> applied;  // whether each ending is applied
    };
    // Taking {1, 0, 2}: load 1 is applied although load 2 has started since, load 0 is dropped
    // because the later-started 1 is already in, and load 2 is applied last. This is looser than
    // isCurrent(), which would refuse load 1 as well.
    const Case cases[] = {
        {{0, 1, 2}, {true, true, true}},
        {{2, 0, 1}, {true, false, false}},
        {{1, 0, 2}, {true, false, true}},
        {{0, 2, 1}, {true, true, false}},
    };
    for (const auto& c : cases) {
        LoadTickets loads;
        // A braced list is evaluated from left to right, so tickets[i] is the load started in
        // place i.
        const LoadTickets::Ticket tickets[] = {loads.begin(), loads.begin(), loads.begin()};
        // The order of the calls matters, since admit() remembers what it has let through.
        for (std::size_t i = 0; i < c.endings.size(); ++i) {
            EXPECT_EQ(loads.admit(tickets[c.endings[i]]), c.applied[i]) << i;
        }
    }
}

TEST_F(KitTest, BroadcastEventsArriveOnTheGuiThreadInOrderUntilTheOwnerGoes) {
    auto broadcaster = SyncEventBroadcaster::make();
    auto* owner = new QObject;
    std::vector<std::string> seen;
    // The handler runs on the GUI thread, so it can fill seen without a lock while the events come
    // from another thread.
    relayToGuiThread(owner, broadcaster->subscribe(), [&](const SyncQueue::SyncEvent& e) {
        EXPECT_EQ(QThread::currentThread(), QApplication::instance()->thread());
        seen.push_back(e.itemID);
    });
    std::thread producer([&] {
        for (auto id : {"a", "b", "c"})
            broadcaster->yield({"M", id, "upload", "success", 1, std::chrono::system_clock::now()});
    });
    // All three events are sent by now; what remains is their delivery, which the next line waits
    // for.
    producer.join();
    ASSERT_TRUE(waitFor([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    delete owner;
    // Deleting the owner ends the subscription, but perhaps not at once, so the count is waited
    // for and not read directly.
    ASSERT_TRUE(waitFor([&] { return broadcaster->subscriberCountForTesting() == 0; }));
}

TEST_F(KitTest, ColourTokensAndShadow) {
    EXPECT_EQ(QMDesign::backgroundElevated(), QMDesign::cardBackground());
    // The card's alpha is 0.7 of the base colour's own alpha, not a fixed 0.7. The tolerance
    // covers the rounding of stored colour channels.
    EXPECT_NEAR(QMDesign::backgroundCard().alphaF(), QMDesign::cardBackground().alphaF() * 0.7, 0.01);
    EXPECT_NEAR(QMDesign::accentFill().alphaF(), QMDesign::accentOpacity, 0.01);
    EXPECT_NEAR(QMDesign::destructiveFill().alphaF(), QMDesign::accentOpacity, 0.01);
    // Compares addresses: both calls must return a reference to the same font object.
    EXPECT_EQ(&QMDesign::Typography::title3(), &QMDesign::Typography::title3());  // made once
    EXPECT_GT(QMDesign::Typography::largeTitle().pointSizeF(), QMDesign::Typography::body().pointSizeF());
    EXPECT_TRUE(QMDesign::sectionHeaderStyle().weight() > QFont::Normal);

    // Colours follow a palette change at their next read.
    const QPalette saved = QApplication::palette();
    QPalette dark = saved;
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    QApplication::setPalette(dark);
    // An EXPECT, so that a failure still reaches the line that restores the palette.
    EXPECT_EQ(QMDesign::cardBackground(), QColor(30, 30, 30));
    QApplication::setPalette(saved);
}

TEST_F(KitTest, FieldsWriteEveryEditThroughAndShowTheHintOnlyWhenGiven) {
    QString bound;
    QMField plain("Host", "files.example.lan", [&](const QString& t) { bound = t; });
    EXPECT_EQ(plain.label()->text(), "Host");
    EXPECT_EQ(plain.label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(plain.input()->placeholderText(), "files.example.lan");
    // Without a hint there is no help label at all, not an empty one, and the layout holds just
    // the label and the input.
    EXPECT_EQ(plain.help(), nullptr);
    EXPECT_EQ(plain.layout()->count(), 2);
    plain.input()->setFocus();
    plain.input()->insert("ab");  // as typed
    EXPECT_EQ(bound, "ab");
    EXPECT_EQ(plain.input()->echoMode(), QLineEdit::Normal);

    // The empty callback is fine here, as nothing is typed into this field. The fourth argument is
    // the hint, which adds a third item to the layout.
    QMSecureField secret("Password", "Required", {}, QString("Stored in Passwords and Keys"));
    EXPECT_EQ(secret.input()->echoMode(), QLineEdit::Password);
    ASSERT_NE(secret.help(), nullptr);
    EXPECT_EQ(secret.help()->text(), "Stored in Passwords and Keys");
    EXPECT_EQ(secret.layout()->count(), 3);
}

TEST_F(KitTest, StatusPill) {
    StatusPill on(true), off(false);
    EXPECT_EQ(on.text(), "Active");
    EXPECT_EQ(on.colour(), QMDesign::green());
    EXPECT_EQ(off.text(), "Offline");
    EXPECT_EQ(off.colour(), QMDesign::gray());
}

// The share path is put right after the host with no separator, so "relative" runs into the host
// name; the slash has to come with the path. A port is shown whenever it is set, even 445 on this
// smb mount, and left out when it is not.
TEST_F(KitTest, HostLabels) {
    struct Case {
        std::string host;
        std::optional<std::int64_t> port;
        std::string share;
        QString label;
    } cases[] = {
        {"files", std::nullopt, "/photos", "files/photos"},
        {"files", 445, "/photos", "files:445/photos"},
        {"files", 22, "", "files:22"},
        {"https://dav.example.com", std::nullopt, "relative", "https://dav.example.comrelative"},
    };
    for (const auto& c : cases) {
        Mount m = sampleMount();
        m.host = c.host;
        m.port = c.port;
        m.sharePath = c.share;
        EXPECT_EQ(QMMountRow::hostLabel(m), c.label);
    }
}

TEST_F(KitTest, FullAndCompactRows) {
    // Markup in the name and host would show as bold or italic text wherever a label or tool tip
    // guessed its format.
    Mount m = sampleMount("<b>Tom & Jerry</b>");
    m.useTailscale = true;
    m.isEnabled = false;
    m.host = "<i>nas</i>";
    QMMountRow full(m, QMMountRow::Size::full, [] {}, {});
    // Names from outside show as typed.
    auto* name = full.findChild<QLabel*>("name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    // Its tool tip too: shown as the name, not as bold text.
    EXPECT_EQ(qm::test::shownToolTip(name->toolTip()), "<b>Tom & Jerry</b>");
    EXPECT_EQ(qm::test::shownToolTip(full.findChild<QLabel*>("hostLabel")->toolTip()), "<i>nas</i>/");
    EXPECT_EQ(full.findChild<StatusPill*>()->text(), "Offline");
    EXPECT_TRUE(full.findChild<QLabel*>("tailscaleBadge"));
    EXPECT_EQ(full.findChild<QLabel*>("protocolIcon")->accessibleName(), "SMB");
    EXPECT_GE(full.minimumHeight(), 44);

    m.useTailscale = false;
    QMMountRow plain(m, QMMountRow::Size::full);
    EXPECT_FALSE(plain.findChild<QLabel*>("tailscaleBadge"));

    QMMountRow compact(m, QMMountRow::Size::compact);
    // A compact row has a dot instead of the pill, so the state is carried by the accessible name.
    EXPECT_EQ(compact.findChild<QLabel*>("statusDot")->accessibleName(), "Offline");
    EXPECT_FALSE(compact.findChild<StatusPill*>());
    EXPECT_FALSE(compact.findChild<QLabel*>("hostLabel"));
    EXPECT_EQ(compact.buildContextMenu(), nullptr);  // no menu, no confirmation
    // A delete request on a compact row must do nothing, not open a confirmation.
    compact.requestDelete();
    EXPECT_EQ(compact.deleteConfirmation(), nullptr);
}

TEST_F(KitTest, RowMenusWithAndWithoutEdit) {
    int edits = 0;
    QMMountRow withEdit(sampleMount(), QMMountRow::Size::full, [&] { ++edits; }, {});
    // The caller owns the menu. Declared after its row, it is also destroyed before it.
    std::unique_ptr<QMenu> menu(withEdit.buildContextMenu());
    EXPECT_EQ(menuTexts(menu.get()),
              (QStringList{"Open in File Manager", "Edit Settings", "--", "Disconnect", "--", "Delete", "Reindex"}));
    // Position 1 is "Edit Settings" in the list just checked.
    menu->actions().at(1)->trigger();
    EXPECT_EQ(edits, 1);

    // Without an edit callback the entry is missing, not greyed out, and the separators stay as
    // they were.
    QMMountRow without(sampleMount(), QMMountRow::Size::full);
    std::unique_ptr<QMenu> short_(without.buildContextMenu());
    EXPECT_EQ(menuTexts(short_.get()),
              (QStringList{"Open in File Manager", "--", "Disconnect", "--", "Delete", "Reindex"}));
}

TEST_F(KitTest, HoverMakesTheCardOpaqueAndLeavingRestoresIt) {
    QMMountRow row(sampleMount(), QMMountRow::Size::full);
    EXPECT_DOUBLE_EQ(row.backgroundOpacity(), 0.7);
    // The events are sent by hand, so the test does not depend on where the mouse pointer is.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&row, &enter);
    EXPECT_TRUE(row.isHovered());
    // The hover flag changes at once, but the opacity may take time to arrive. The exact
    // comparison requires it to end on 1.0 itself, and on 0.7 after leaving.
    ASSERT_TRUE(waitFor([&] { return row.backgroundOpacity() == 1.0; }));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&row, &leave);
    ASSERT_TRUE(waitFor([&] { return row.backgroundOpacity() == 0.7; }));
}

// Without an icon theme every symbol is the bundled drawing in the asked colour, not a letter tile;
// a theme that has the icon wins.
TEST_F(KitTest, SymbolsComeFromTheThemeElseFromTheBundledDrawings) {
    // Search paths and theme name apply to the whole application, so the old ones are kept to be
    // set again at the end.
    const QStringList paths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QTemporaryDir dir;
    // The folder is still empty and no theme has the name set next, so no symbol can come from a
    // theme.
    QIcon::setThemeSearchPaths({dir.path()});
    QIcon::setThemeName(QStringLiteral("qm-none"));
    const QColor ink(255, 0, 0);
    for (const auto& symbol : knownSymbols()) {
        const QImage image = symbolIcon(symbol, ink).pixmap(32, 32).toImage();
        ASSERT_FALSE(image.isNull()) << symbol;
        // drawn counts every pixel that is not fully transparent, inked those clearly in the asked
        // red; faint edge pixels with an alpha of 40 or less do not count as ink.
        int drawn = 0, inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > 0) ++drawn;
                if (c.alpha() > 40 && c.red() > 200 && c.green() < 60 && c.blue() < 60) ++inked;
            }
        }
        // For a 32 by 32 image this is 1024, so more than 20 pixels must be red and fewer than 870
        // drawn at all.
        const int all = image.width() * image.height();
        EXPECT_GT(inked, all / 50) << symbol;        // drawn in the asked colour
        EXPECT_LT(drawn, all * 85 / 100) << symbol;  // a symbol, not a filled square
    }

    // A theme with "list-add" provides the plus.
    QDir(dir.path()).mkpath(QStringLiteral("qmtheme/16x16/actions"));
    QFile index(dir.filePath(QStringLiteral("qmtheme/index.theme")));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=qmtheme\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n");
    // Closing writes the buffered text out; the theme is looked up further down and needs the
    // complete index.
    index.close();
    // The size matches the Size=16 and Type=Fixed of the index above.
    QImage plus(16, 16, QImage::Format_ARGB32);
    plus.fill(Qt::blue);
    ASSERT_TRUE(plus.save(dir.filePath(QStringLiteral("qmtheme/16x16/actions/list-add.png"))));
    QIcon::setThemeName(QStringLiteral("qmtheme"));
    // The theme's icon name tells its image apart from the bundled plus.
    EXPECT_EQ(symbolIcon("plus", ink).name(), "list-add");

    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(theme);
}
