// The bandwidth schedule editor, the activity feed and the live bandwidth graph: their texts and rules
// as tables, and the views over the real audit log, broadcaster and group suite.

#include "ui/MountsUITestSupport.hpp"

#include "Platform/Defaults.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/SyncEventBroadcaster.hpp"
#include "QuillmereUI/settings/ActivityFeedView.hpp"
#include "QuillmereUI/settings/BandwidthGraphView.hpp"
#include "QuillmereUI/settings/BandwidthScheduleView.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <future>

namespace qm::ui::test {
namespace {

using Window = BandwidthSchedule::ScheduleWindow;

// ---- Schedule editor ----

TEST(BandwidthWindowTextTest, Labels) {
    // The columns are the expected day, time and limit texts. Day names are matched without regard
    // to case, so "FRI" and "sAt" read "Fri, Sat". A window missing either end reads "All day",
    // even when the other hour is set. A limit of exactly 0 is shown as the infinity sign; -5 is
    // printed as it stands.
    struct Case {
        Window window;
        const char* days;
        const char* range;
        const char* limit;
    };
    const Case cases[] = {
        {BandwidthWindowText::nightly(), "Mon, Tue, Wed, Thu, Fri, Sat, Sun", "22:00 \u2013 07:00",
         "\u21912048 kbps  \u21932048 kbps"},
        {{{"FRI", "sAt"}, std::nullopt, "07:00", 0, 512}, "Fri, Sat", "All day", "\u2191\u221E  \u2193512 kbps"},
        {{{}, "08:00", std::nullopt, -5, 0}, "", "All day", "\u2191-5 kbps  \u2193\u221E"},
        {{{"mon"}, std::nullopt, std::nullopt, 0, 0}, "Mon", "All day", "\u2191\u221E  \u2193\u221E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BandwidthWindowText::dayLabel(c.window), QString::fromUtf8(c.days));
        EXPECT_EQ(BandwidthWindowText::timeRange(c.window), QString::fromUtf8(c.range));
        EXPECT_EQ(BandwidthWindowText::limitLabel(c.window), QString::fromUtf8(c.limit));
    }
}

class ScheduleEditorTest : public MountsUITest {
protected:
    // The view holds no schedule of its own here: it reads the fixture's through the first
    // callback and hands back a changed copy through the second, so tests can check or alter
    // `schedule` directly. The version is set to 3 so that a later check can tell whether an edit
    // carried it along.
    void SetUp() override {
        MountsUITest::SetUp();
        suite = platform::Defaults::atPath(home().root() / "editor-suite.sqlite", "editor");
        schedule = BandwidthSchedule::unlimited();
        schedule.scheduleVersion = 3;
        view = std::make_unique<BandwidthScheduleView>([this] { return schedule; },
                                                      [this](BandwidthSchedule s) { schedule = std::move(s); },
                                                      "UUID-1", suite);
        view->show();
    }
    // Gives an empty string both when the label is missing and when it has no text, so a caller
    // expecting some text fails in either case.
    QString emptyText() const {
        auto* l = view->findChild<QLabel*>(QStringLiteral("emptyWindows"));
        return l ? l->text() : QString();
    }
    BandwidthSchedule schedule;
    std::shared_ptr<platform::Defaults> suite;
    // Declared last and so destroyed first: the view's callbacks refer to `schedule`, which must
    // still be there while the view goes.
    std::unique_ptr<BandwidthScheduleView> view;
};

// The editor going while its add sheet is open takes the sheet along; closing what is left reaches
// no editor.
TEST_F(ScheduleEditorTest, TheEditorGoingWithItsAddSheetOpen) {
    view->openAddSheet();
    // A QPointer turns null when its object is deleted, which is how the test can ask later
    // whether the sheet and its button are still there.
    QPointer<QDialog> sheet = view->addSheet();
    ASSERT_TRUE(sheet);
    sheet->show();
    QPointer<QPushButton> cancel = sheet->findChild<QPushButton*>(QStringLiteral("cancel"));
    ASSERT_TRUE(cancel);
    view.reset();
    // Both guards are needed because the sheet may already have gone with the editor. If it has
    // not, Cancel and close must work with no editor behind them, and the sheet must be gone after
    // settling.
    if (cancel) cancel->click();
    if (sheet) sheet->close();
    settle();
    EXPECT_TRUE(sheet.isNull());
}

// A metered switch whose key cannot be written says so under the switch; the schedule keeps the choice.
TEST_F(ScheduleEditorTest, AMeteredKeyThatCannotBeWrittenIsSaid) {
    const auto file = home().root() / "editor-corrupt.sqlite";
    // A SQLite database begins with a fixed header, so 4096 bytes of "x" cannot be opened as one
    // and writing the key fails.
    qm::test::writeFile(file, std::string(4096, 'x'));
    BandwidthScheduleView broken([this] { return schedule; }, [this](BandwidthSchedule s) { schedule = std::move(s); },
                                 "UUID-2", platform::Defaults::atPath(file, "editor-corrupt"));
    broken.show();
    broken.meteredToggle()->click();
    // The order matters: first the worker has to finish its failed write, then the event loop has
    // to run so that the result reaches the view.
    platform::TaskPool::shared().waitIdle();
    settle();
    EXPECT_TRUE(schedule.meteredPause);
    EXPECT_TRUE(broken.meteredProblem().startsWith("Could not save the setting: "))
        << broken.meteredProblem().toStdString();
}

// Presets and the add sheet change the bound schedule only; the metered switch also writes its key.
TEST_F(ScheduleEditorTest, PresetsAddSheetAndMeteredKey) {
    EXPECT_EQ(emptyText(), QString::fromUtf8("No throttle windows \u2014 full speed at all times."));
    view->meteredToggle()->click();
    // Checked before waiting for the worker: the schedule changes within the click itself, and
    // just the stored key comes later.
    EXPECT_TRUE(schedule.meteredPause);
    platform::TaskPool::shared().waitIdle();  // the key is written on a worker
    settle();
    EXPECT_EQ(view->meteredProblem(), "");
    EXPECT_EQ(suite->boolValue("pauseOnMetered_UUID-1"), true);

    // The add sheet opens at 22, 7 and 2048 every time; steppers stop at their ends.
    for (int round = 0; round < 2; ++round) {
        view->openAddSheet();
        auto* sheet = view->addSheet();
        ASSERT_TRUE(sheet);
        auto* from = sheet->findChild<QSpinBox*>(QStringLiteral("fromHour"));
        auto* to = sheet->findChild<QSpinBox*>(QStringLiteral("toHour"));
        auto* limit = sheet->findChild<QSpinBox*>(QStringLiteral("limit"));
        EXPECT_EQ(from->value(), 22);
        EXPECT_EQ(to->value(), 7);
        EXPECT_EQ(to->text(), "To: 07:00");
        EXPECT_EQ(limit->value(), 2048);
        // Each step runs past an end and stops there without wrapping: 22 + 5 gives 23, and 7 - 10
        // gives 0. One limit step is 128 kbps, so 2048 + 1000 × 128 = 130048 is cut to 102400, and
        // one step back gives 102272.
        from->stepBy(5);
        to->stepBy(-10);
        limit->stepBy(1000);
        EXPECT_EQ(from->value(), 23);
        EXPECT_EQ(to->value(), 0);
        EXPECT_EQ(limit->value(), 102400);
        limit->stepBy(-1);
        EXPECT_EQ(limit->text(), "Limit: 102272 kbps");
        // The first round adds and the second cancels with the same values entered, so exactly one
        // window must be left after the loop.
        sheet->findChild<QPushButton*>(round == 0 ? QStringLiteral("add") : QStringLiteral("cancel"))->click();
        settle();
        EXPECT_EQ(view->addSheet(), nullptr);
    }
    ASSERT_EQ(schedule.windows.size(), 1u);
    // Hours are stored as two-digit texts: 23 becomes "23:00" and 0 becomes "00:00". The window
    // runs over midnight, from 23 to 0, and is accepted as such.
    EXPECT_EQ(schedule.windows[0], BandwidthWindowText::everyDay(23, 0, 102272));
    EXPECT_EQ(schedule.windows[0].from, "23:00");
    EXPECT_EQ(schedule.windows[0].to, "00:00");
    ASSERT_EQ(view->rows().size(), 1);

    // A second window is put in behind the view's back so that the preset has two to deal with.
    // One nightly window afterwards proves that the preset replaces the list and does not append
    // to it.
    schedule.windows.push_back(BandwidthWindowText::everyDay(1, 2, 128));
    view->throttled();
    ASSERT_EQ(schedule.windows.size(), 1u);
    EXPECT_EQ(schedule.windows[0], BandwidthWindowText::nightly());
    view->fullSpeed();
    EXPECT_TRUE(schedule.windows.empty());
    EXPECT_TRUE(schedule.meteredPause);  // the presets leave the switch and its key alone
    EXPECT_EQ(schedule.scheduleVersion, 3);
    EXPECT_EQ(suite->boolValue("pauseOnMetered_UUID-1"), true);
    EXPECT_FALSE(emptyText().isEmpty());
}

class ScheduleSheetTest : public MountsUITest {};

// Reads the name a screen reader would get. The interface is used without a check, so the object
// must exist and be one that Qt has an accessible interface for, such as a widget.
QString nameOf(QObject* object) { return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name); }

// The "Add Bandwidth Window" sheet and its three steppers carry names; the steppers read as shown.
TEST_F(ScheduleSheetTest, AddBandwidthWindowSheetIsNamed) {
    BandwidthSchedule schedule;
    // Passes no settings suite; nothing in this test touches the metered switch, which is what
    // writes to one.
    BandwidthScheduleView view([&] { return schedule; }, [&](BandwidthSchedule s) { schedule = std::move(s); },
                               "A-UUID", nullptr);
    view.show();
    view.openAddSheet();
    settle();
    auto* sheet = view.findChild<QDialog*>("addWindowSheet");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(nameOf(sheet), "Add Bandwidth Window");
    QStringList names, values;
    for (const char* n : {"fromHour", "toHour", "limit"}) {
        auto* box = sheet->findChild<QSpinBox*>(n);
        ASSERT_TRUE(box) << n;
        names << nameOf(box);
        // Name and value are kept apart: the name is the bare "From", while the value is the whole
        // displayed text with its prefix, "From: 22:00".
        values << QAccessible::queryAccessibleInterface(box)->text(QAccessible::Value);
    }
    EXPECT_EQ(names, (QStringList{"From", "To", "Limit"}));
    EXPECT_EQ(values, (QStringList{"From: 22:00", "To: 07:00", "Limit: 2048 kbps"}));
    sheet->close();
    settle();
}

// ---- Activity feed ----

// The broadcaster's subscriber count once the subscriptions of views an earlier test closed have
// ended (each on its own thread, maybe only now).
auto settledSubscriberCount(SyncEventBroadcaster& broadcaster) {
    // Polls for at most 50 × 20 ms, about one second, with the event loop running meanwhile. It
    // returns whatever count is left, so callers compare against that number and not against zero.
    for (int i = 0; i < 50 && broadcaster.subscriberCountForTesting() != 0; ++i) QTest::qWait(20);
    return broadcaster.subscriberCountForTesting();
}

// Builds a successful event stamped with the current time, which is why the feed test below can
// expect its row to read "now".
SyncQueue::SyncEvent event(const std::string& mount, const std::string& item, const std::string& op = "upload",
                           std::int64_t bytes = 0) {
    return SyncQueue::SyncEvent(mount, item, op, "success", bytes, std::chrono::system_clock::now());
}

TEST(ActivityFeedModelTest, RowTexts) {
    // One trailing slash does not hide the last part of the path: "a/b/" still gives "b". An id
    // with no part at all, such as "///", comes back unchanged.
    const std::pair<const char*, const char*> names[] = {
        {"a/b", "b"}, {"a/b/", "b"}, {"", ""}, {"///", "///"}, {"plain", "plain"}};
    for (const auto& [id, name] : names) EXPECT_EQ(ActivityFeedModel::itemName(id), QString::fromUtf8(name)) << id;
    // Operations are matched by exact case, so "UPLOAD" gets the same fallback icon as an
    // operation without one of its own.
    const std::pair<const char*, const char*> icons[] = {{"upload", "arrow.up.circle.fill"},
                                                          {"delete", "trash.circle.fill"},
                                                          {"move", "arrow.right.circle.fill"},
                                                          {"mkdir", "circle.fill"},
                                                          {"UPLOAD", "circle.fill"}};
    for (const auto& [op, icon] : icons) EXPECT_STREQ(ActivityFeedModel::opIcon(op), icon) << op;
    // Sizes here count in thousands, so 5000 bytes read "5.0 kB". The graph's rates further down
    // divide by 1024 and show the same number as "4.9 KB/s".
    EXPECT_EQ(ActivityFeedModel::liveDetail(event("M", "x", "upload", 5000)),
              QString::fromUtf8("upload \u00B7 5.0 kB"));
    EXPECT_TRUE(
        ActivityFeedModel::liveDetail(event("M", "x", "mkdir", 0)).startsWith(QString::fromUtf8("mkdir \u00B7 0")));
}

TEST(ActivityFeedModelTest, KeepsTheNewest200OfItsMount) {
    ActivityFeedModel model("M");
    // The mount id is compared with its case: "m" is not "M". The return value tells whether the
    // event was kept.
    EXPECT_FALSE(model.intake(event("m", "other case")));
    EXPECT_FALSE(model.intake(event("N", "other mount")));
    // Events "0" to "200" are 201 in number, one over the cap, so "0" is dropped. The model keeps
    // arrival order, oldest in front; the view turns it round for display.
    for (int i = 0; i < 201; ++i) EXPECT_TRUE(model.intake(event("M", std::to_string(i))));
    ASSERT_EQ(model.liveEvents().size(), 200u);
    EXPECT_EQ(model.liveEvents().front().itemID, "1");
    EXPECT_EQ(model.liveEvents().back().itemID, "200");
    EXPECT_EQ(model.content(), ActivityFeedModel::Content::loading);  // arrivals wait for the history
    // A failed history still ends the loading state, and the events already taken are then listed.
    // With no history and no events the state is empty instead.
    model.historyFailed();
    EXPECT_EQ(model.content(), ActivityFeedModel::Content::list);
    ActivityFeedModel empty("M");
    empty.historyLoaded({});
    EXPECT_EQ(empty.content(), ActivityFeedModel::Content::empty);
}

class ActivityFeedTest : public MountsUITest {};

// The feed over the real audit log and broadcaster: its own mount's history, live rows above it, newest
// first; the subscription lives while the view is shown.
TEST_F(ActivityFeedTest, HistoryAndLiveEvents) {
    const std::string mine = "AAAAAAAA-0000-0000-0000-000000000001";
    const std::string theirs = "AAAAAAAA-0000-0000-0000-000000000002";
    // The three rows differ on purpose: upper and lower case types, a time without fractions of a
    // second, a row without details and one of another mount. The time without fractions is shown
    // as stored.
    execAudit("INSERT INTO audit(ts, event_type, mount_uuid, details_json) VALUES"
              "('2026-01-01T00:00:00.000Z', 'conflict_detected', '" + mine + "', '{\"path\":\"/a\"}'),"
              "('2026-01-02T00:00:00Z', 'MOUNT_ADDED', '" + mine + "', NULL),"
              "('2026-01-03T00:00:00.000Z', 'mount_removed', '" + theirs + "', NULL);");
    auto& broadcaster = SyncEventBroadcaster::shared();
    const auto before = settledSubscriberCount(broadcaster);
    ActivityFeedView view(mine);
    // The spies are made before show() because a QSignalSpy counts just the signals sent after its
    // creation.
    QSignalSpy loaded(&view, &ActivityFeedView::historyLoaded);
    QSignalSpy live(&view, &ActivityFeedView::liveEventsArrived);
    EXPECT_EQ(view.content()->currentIndex(), 0);  // loading
    view.resize(500, 400);
    view.show();
    ASSERT_TRUE(waitFor(loaded));
    EXPECT_EQ(broadcaster.subscriberCountForTesting(), before + 1);
    auto rows = view.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, "Mount Added");
    EXPECT_EQ(rows[0].time, "2026-01-02T00:00:00Z");  // not parsed
    EXPECT_FALSE(rows[0].detail);
    EXPECT_EQ(rows[1].title, "Conflict Detected");
    EXPECT_EQ(rows[1].detail, "{\"path\":\"/a\"}");

    // The two foreign events go first, so if either were accepted it would already be among the
    // rows counted below. The second differs from the view's own id by letter case alone.
    broadcaster.yield(event(theirs, "ignored"));
    broadcaster.yield(event("aaaaaaaa-0000-0000-0000-000000000001", "ignored too"));
    broadcaster.yield(event(mine, "docs/first.txt", "upload", 5000));
    broadcaster.yield(event(mine, "docs/newest", "mkdir"));
    ASSERT_TRUE(waitFor(live));
    // The two events may be announced together or one by one, so the loop looks at the model and
    // not at the number of signals. A wait that times out ends the loop, and the row count below
    // then fails.
    while (view.model().liveEvents().size() < 2 && waitFor(live, live.count() + 1)) {
    }
    rows = view.rows();
    // Two live rows plus two from the history. Live rows come first and the later event is on top,
    // although the model stores it last.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].title, "newest");
    EXPECT_EQ(rows[0].symbol, "circle.fill");
    EXPECT_EQ(rows[1].title, "first.txt");
    EXPECT_EQ(rows[1].time, "now");

    view.hide();
    settle();
    // The subscription ends on its own thread some time after hide(), so the count is polled for
    // up to a second before it is checked.
    for (int i = 0; i < 50 && broadcaster.subscriberCountForTesting() != before; ++i) QTest::qWait(20);
    EXPECT_EQ(broadcaster.subscriberCountForTesting(), before);
}

// 201 events while the history loads: the 200 newest are listed once it ends, newest on top.
TEST_F(ActivityFeedTest, ArrivalsWhileLoadingKeep200) {
    auto release = std::make_shared<std::promise<void>>();
    // The future is shared because the history callback captures it by copy, which a plain
    // std::future does not allow.
    auto gate = release->get_future().share();
    ActivitySources sources = ActivitySources::standard();
    // Blocks the history until the test opens the gate, then fails, so the list has to come from
    // the live events alone. The return is not reached, but it gives the lambda its return type.
    sources.history = [gate](const std::string&, int) {
        gate.wait();
        throw std::runtime_error("audit log unavailable");
        return std::vector<AuditLog::AuditEvent>{};
    };
    ActivityFeedView view("M", nullptr, sources);
    QSignalSpy loaded(&view, &ActivityFeedView::historyLoaded);
    QSignalSpy live(&view, &ActivityFeedView::liveEventsArrived);
    view.show();
    for (int i = 0; i < 201; ++i) SyncEventBroadcaster::shared().yield(event("M", std::to_string(i)));
    // Waits for the id of the last event and not for a count: 200 events are already held after
    // "199", and the number no longer changes when "200" pushes out "0".
    auto lastTaken = [&view] {
        return view.model().liveEvents().empty() ? "" : view.model().liveEvents().back().itemID;
    };
    while (lastTaken() != "200") ASSERT_TRUE(waitFor(live, live.count() + 1));
    EXPECT_EQ(view.content()->currentIndex(), 0);
    // Until this point the page stays on loading although 200 events are waiting. Opening the gate
    // lets the history fail, which moves the view to its list page.
    release->set_value();
    ASSERT_TRUE(waitFor(loaded));
    EXPECT_EQ(view.content()->currentIndex(), 2);
    auto rows = view.rows();
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows.front().title, "200");
    EXPECT_EQ(rows.back().title, "1");
}

// ---- Bandwidth graph ----

TEST(BandwidthGraphModelTest, RateTexts) {
    // The unit is chosen before rounding, so values just under a limit keep the smaller unit:
    // 1023.6 reads "1024 B/s", and 1048575 / 1024 = 1023.999 reads "1024.0 KB/s".
    const std::pair<double, const char*> cases[] = {{0, "0 B/s"},           {1023.6, "1024 B/s"},
                                                    {1024, "1.0 KB/s"},     {5000, "4.9 KB/s"},
                                                    {1048575, "1024.0 KB/s"}, {1048576, "1.0 MB/s"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(BandwidthGraphModel::formatted(x), text) << x;
}

TEST(BandwidthGraphModelTest, PeakDecaysToItsFloor) {
    // The second number is the tick at which the peak reaches the floor of 1024. The counts fit a
    // loss of 0.5 % a tick: 2048 × 0.995^138 is about 1025, and one tick more gives about 1020,
    // which is raised to 1024.
    const std::pair<double, int> cases[] = {{2048, 139}, {1048576, 1383}};
    for (const auto& [peak, ticks] : cases) {
        BandwidthGraphModel model("M");
        // A "delete" draws no line in the graph, yet its bytes raise the peak like those of other
        // operations.
        model.intake(event("M", "x", "delete", static_cast<std::int64_t>(peak)));
        EXPECT_EQ(model.peak(), peak);
        for (int i = 1; i < ticks; ++i) model.tick();
        EXPECT_GT(model.peak(), 1024) << peak;
        model.tick();
        EXPECT_EQ(model.peak(), 1024) << peak;
        model.tick();
        EXPECT_EQ(model.peak(), 1024);
    }
}

TEST(BandwidthGraphModelTest, IntakeAndGeometry) {
    BandwidthGraphModel model("M");
    model.intake(event("m", "x", "upload", 9000));          // other case: nothing
    model.intake(event("M", "x", "Upload", 3000));          // not "upload": only the peak
    EXPECT_EQ(model.upload().back(), 0);
    EXPECT_EQ(model.peak(), 3000);
    // Within one tick the largest event counts, not the sum: 5000 followed by 3000 stays 5000.
    // Downloads go to their own series, while both share one peak.
    model.intake(event("M", "x", "upload", 5000));
    model.intake(event("M", "x", "upload", 3000));
    model.intake(event("M", "x", "download", 700));
    EXPECT_EQ(model.upload().back(), 5000);
    EXPECT_EQ(model.download().back(), 700);
    EXPECT_EQ(model.peak(), 5000);

    // 120 samples have 119 gaps, so a width of 238 puts the points exactly 2 apart. Zero lies on
    // the bottom edge, y = 80.
    const QSizeF size(238, 80);
    QPolygonF line = BandwidthGraphModel::line(model.upload(), model.peak(), size);
    ASSERT_EQ(line.size(), 120);
    EXPECT_EQ(line.first(), QPointF(0, 80));
    EXPECT_EQ(line.last(), QPointF(238, 0));  // at the peak: the top edge
    EXPECT_EQ(line[1].x(), 2);
    // A tick moves the samples one place left and appends a zero, so 5000 goes from x = 238 to x =
    // 236. The peak has decayed below 5000 by then, hence the cap of the ratio at 1.
    model.tick();
    line = BandwidthGraphModel::line(model.upload(), model.peak(), size);
    EXPECT_EQ(line[118], QPointF(236, 80 * (1 - std::min(5000 / model.peak(), 1.0))));
    EXPECT_EQ(line.last().y(), 80);
    // A value above a decayed peak stays on the top edge.
    BandwidthGraphModel big("M");
    big.intake(event("M", "x", "upload", 1048576));
    // After 119 ticks the sample has reached the left edge. The peak is down to about 0.55 of it,
    // so the ratio is near 1.8 and has to be cut to 1 to keep the point inside the graph.
    for (int i = 0; i < 119; ++i) big.tick();
    EXPECT_NEAR(big.peak() / 1048576, 0.55, 0.01);
    EXPECT_EQ(BandwidthGraphModel::line(big.upload(), big.peak(), size).first().y(), 0);
    big.tick();
    EXPECT_EQ(big.upload().front(), 0);  // left the graph after 120 ticks
}

// The view: legend texts, the tick running only while shown, the subscription only while shown.
TEST(BandwidthGraphViewTest, LegendTickAndSubscription) {
    auto& broadcaster = SyncEventBroadcaster::shared();
    const auto before = settledSubscriberCount(broadcaster);
    BandwidthGraphView view("M");
    EXPECT_EQ(view.downLegend()->text(), QString::fromUtf8("\u2193 0 B/s"));
    EXPECT_EQ(view.upLegend()->text(), QString::fromUtf8("\u2191 0 B/s"));
    // Without any traffic the peak already stands at its floor of 1024 bytes, shown as "1.0 KB/s".
    EXPECT_EQ(view.peakLegend()->text(), "Peak: 1.0 KB/s");
    EXPECT_FALSE(view.ticker()->isActive());
    view.show();
    EXPECT_TRUE(view.ticker()->isActive());
    EXPECT_EQ(view.ticker()->interval(), 1000);
    EXPECT_EQ(broadcaster.subscriberCountForTesting(), before + 1);
    QSignalSpy taken(&view, &BandwidthGraphView::eventsTaken);
    broadcaster.yield(event("M", "x", "upload", 5000));
    ASSERT_TRUE(waitFor(taken));
    EXPECT_EQ(view.upLegend()->text(), QString::fromUtf8("\u2191 4.9 KB/s"));
    EXPECT_EQ(view.peakLegend()->text(), "Peak: 4.9 KB/s");
    // Called directly instead of waiting a second for the timer. The legend shows the newest
    // sample, which is zero again once the tick has begun a new one.
    view.tick();
    EXPECT_EQ(view.upLegend()->text(), QString::fromUtf8("\u2191 0 B/s"));
    view.hide();
    EXPECT_FALSE(view.ticker()->isActive());
    for (int i = 0; i < 50 && broadcaster.subscriberCountForTesting() != before; ++i) QTest::qWait(20);
    EXPECT_EQ(broadcaster.subscriberCountForTesting(), before);
}

}  // namespace
}  // namespace qm::ui::test
