// The panel popover and the Activity panel's sync queue window over the real audit log and queue, and
// the texts of events.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereUI/kit/EventText.hpp"
#include "QuillmereUI/mounts/MountsPopoverView.hpp"
#include "QuillmereUI/mounts/SyncQueueView.hpp"

#include <QLabel>
#include <QPushButton>

namespace qm::ui::test {
namespace {

using namespace std::chrono_literals;

// Feeds the popover from two sides: the mounts are handed to it as a list, while its events come
// out of the audit log. Since the log is read when the view is shown, a test adds its events
// before calling open(), and rows() then reads back what ended up on screen.
class PopoverTest : public MountsUITest {
protected:
    std::unique_ptr<MountsPopoverView> open(std::vector<Mount> mounts) {
        auto view = std::make_unique<MountsPopoverView>(std::move(mounts));
        // The spy has to exist before show(), or a load that finishes early would go uncounted and
        // the wait below would time out.
        QSignalSpy loaded(view.get(), &MountsPopoverView::eventsLoaded);
        view->show();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns the view.
        EXPECT_TRUE(waitFor(loaded));
        return view;
    }
    static void addEvent(const std::string& ts, const std::string& type) {
        execAudit("INSERT INTO audit(ts, event_type) VALUES('" + ts + "', '" + type + "');");
    }
    // One pair per event row: the title, and whether a time label exists at all. A row whose
    // timestamp could not be parsed has no such label, so false means absent, not hidden.
    static std::vector<std::pair<QString, bool>> rows(QWidget* view) {
        std::vector<std::pair<QString, bool>> out;
        for (auto* row : view->findChildren<QWidget*>("eventRow")) {
            out.emplace_back(row->findChild<QLabel*>("eventTitle")->text(),
                             row->findChild<QLabel*>("eventTime") != nullptr);
        }
        return out;
    }
};

TEST_F(PopoverTest, FiveNewestEventsWithTitlesAndParsableTimes) {
    // Seven January events and one from February make eight. Five fit, so the February event is
    // followed by those of 7, 6, 5 and 4 January, and the three oldest drop out.
    for (int i = 0; i < 7; ++i) addEvent("2026-01-0" + std::to_string(i + 1) + "T10:00:00.000Z", "mount_added");
    addEvent("2026-02-01T10:00:00Z", "CONFLICT_detected");  // newest, no fraction: no time shown
    auto view = open({makeMount("One")});
    const auto shown = rows(view.get());
    ASSERT_EQ(shown.size(), 5u);
    // The stored type mixes upper and lower case, yet the title comes out evenly capitalised.
    EXPECT_EQ(shown[0], std::make_pair(QString("Conflict Detected"), false));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(shown[i], std::make_pair(QString("Mount Added"), true));
    EXPECT_TRUE(view->findChild<QWidget*>("recentActivity")->isVisible());
    // With a mount in the list the label is not created at all, hence the null check instead of a
    // visibility check.
    EXPECT_FALSE(view->findChild<QLabel*>("noMounts"));
}

TEST_F(PopoverTest, NoEventsNoMountsAndPauseAll) {
    auto empty = open({});
    EXPECT_FALSE(empty->findChild<QWidget*>("recentActivity")->isVisible());
    EXPECT_EQ(empty->findChild<QLabel*>("noMounts")->text(), "No mounts configured");
    QSignalSpy nothing(empty.get(), &MountsPopoverView::pauseAllFinished);
    // Even with nothing to pause the run passes through the pausing state and reports its end
    // later, from the event loop; that is why isPausing() is still true right after the call.
    empty->pauseAll();
    EXPECT_TRUE(empty->isPausing());
    ASSERT_TRUE(waitFor(nothing));
    EXPECT_FALSE(empty->isPausing());

    std::vector<Mount> mounts = {makeMount("A"), makeMount("B")};
    auto view = open(mounts);
    auto* button = view->findChild<QPushButton*>("pauseAll");
    QSignalSpy done(view.get(), &MountsPopoverView::pauseAllFinished);
    button->click();
    // The button stays disabled while the run is under way, so a second click cannot start another
    // one.
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(waitFor(done));
    EXPECT_TRUE(button->isEnabled());
    for (const auto& m : mounts) EXPECT_TRUE(SyncEngine::shared().isPaused(m.uuid.uuidString()));
}

TEST(EventTextTest, TitlesTimesAndRelativeTimes) {
    // Underscores become spaces and each word gets one capital whatever the case of the input; an
    // empty type gives an empty title.
    const std::pair<const char*, const char*> titles[] = {
        {"conflict_detected", "Conflict Detected"}, {"mount_added", "Mount Added"},
        {"MOUNT_REMOVED", "Mount Removed"}, {"sync", "Sync"}, {"", ""}};
    for (auto [type, title] : titles) EXPECT_EQ(eventTitle(type), title) << type;

    // A timestamp needs the "T", a fraction of a second and a zone, either "Z" or an offset. Each
    // rejected stamp but the last lacks exactly one of these.
    const std::pair<const char*, bool> stamps[] = {
        {"2026-01-02T03:04:05.678Z", true},  {"2026-01-02T03:04:05.6+01:00", true},
        {"2026-01-02T03:04:05Z", false},     {"2026-01-02 03:04:05.678Z", false},
        {"2026-01-02T03:04:05.678", false},  {"yesterday", false}};
    for (auto [ts, ok] : stamps) EXPECT_EQ(parseEventTimestamp(ts).has_value(), ok) << ts;
    // The offset is subtracted and the fraction read as a decimal: 04:04:05.5 at +01:00 is
    // 03:04:05.5 UTC, so ".5" means 500 ms, not 5.
    EXPECT_EQ(*parseEventTimestamp("2026-01-02T04:04:05.5+01:00"), *parseEventTimestamp("2026-01-02T03:04:05.500Z"));

    // Taken once and passed to each call, so the differences are exact however slowly the test
    // runs.
    const Date now = std::chrono::system_clock::now();
    EXPECT_EQ(relativeTime(now, now), "now");
    EXPECT_EQ(relativeTime(now - 12s, now), "12 sec. ago");
    EXPECT_EQ(relativeTime(now - 5min, now), "5 min. ago");
    EXPECT_EQ(relativeTime(now - 3h, now), "3 hr. ago");
    EXPECT_EQ(relativeTime(now - 48h, now), "2 days ago");
    EXPECT_EQ(relativeTime(now + 24h, now), "in 1 day");
}

class SyncQueueWindowTest : public MountsUITest {
protected:
    std::unique_ptr<SyncQueueView> open() {
        auto view = std::make_unique<SyncQueueView>();
        QSignalSpy loaded(view.get(), &SyncQueueView::loaded);
        view->resize(400, 360);
        view->show();
        EXPECT_TRUE(waitFor(loaded));
        return view;
    }
    // False for a missing widget as well as a hidden one. isVisible() also depends on the parents,
    // so the view must be shown first.
    static bool visible(QWidget* view, const char* name) {
        auto* w = view->findChild<QWidget*>(name);
        return w && w->isVisible();
    }
};

TEST_F(SyncQueueWindowTest, StatesOfTheQueue) {
    struct Case {
        int due, waiting, dead;
        bool complete;
        QString badge;   // empty: no badge
        QString queued;  // empty: no label
        std::size_t rows;
    };
    // The badge counts due operations but not waiting ones, while the queued label counts either
    // and gives way once dead letters are listed. The list stops at 200 rows: of 205 dead letters
    // the other 5 appear in the badge.
    const Case cases[] = {
        {0, 0, 0, true, "", "", 0},
        {3, 0, 0, false, "3 pending", "3 operation(s) queued", 0},
        {0, 4, 0, false, "", "4 operation(s) queued", 0},
        {2, 1, 3, false, "2 pending", "", 3},
        {0, 0, 205, false, "5 pending", "", 200},
    };
    for (const auto& c : cases) {
        // The cases share one database, so rows left by the previous case would add to the counts
        // of this one.
        execQueue("DELETE FROM pending_ops; DELETE FROM dead_letter;");
        fillQueue(c.due, c.waiting, c.dead);
        auto view = open();
        EXPECT_EQ(visible(view.get(), "allComplete"), c.complete) << c.due << "/" << c.waiting << "/" << c.dead;
        EXPECT_FALSE(visible(view.get(), "unavailable"));
        EXPECT_EQ(visible(view.get(), "badge"), !c.badge.isEmpty());
        if (!c.badge.isEmpty()) {
            EXPECT_EQ(view->findChild<QLabel*>("badge")->text(), c.badge);
        }
        EXPECT_EQ(visible(view.get(), "queuedLabel"), !c.queued.isEmpty());
        if (!c.queued.isEmpty()) {
            EXPECT_EQ(view->findChild<QLabel*>("queuedLabel")->text(), c.queued);
        }
        EXPECT_EQ(view->rows().size(), c.rows);
    }
}

TEST_F(SyncQueueWindowTest, DismissDeletesTheDeadLetterAndReloads) {
    fillQueue(1, 0, 2);
    auto view = open();
    ASSERT_EQ(view->rows().size(), 2u);
    // Used up to the click below; after the reload the rows are fetched from the view again.
    auto* row = view->rows()[0];
    EXPECT_EQ(row->item().itemID, "dead-1");  // newest failure first
    EXPECT_STREQ(DeadLetterRow::opIcon(row->item().opType), "arrow.right.circle");
    QSignalSpy loaded(view.get(), &SyncQueueView::loaded);
    row->findChild<QPushButton*>("dismiss")->click();
    ASSERT_TRUE(waitFor(loaded));
    auto remaining = SyncQueue::shared().deadLetterItems(10);
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining[0].itemID, "dead-0");
    ASSERT_EQ(view->rows().size(), 1u);

    view->rows()[0]->findChild<QPushButton*>("dismiss")->click();
    // The spy keeps counting from the first dismissal, so the second reload is signal number two.
    ASSERT_TRUE(waitFor(loaded, 2));
    EXPECT_TRUE(view->rows().empty());
    // With the last dead letter gone, the label for the one due operation comes back.
    EXPECT_EQ(view->findChild<QLabel*>("queuedLabel")->text(), "1 operation(s) queued");

    // The lookup is case-sensitive, unlike that of event titles: "Upload" gets the fallback icon,
    // not the one for "upload".
    const std::pair<const char*, const char*> icons[] = {{"upload", "arrow.up.circle"},
                                                         {"delete", "trash.circle"},
                                                         {"mkdir", "folder.badge.plus"},
                                                         {"Upload", "exclamationmark.circle"}};
    for (auto [type, icon] : icons) EXPECT_STREQ(DeadLetterRow::opIcon(type), icon);
}

}  // namespace
}  // namespace qm::ui::test
