// The version history over the real servers: listing on every protocol, and on S3 buckets comparing
// and restoring versions, with every temporary file gone afterwards.

#include "ui/files/FileViewsTestSupport.hpp"

#include "QuillmereUI/files/TextDiffView.hpp"
#include "QuillmereUI/files/VersionHistoryView.hpp"

#include <QDialog>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;

namespace {

// Lists the versions of `path` and waits for the outcome.
void load(VersionHistoryModel& model) {
    // The spy is connected before the call, so the signal can't be missed. A failed ASSERT in this
    // helper returns from the helper only; the calling test goes on.
    QSignalSpy loaded(&model, &VersionHistoryModel::versionsLoaded);
    model.loadVersions();
    ASSERT_TRUE(waitFor(loaded));
}

// Needs a loaded list with at least one version. The result refers into the model's list and goes
// stale when the list is replaced.
const QMFileVersion& oldest(const VersionHistoryModel& model) {
    const QMFileVersion* pick = nullptr;
    for (const auto& v : model.versions()) {
        // With equal times the later entry wins. Two uploads within one timestamp step therefore
        // still resolve to the older one when the list runs from newest to oldest.
        if (!pick || v.modifiedAt <= pick->modifiedAt) pick = &v;
    }
    return *pick;
}

// Null when no version is marked as current; otherwise a pointer into the model's list, with the
// same lifetime as that list.
const QMFileVersion* current(const VersionHistoryModel& model) {
    for (const auto& v : model.versions()) {
        if (v.isCurrentVersion) return &v;
    }
    return nullptr;
}

// A versioned bucket whose notes.txt has two versions: "first\n..." then "second\n...".
struct Versioned {
    Bucket bucket;
    QMPath path = QMPath::fromString("/docs/notes.txt");
    explicit Versioned(const std::string& versioning = "Enabled", const std::string& endpoint = "")
        : bucket(makeBucket(versioning, endpoint)) {
        // Object keys have no leading slash, unlike the path above. The order of the two puts
        // makes "second" the current content.
        bucket.put("docs/notes.txt", "first\nsame\n");
        bucket.put("docs/notes.txt", "second\nsame\n");
    }
};

TEST(VersionHistory, NonVersionedProtocolsShowTheEmptyStateWithTheirHint) {
    const struct {
        const char* name;
        Mount mount;
        QMPath path;
        const char* hint;
    } cases[] = {
        {"sftp", sftpMount(), QMPath::fromString("/etc/hostname"), "Version history requires S3/R2 or Nextcloud."},
        {"smb", smbMount(), QMPath::fromString("/a.txt"), "Version history requires S3/R2 or Nextcloud."},
        {"webdav", webdavMount(), QMPath::fromString("/a.txt"), ""},
    };
    for (const auto& c : cases) {
        // Declared before the view, so it is destroyed after it: the view's adapter source points
        // back to this object.
        RecordingSource recorded;
        VersionHistoryView view(c.mount, c.path, recorded.source());
        QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
        view.show();
        ASSERT_TRUE(waitFor(loaded)) << c.name;
        // The text after << is evaluated only when the check fails, so the optional isn't
        // dereferenced while it is empty.
        EXPECT_FALSE(view.model()->errorMessage()) << c.name << ": " << view.model()->errorMessage()->toStdString();
        EXPECT_EQ(view.contentVariant(), "empty") << c.name;
        EXPECT_EQ(view.emptyHint().toStdString(), c.hint) << c.name;
        // The empty state is reached without asking the adapter for versions, yet the adapter that
        // was made must still be disconnected exactly once.
        EXPECT_EQ(recorded.adapter(0)->calls("listVersions"), 0) << c.name;
        EXPECT_TRUE(waitUntil([&] { return recorded.disconnects() == 1; })) << c.name;
    }
}

TEST(VersionHistory, AVersionedBucketListsItsVersionsWithTheCurrentMarked) {
    Versioned v;
    VersionHistoryView view(v.bucket.mount, v.path);
    view.resize(560, 440);
    QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
    view.show();
    ASSERT_TRUE(waitFor(loaded));
    ASSERT_EQ(view.model()->versions().size(), 2u);
    EXPECT_EQ(view.contentVariant(), "list");
    int currents = 0;
    for (int row = 0; row < 2; ++row) {
        const auto& version = view.model()->versions()[static_cast<std::size_t>(row)];
        // A null rectangle means the row doesn't offer that button. The current version must offer
        // neither, because comparing it with itself or restoring it would change nothing.
        const auto buttons = view.rowDelegate()->buttons(view.list()->visualRect(view.model()->index(row)), row);
        // The flag adds 0 or 1, so the sum shows that exactly one of the two rows is current.
        currents += version.isCurrentVersion;
        EXPECT_EQ(buttons.compare.isNull(), version.isCurrentVersion);
        EXPECT_EQ(buttons.restore.isNull(), version.isCurrentVersion);
    }
    EXPECT_EQ(currents, 1);
}

TEST(VersionHistory, AFailedConnectionShowsTheErrorWithoutADisconnect) {
    VersionHistoryModel model(sftpMount("wrong password"), QMPath::fromString("/a.txt"));
    // versionsLoaded is also emitted when loading fails; otherwise this wait would run to its
    // bound.
    load(model);
    ASSERT_TRUE(model.errorMessage());
    // Only the prefix is compared, since the reason behind it comes from the failed connection.
    EXPECT_TRUE(model.errorMessage()->startsWith("Could not load version history: "));
    EXPECT_FALSE(model.isLoading());
    EXPECT_TRUE(model.versions().empty());
}

TEST(VersionHistory, CompareShowsTheVersionBesideTheCurrentFile) {
    Versioned v;
    // Neither blob is valid UTF-8. In the first, the bytes FF, FE and 80 each become one
    // replacement character, three in all, around the readable " ok ". In the second, C3 opens a
    // two-byte sequence that never ends and becomes one.
    v.bucket.put("bin/blob", std::string("\xff\xfe ok \x80", 7));
    v.bucket.put("bin/blob", std::string("ok \xc3", 4));
    const struct {
        const char* name;
        QMPath path;
        QString old, current;
    } cases[] = {
        {"text", v.path, "first\nsame\n", "second\nsame\n"},
        {"binary", QMPath::fromString("/bin/blob"), QString::fromUtf8("\uFFFD\uFFFD ok \uFFFD"),
         QString::fromUtf8("ok \uFFFD")},
    };
    for (const auto& c : cases) {
        VersionHistoryView view(v.bucket.mount, c.path);
        QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
        view.show();
        ASSERT_TRUE(waitFor(loaded));
        QSignalSpy diff(view.model(), &VersionHistoryModel::diffFinished);
        view.model()->compare(oldest(*view.model()));
        ASSERT_TRUE(waitFor(diff)) << c.name;
        // Checked with ASSERT because the next lines dereference the result.
        ASSERT_TRUE(view.model()->showDiff()) << c.name << ": " << view.model()->errorMessage()->toStdString();
        EXPECT_EQ(view.model()->showDiff()->old, c.old) << c.name;
        EXPECT_EQ(view.model()->showDiff()->current, c.current) << c.name;
        EXPECT_EQ(view.contentVariant(), "list");
        ASSERT_TRUE(view.diffSheet());
        EXPECT_EQ(view.diffSheet()->size(), QSize(760, 500));
        // The first push button inside the diff view must close the comparison, which shows as
        // showDiff() becoming empty.
        view.diffView()->findChild<QPushButton*>()->click();
        EXPECT_TRUE(waitUntil([&] { return !view.model()->showDiff(); }));
        EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); })) << c.name;
    }
}

TEST(VersionHistory, CompareRefusesFilesTooLargeAndTheNewestPressWins) {
    Versioned v;
    RecordingSource recorded;
    // Each operation asks the source for a new adapter: the first lists, the second serves the
    // held comparison and the third the later one. The comparison refused for its size takes none.
    recorded.prepare = [](qm::test::FaultyAdapter& a, int nth) {
        if (nth == 2) a.holdOperation("fetchVersion");  // the first press waits for its version
    };
    VersionHistoryModel model(v.bucket.mount, v.path, recorded.source());
    load(model);
    QSignalSpy diff(&model, &VersionHistoryModel::diffFinished);

    // Too large by the listed size: nothing is downloaded.
    QMFileVersion big = oldest(model);
    // Only this copy's size is changed, to one byte over the limit. The adapter count staying at 1
    // proves the refusal comes before any connection.
    big.sizeBytes = VersionHistoryModel::maxCompareBytes + 1;
    model.compare(big);
    ASSERT_TRUE(waitFor(diff));
    ASSERT_TRUE(model.errorMessage());
    EXPECT_EQ(model.errorMessage()->toStdString(), "Could not load diff: the file is too large to compare");
    EXPECT_EQ(recorded.count(), 1u);

    // Two presses: the first is held, the second finishes; then the first ends and publishes nothing.
    model.compare(oldest(model));
    // adapter(1) returns null until the second adapter is listed, so the count is awaited first.
    // Waiting at the gate then makes sure the first press is really inside its download before the
    // second press is made.
    ASSERT_TRUE(waitUntil([&] { return recorded.count() == 2; }));
    ASSERT_TRUE(recorded.adapter(1)->waitAtGate());
    // Comparing the current version gives "second" as the old text, while the held press would
    // give "first". The old text therefore tells which press was published.
    model.compare(*current(model));
    // The spy also counted the refusal above, so the second press brings it to 2. It would reach 3
    // if the held press published as well.
    ASSERT_TRUE(waitFor(diff, 2));
    ASSERT_TRUE(model.showDiff());
    EXPECT_EQ(model.showDiff()->old, "second\nsame\n");
    recorded.adapter(1)->openGate();
    // One disconnect each for the listing, the held comparison and the finished one: the overtaken
    // press must also close its connection.
    ASSERT_TRUE(waitUntil([&] { return recorded.disconnects() == 3; }));
    // Gives a late, unwanted result time to arrive before the checks that nothing changed.
    QTest::qWait(100);
    EXPECT_EQ(diff.count(), 2);
    EXPECT_EQ(model.showDiff()->old, "second\nsame\n");
    EXPECT_EQ(recorded.adapter(1)->calls("fetch"), 0);  // stopped before reading the current file
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); }));
}

// Confirms a restore of the oldest version through the view's dialog and waits for its outcome.
void confirmRestore(VersionHistoryView& view) {
    // Connected before the request, so the outcome can't slip past between the click and the wait.
    QSignalSpy done(view.model(), &VersionHistoryModel::restoreFinished);
    view.model()->requestRestore(oldest(*view.model()));
    ASSERT_TRUE(waitUntil([&] { return view.restoreConfirmation() != nullptr; }));
    auto* box = view.restoreConfirmation();
    EXPECT_EQ(box->text(), "Restore this version?");
    EXPECT_EQ(box->informativeText(), "The current version will be saved alongside the restored file.");
    // The button is found by its text. If none is called "Restore", nothing is clicked and the
    // wait below fails.
    for (auto* b : box->buttons()) {
        if (b->text() == "Restore") b->click();
    }
    ASSERT_TRUE(waitFor(done));
}

TEST(VersionHistory, RestoreWritesTheVersionAndKeepsTheReplacedOne) {
    Versioned v;
    VersionHistoryView view(v.bucket.mount, v.path);
    QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
    view.show();
    ASSERT_TRUE(waitFor(loaded));
    // The id is copied, because a restore reloads the list and pointers into the old one would be
    // stale.
    const std::string replaced = current(*view.model())->id;
    confirmRestore(view);
    ASSERT_FALSE(view.model()->errorMessage()) << view.model()->errorMessage()->toStdString();
    EXPECT_EQ(view.contentVariant(), "list");
    // Without a version id the newest content is read, which must now be the restored text. With
    // the saved id, the replaced text must still be readable.
    EXPECT_EQ(v.bucket.get("docs/notes.txt"), "first\nsame\n");
    EXPECT_EQ(v.bucket.get("docs/notes.txt", replaced), "second\nsame\n");
    // Restoring adds a version on top of the two existing ones instead of removing anything, hence
    // 3.
    EXPECT_EQ(view.model()->versions().size(), 3u);
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); }));

    // Cancel sends nothing.
    view.model()->requestRestore(oldest(*view.model()));
    ASSERT_TRUE(waitUntil([&] { return view.restoreConfirmation() != nullptr; }));
    QTest::keyClick(view.restoreConfirmation(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return view.restoreConfirmation() == nullptr; }));
    EXPECT_FALSE(view.model()->showRestoreConfirm());
    // A restore sent by mistake would need a moment to show up as a fourth version.
    QTest::qWait(100);
    EXPECT_EQ(view.model()->versions().size(), 3u);
}

TEST(VersionHistory, RestoreRefusesWhatWouldLoseTheCurrentContent) {
    {
        // Versioning suspended: the replaced content would be gone.
        Versioned v("Suspended");
        VersionHistoryView view(v.bucket.mount, v.path);
        QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
        view.show();
        ASSERT_TRUE(waitFor(loaded));
        confirmRestore(view);
        ASSERT_TRUE(view.model()->errorMessage());
        EXPECT_EQ(view.model()->errorMessage()->toStdString(),
                  "Restore failed: the server would not keep the current version (versioning is not enabled)");
        // The refusal must come before the upload: with versioning suspended, an upload would
        // already have replaced this text for good.
        EXPECT_EQ(v.bucket.get("docs/notes.txt"), "second\nsame\n");
    }
    {
        // The file changed on the server after the list was loaded.
        Versioned v;
        VersionHistoryView view(v.bucket.mount, v.path);
        QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
        view.show();
        ASSERT_TRUE(waitFor(loaded));
        // Written through the admin client behind the view's back, so the view still takes
        // "second" for the current version.
        v.bucket.put("docs/notes.txt", "third\n");
        confirmRestore(view);
        ASSERT_TRUE(view.model()->errorMessage());
        EXPECT_EQ(view.model()->errorMessage()->toStdString(),
                  "Restore failed: the file changed on the server since the list was loaded");
        // Content that the user has never seen in the list must survive the refused restore.
        EXPECT_EQ(v.bucket.get("docs/notes.txt"), "third\n");
        EXPECT_EQ(view.contentVariant(), "error");
    }
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); }));
}

TEST(VersionHistory, AFailedUploadRemovesTheTemporaryFileAndDisconnects) {
    Versioned v;
    RecordingSource recorded;
    recorded.prepare = [](qm::test::FaultyAdapter& a, int nth) {
        // The first adapter lists and the second carries out the restore, so only the restore's
        // upload fails.
        if (nth == 2) a.failOperation("upload", std::make_exception_ptr(QMAdapterError::serverError(507, "disk full")));
    };
    VersionHistoryView view(v.bucket.mount, v.path, recorded.source());
    QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
    view.show();
    ASSERT_TRUE(waitFor(loaded));
    confirmRestore(view);
    ASSERT_TRUE(view.model()->errorMessage());
    EXPECT_TRUE(view.model()->errorMessage()->startsWith("Restore failed: "))
        << view.model()->errorMessage()->toStdString();
    EXPECT_FALSE(view.model()->isLoading());
    // The upload failed, so no third version was made and the list still has its two.
    EXPECT_EQ(view.model()->versions().size(), 2u);
    EXPECT_TRUE(waitUntil([&] { return recorded.disconnects() == 2; }));
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); }));
    EXPECT_EQ(v.bucket.get("docs/notes.txt"), "second\nsame\n");
}

TEST(VersionHistory, AConfirmedRestoreRunsToItsEndWhenTheSheetCloses) {
    Versioned v;
    RecordingSource recorded;
    recorded.prepare = [](qm::test::FaultyAdapter& a, int nth) {
        if (nth == 2) a.holdOperation("upload");
    };
    // On the heap, so that the test can delete it in the middle of the restore.
    auto* view = new VersionHistoryView(v.bucket.mount, v.path, recorded.source());
    QSignalSpy loaded(view->model(), &VersionHistoryModel::versionsLoaded);
    view->show();
    ASSERT_TRUE(waitFor(loaded));
    view->model()->requestRestore(oldest(*view->model()));
    // Confirmed on the model directly, without the dialog.
    view->model()->confirmRestore();
    ASSERT_TRUE(waitUntil([&] { return recorded.count() == 2; }));
    // The view is deleted only once the restore is known to be held in its upload. Deleting it
    // sooner would test a different moment.
    ASSERT_TRUE(recorded.adapter(1)->waitAtGate());
    delete view;
    recorded.adapter(1)->openGate();
    // The model is gone with the view and can't signal the end any more, so the second disconnect
    // marks it.
    ASSERT_TRUE(waitUntil([&] { return recorded.disconnects() == 2; }));
    EXPECT_EQ(v.bucket.get("docs/notes.txt"), "first\nsame\n");
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); }));
}

TEST(VersionHistory, ADownloadCutHalfWayLeavesNothingBehind) {
    const auto endpoint = s3Endpoint();
    // The last colon is the one in front of the port; the first belongs to the scheme. The
    // endpoint must name its port explicitly.
    const auto colon = endpoint.rfind(':');
    qm::test::TcpProxy proxy("127.0.0.1", std::stoi(endpoint.substr(colon + 1)));
    Versioned v("Enabled", "http://127.0.0.1:" + std::to_string(proxy.port()));
    // 8 << 20 is 8,388,608 bytes, large enough for the transfer to be caught midway. The small
    // upload after it makes the large one an older version that can be restored.
    v.bucket.put("docs/notes.txt", std::string(8 << 20, 'a'));
    v.bucket.put("docs/notes.txt", "small");
    VersionHistoryView view(v.bucket.mount, v.path);
    QSignalSpy loaded(view.model(), &VersionHistoryModel::versionsLoaded);
    view.show();
    ASSERT_TRUE(waitFor(loaded));
    // Set after the list has loaded, so it slows the download and not the listing.
    proxy.setDelay(std::chrono::milliseconds(5));
    QMFileVersion large;
    for (const auto& version : view.model()->versions()) {
        // The size alone identifies the large version: the others hold only a few bytes.
        if (version.sizeBytes == 8 << 20) large = version;
    }
    QSignalSpy done(view.model(), &VersionHistoryModel::restoreFinished);
    view.model()->requestRestore(large);
    view.model()->confirmRestore();
    // Cut once part of the version has arrived.
    ASSERT_TRUE(waitUntil([] {
        for (const auto& f : temporaryFiles()) {
            std::error_code ec;
            if (std::filesystem::file_size(f, ec) > 0) return true;
        }
        return false;
    }));
    // From here the mount can't reach the server, so the restore has to fail and clean up without
    // its help.
    proxy.setDown(true);
    ASSERT_TRUE(waitFor(done));
    ASSERT_TRUE(view.model()->errorMessage());
    EXPECT_TRUE(view.model()->errorMessage()->startsWith("Restore failed: "));
    EXPECT_TRUE(waitUntil([] { return temporaryFiles().empty(); }));
    // get() still works because the admin client doesn't pass through the proxy.
    EXPECT_EQ(v.bucket.get("docs/notes.txt"), "small");
}

}  // namespace
