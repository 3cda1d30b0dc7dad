// The file browser over the real core: folders of the SFTP and S3 test servers listed page by page
// through adapters the factory builds from stored mounts and keyring secrets; overtaken and failing
// listings; the crumbs; the sort order.

#include "ui/files/FileViewsTestSupport.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/files/FileBrowserModel.hpp"
#include "QuillmereUI/files/FileBrowserView.hpp"

#include <QListView>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;
namespace fs = std::filesystem;

namespace {

// A folder of the SFTP server of this test's own, with `files` empty files "f0000" ... and the
// subfolders given.
QMPath sftpFolder(int files, const std::vector<std::string>& folders = {}) {
    // A random suffix keeps the folders of different tests, and of earlier runs, apart on the
    // shared server root.
    const std::string name = "browse-" + UUID::random().uuidString().substr(0, 8);
    const fs::path dir = sftpRoot() / name;
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) {
        char file[16];
        std::snprintf(file, sizeof file, "f%04d", i);
        // Each file holds the single byte "x". The four-digit padding makes name order equal
        // number order, so with 2017 files the last one is f2016.
        std::ofstream(dir / file) << "x";
    }
    for (const auto& f : folders) fs::create_directories(dir / f);
    return QMPath::fromString(dir.string());
}

std::vector<std::string> names(const std::vector<QMItemMetadata>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

// Lists `path` with a model over `source` and waits for the outcome.
void list(FileBrowserModel& model, const QMPath& path) {
    // The spy has to exist before the path is set, or a listing that finishes early would go
    // uncounted.
    QSignalSpy finished(&model, &FileBrowserModel::listingFinished);
    model.setCurrentPath(path);
    // For the root the listing is asked for outright; for other paths the helper relies on
    // setCurrentPath to start it.
    if (path.isRoot()) model.loadItems();
    // A failed ASSERT returns from this helper only, so the calling test goes on to its own
    // checks.
    ASSERT_TRUE(waitFor(finished));
}

TEST(FileBrowser, ReadsABigFolderInThreePagesOnEveryServer) {
    // 2017 files and two folders make 2019 entries, which both servers are expected to deliver in
    // three enumerate calls.
    const QMPath sftp = sftpFolder(2017, {"zeta", "Alpha"});
    Bucket bucket = makeBucket("");
    for (int i = 0; i < 2017; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "big/f%04d", i);
        bucket.put(key, "x");
    }
    // S3 shows folders in two ways, and both must be listed: zeta has a marker key ending in a
    // slash, while Alpha exists only through a key below it.
    bucket.put("big/zeta/", "");
    bucket.put("big/Alpha/inside.txt", "y");
    const struct {
        const char* name;
        Mount mount;
        QMPath path;
    } cases[] = {{"sftp", sftpMount(), sftp}, {"s3", bucket.mount, QMPath::fromString("/big")}};
    for (const auto& c : cases) {
        RecordingSource recorded;
        FileBrowserModel model(c.mount, recorded.source());
        list(model, c.path);
        ASSERT_FALSE(model.errorMessage()) << c.name << ": " << model.errorMessage()->toStdString();
        ASSERT_EQ(model.items().size(), 2019u) << c.name;
        EXPECT_EQ(recorded.adapter(0)->calls("enumerate"), 3) << c.name;
        // Looking at both ends of the list shows that sorting covers all pages together: the
        // folders lead whichever page brought them, and f2016 closes the list.
        EXPECT_EQ(names({model.items()[0], model.items()[1], model.items()[2]}),
                  (std::vector<std::string>{"Alpha", "zeta", "f0000"}))
            << c.name;
        EXPECT_EQ(model.items().back().name, "f2016") << c.name;
        EXPECT_FALSE(model.isLoading());
        // The disconnect may come after listingFinished, so it is waited for instead of being
        // compared at once.
        EXPECT_TRUE(waitUntil([&] { return recorded.disconnects() == 1; })) << c.name;
    }
}

TEST(FileBrowser, SortsFoldersFirstThenNamesIgnoringCaseKeepingEqualNamesInOrder) {
    // Fixes the default locale so that the expected order does not depend on the machine's
    // settings.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto item = [](const std::string& name, bool folder, int tag = 0) {
        QMItemMetadata m;
        m.name = name;
        m.isDirectory = folder;
        m.size = tag;
        return m;
    };
    const struct {
        const char* name;
        std::vector<QMItemMetadata> given;
        std::vector<std::string> sorted;
    } cases[] = {
        {"a folder before a file", {item("a.txt", false), item("z", true)}, {"z", "a.txt"}},
        {"case is ignored, equal names keep their order", {item("b", false), item("A", false), item("a", false)},
         {"A", "a", "b"}},
        {"equal names keep the delivered order", {item("a", false), item("A", false)}, {"a", "A"}},
        {"numbers and letters", {item("file10", false), item("File2", false), item("Docs", true), item("apps", true)},
         {"apps", "Docs", "file10", "File2"}},
        {"accents sort with their letter", {item("\xC3\xA9t\xC3\xA9", false), item("ete", false), item("f", false)},
         {"ete", "\xC3\xA9t\xC3\xA9", "f"}},
    };
    // Taken by value because the sort works in place and the table is const.
    for (auto c : cases) {
        // The two equal-name cases work as a pair: A, a stays A, a while a, A stays a, A, so the
        // order comes from the input and not from a tie-break on case. Digits compare as
        // characters, which puts file10 before File2.
        sortForBrowsing(c.given);
        EXPECT_EQ(names(c.given), c.sorted) << c.name;
    }
}

// An adapter that pages by script: each call gives the next of `pages`.
class ScriptedPages : public qm::test::FaultyAdapter {
public:
    // The base class gets a null pointer, which is enough here because enumerate answers from the
    // script without calling the base.
    explicit ScriptedPages(std::vector<QMEnumeration> pages) : FaultyAdapter(nullptr), pages_(std::move(pages)) {}
    QMEnumeration enumerate(const QMPath&, const std::optional<QMCursor>& cursor) override {
        // Recording comes first because the number of cursors is also the call number: the first
        // call makes the size 1 and reads page 0. A request past the script throws
        // std::out_of_range, which is no std::runtime_error and so cannot pass for the expected
        // failure.
        cursors.push_back(cursor);
        return pages_.at(cursors.size() - 1);
    }
    std::vector<std::optional<QMCursor>> cursors;

private:
    std::vector<QMEnumeration> pages_;
};

TEST(FileBrowser, PagingFollowsCursorsAndStopsOnARepeatedOne) {
    auto page = [](const std::string& name, std::optional<std::int64_t> next, bool more) {
        QMEnumeration e;
        QMItemMetadata m;
        m.name = name;
        e.items = {m};
        if (next) e.nextCursor = QMCursor::fromOffset(*next);
        e.hasMore = more;
        return e;
    };
    LoadTickets tickets;
    // Cases that should end early still script a further page, so one request too many would be
    // answered and show up in the count.
    const struct {
        const char* name;
        std::vector<QMEnumeration> pages;
        std::size_t requests;
        bool fails;
    } cases[] = {
        {"three pages", {page("a", 1, true), page("b", 2, true), page("c", std::nullopt, false)}, 3, false},
        {"more without a cursor ends", {page("a", std::nullopt, true), page("b", 2, false)}, 1, false},
        {"no more with a cursor ends", {page("a", 1, false), page("b", 2, false)}, 1, false},
        {"a repeated cursor fails", {page("a", 1, true), page("b", 1, true), page("c", 2, true)}, 2, true},
    };
    for (const auto& c : cases) {
        ScriptedPages adapter(c.pages);
        const auto ticket = tickets.begin();
        if (c.fails) {
            // With cursors 1 and 1 again, the second page points back to where it was itself
            // fetched from; the listing must throw after two requests and not loop.
            EXPECT_THROW(listFolder(adapter, QMPath(), ticket), std::runtime_error) << c.name;
        } else {
            // Each scripted page holds one item, so the size of the result equals the number of
            // pages read.
            EXPECT_EQ(listFolder(adapter, QMPath(), ticket).size(), c.requests) << c.name;
        }
        ASSERT_EQ(adapter.cursors.size(), c.requests) << c.name;
        // Request i must carry the cursor that page i - 1 returned; the first request carries
        // none.
        for (std::size_t i = 1; i < adapter.cursors.size(); ++i) {
            EXPECT_EQ(adapter.cursors[i], c.pages[i - 1].nextCursor) << c.name;
        }
        EXPECT_FALSE(adapter.cursors[0]) << c.name;
    }
    // An overtaken listing stops before its next page.
    ScriptedPages adapter({page("a", 1, true), page("b", 2, true), page("c", std::nullopt, false)});
    const auto ticket = tickets.begin();
    // A newer ticket puts the first one out of date before listFolder even starts, so it throws
    // without sending a single request.
    tickets.begin();
    EXPECT_THROW(listFolder(adapter, QMPath(), ticket), JobOvertaken);
    EXPECT_TRUE(adapter.cursors.empty());
}

TEST(FileBrowser, FailuresShowTheErrorAndNoItems) {
    // 1500 files need a second page, which is the one made to fail below.
    const QMPath folder = sftpFolder(1500);
    {
        // The second page fails: nothing of the first page stays, and the adapter is disconnected.
        RecordingSource recorded;
        recorded.prepare = [](qm::test::FaultyAdapter& a, int) {
            a.failCall(2, std::make_exception_ptr(QMAdapterError::serverError(500, "page two broke")));
        };
        FileBrowserModel model(sftpMount(), recorded.source());
        list(model, folder);
        ASSERT_TRUE(model.errorMessage());
        EXPECT_TRUE(model.errorMessage()->startsWith("Could not load folder: ")) << model.errorMessage()->toStdString();
        EXPECT_TRUE(model.errorMessage()->contains("page two broke"));
        EXPECT_TRUE(model.items().empty());
        EXPECT_EQ(recorded.adapter(0)->calls("enumerate"), 2);
        EXPECT_TRUE(waitUntil([&] { return recorded.disconnects() == 1; }));
    }
    {
        // A refused login: the same message, no adapter to disconnect.
        FileBrowserModel model(sftpMount("not the password"));
        list(model, folder);
        ASSERT_TRUE(model.errorMessage());
        EXPECT_TRUE(model.errorMessage()->startsWith("Could not load folder: ")) << model.errorMessage()->toStdString();
        EXPECT_TRUE(model.items().empty());
        EXPECT_FALSE(model.isLoading());
    }
}

// A bucket with a folder of two pages and one of three files, made once.
const Bucket& raceBucket() {
    // Built on first use and then shared by the two tests that hold a listing halfway; they only
    // read it, so neither can disturb the other.
    static const Bucket bucket = [] {
        Bucket b = makeBucket("");
        for (int i = 0; i < 1001; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "left/f%04d", i);
            b.put(key, "x");
        }
        for (const char* key : {"entered/f0000", "entered/f0001", "entered/f0002"}) b.put(key, "x");
        return b;
    }();
    return bucket;
}

TEST(FileBrowser, AnOvertakenListingChangesNothingStopsPagingAndDisconnects) {
    const Bucket& bucket = raceBucket();
    const QMPath left = QMPath::fromString("/left");
    const QMPath entered = QMPath::fromString("/entered");
    // The held page ends once with a result and once with an error; neither may reach the model
    // after the folder has changed.
    for (const bool lateFailure : {false, true}) {
        RecordingSource recorded;
        recorded.prepare = [lateFailure](qm::test::FaultyAdapter& a, int nth) {
            // Here adapters are counted from one, while adapter() takes an index from zero: nth 1
            // is adapter(0), the left listing. The adapter for the entered folder runs unhindered.
            if (nth != 1) return;
            a.holdOperation("enumerate", 2);  // the left folder's second page waits
            if (lateFailure) a.failCall(2, std::make_exception_ptr(QMAdapterError::notConnected()));
        };
        FileBrowserModel model(bucket.mount, recorded.source());
        QSignalSpy finished(&model, &FileBrowserModel::listingFinished);
        model.setCurrentPath(left);
        ASSERT_TRUE(waitUntil([&] { return recorded.count() == 1; }));
        // Waits until the left listing is really stopped at its second page; changing folder
        // sooner would not test an overtaken listing in mid-paging.
        ASSERT_TRUE(recorded.adapter(0)->waitAtGate());
        model.setCurrentPath(entered);
        ASSERT_TRUE(waitFor(finished));
        EXPECT_EQ(names(model.items()), (std::vector<std::string>{"f0000", "f0001", "f0002"}));
        // Opened only after the newer listing has finished, so the old outcome is certain to come
        // last.
        recorded.adapter(0)->openGate();
        // One disconnect for each listing, the overtaken one included.
        ASSERT_TRUE(waitUntil([&] { return recorded.disconnects() == 2; }));
        // A signal that must not come cannot be waited for, so a late result gets 100 ms to show
        // itself before the count is checked.
        QTest::qWait(100);
        EXPECT_EQ(finished.count(), 1) << "late " << (lateFailure ? "failure" : "success");
        EXPECT_EQ(model.items().size(), 3u);
        EXPECT_FALSE(model.errorMessage());
        EXPECT_FALSE(model.isLoading());
        EXPECT_EQ(model.currentPath(), entered);
        // The left listing sent its held second page and no third.
        EXPECT_EQ(recorded.adapter(0)->calls("enumerate"), 2);
    }
}

TEST(FileBrowser, ABrowserDestroyedMidListingLetsTheListingEndAndDisconnect) {
    RecordingSource recorded;
    // The recorder is declared outside the block below, so it and the held adapter outlive the
    // view.
    recorded.prepare = [](qm::test::FaultyAdapter& a, int) { a.holdOperation("enumerate", 2); };
    {
        FileBrowserView view(raceBucket().mount, recorded.source());
        view.model()->setCurrentPath(QMPath::fromString("/left"));
        ASSERT_TRUE(waitUntil([&] { return recorded.count() == 1; }));
        ASSERT_TRUE(recorded.adapter(0)->waitAtGate());
    }
    // By now the view and its model are gone, so the held call returns to a listing without an
    // owner, which must still finish and disconnect.
    recorded.adapter(0)->openGate();
    ASSERT_TRUE(waitUntil([&] { return recorded.disconnects() == 1; }));
    QTest::qWait(100);  // the dropped result reaches nobody
    EXPECT_EQ(recorded.adapter(0)->calls("enumerate"), 2);
}

TEST(FileBrowser, CrumbsNameEachEnclosingFolderAndLeadThere) {
    Bucket bucket = makeBucket("");
    bucket.put("Photos/2024/May/beach.jpg", "sand");
    bucket.put("Photos/2024/June/sea.jpg", "salt");
    bucket.put("Photos/readme & notes.txt", "hi");
    // A marker key with nothing below it. The end of the test enters this folder and expects the
    // empty state, so the marker must not be listed as an item of its own folder.
    bucket.put("Photos/2024/Empty/", "");
    FileBrowserView view(bucket.mount);
    view.resize(700, 480);
    // This one spy serves the whole test and its count only grows: 1 for the root, 2 for Photos, 3
    // for 2024, 4 for May, 5 for 2024 again and 6 for Empty.
    QSignalSpy finished(view.model(), &FileBrowserModel::listingFinished);
    view.show();
    ASSERT_TRUE(waitFor(finished));
    auto crumbTexts = [&] {
        std::vector<std::string> out;
        for (auto* b : view.crumbs()) {
            // Qt reads a single & in button text as a shortcut mark, so a literal one is doubled;
            // this undoes that. The star marks the crumb of the current folder.
            out.push_back(b->text().replace("&&", "&").toStdString() + (b->property("current").toBool() ? "*" : ""));
        }
        return out;
    };
    EXPECT_EQ(crumbTexts(), (std::vector<std::string>{"Archive*"}));
    EXPECT_EQ(view.contentVariant(), "list");

    // Entering folders by their rows; a file's row does nothing.
    auto clickRow = [&](const std::string& name) {
        for (int r = 0; r < view.model()->rowCount(); ++r) {
            if (view.model()->items()[static_cast<std::size_t>(r)].name != name) continue;
            // visualRect is in viewport coordinates, which is why the click goes to the viewport
            // and not to the list itself.
            const QRect rect = view.list()->visualRect(view.model()->index(r));
            QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {},
                              rect.topLeft() + QPoint(40, rect.height() / 2));
            return;
        }
        // FAIL leaves only this lambda; the test then stops at the next wait, as no listing
        // follows.
        FAIL() << "no row " << name;
    };
    clickRow("Photos");
    ASSERT_TRUE(waitFor(finished, 2));
    EXPECT_EQ(names(view.model()->items()), (std::vector<std::string>{"2024", "readme & notes.txt"}));
    clickRow("readme & notes.txt");
    // Leaves time for an unwanted listing to show up; the count must stay at 2.
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 2);
    clickRow("2024");
    ASSERT_TRUE(waitFor(finished, 3));
    clickRow("May");
    ASSERT_TRUE(waitFor(finished, 4));
    EXPECT_EQ(view.model()->currentPath().description(), "/Photos/2024/May");
    EXPECT_EQ(crumbTexts(), (std::vector<std::string>{"Archive", "Photos", "2024", "May*"}));

    // The crumb of the folder being browsed lists nothing again; an enclosing one lists its folder.
    view.crumbs().back()->click();
    QTest::qWait(50);
    EXPECT_EQ(finished.count(), 4);
    // The crumbs are Archive, Photos, 2024 and May, so index 2 is the direct parent of the current
    // folder.
    view.crumbs()[2]->click();
    ASSERT_TRUE(waitFor(finished, 5));
    EXPECT_EQ(view.model()->currentPath().description(), "/Photos/2024");
    EXPECT_EQ(names(view.model()->items()), (std::vector<std::string>{"Empty", "June", "May"}));
    EXPECT_EQ(crumbTexts(), (std::vector<std::string>{"Archive", "Photos", "2024*"}));

    // An empty folder.
    clickRow("Empty");
    ASSERT_TRUE(waitFor(finished, 6));
    EXPECT_EQ(view.contentVariant(), "empty");
}

}  // namespace
