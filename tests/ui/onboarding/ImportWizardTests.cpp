// The import sheet over the real importers (the profile fixtures placed at their paths under the test
// home), the real mount store and keyring, and an in-memory File Provider system.

#include "OnboardingTestSupport.hpp"

#include "Platform/SQLite.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/StorageRoot.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereUI/onboarding/ImportWizardModel.hpp"
#include "QuillmereUI/onboarding/ImportWizardView.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "support/TestPaths.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <algorithm>

namespace qm::ui::test {
namespace {

namespace fs = std::filesystem;

// Flattens the six fields an import carries into one line, so whole lists compare with == and a
// mismatch prints readably. A missing port or username becomes "-": candidate("Last",
// std::nullopt) gives "Last|sftp|host-4.example|-|/srv|alex".
std::string describe(const QMImportCandidate& c) {
    return c.displayName + "|" + c.protocolType + "|" + c.host + "|" + (c.port ? std::to_string(*c.port) : "-") + "|" +
           c.sharePath + "|" + c.username.value_or("-");
}

std::vector<std::string> describeAll(const std::vector<QMImportCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(describe(c));
    return out;
}

// The host comes from the length of the name, so "First" gets host-5.example and names of equal
// length share a host. Tests tell rows apart by displayName, not by host.
QMImportCandidate candidate(const std::string& name, std::optional<std::int64_t> port = 22) {
    return QMImportCandidate(name, "sftp", "host-" + std::to_string(name.size()) + ".example", port, "/srv",
                             std::optional<std::string>("alex"));
}

fs::path mountDatabase() { return home().groupContainer() / "Library" / "quillmere.db"; }

// The stored mounts' names in the order they were written.
std::vector<std::string> storedNamesInWriteOrder() {
    // Reads through a connection of its own, so the tests see what reached the database file and
    // not what a store object holds. SQLite normally gives a new row a rowid above the existing
    // ones, which makes rowid order the write order.
    auto db = sql::Database::open(mountDatabase());
    auto st = db->prepare("SELECT displayName FROM mounts ORDER BY rowid");
    std::vector<std::string> names;
    while (st.step()) names.push_back(st.columnText(0));
    return names;
}

// Each test drives either a model over the real importers, after placeFixtures(), or one built by
// scripted() with fixed answers. scan() and import() run the two asynchronous steps to their end.
class ImportWizardTest : public MountsUITest {
protected:
    // Runs before the base teardown, so no profile outlives the test that placed it. Two
    // applications may share a top-level folder and list it twice; remove_all on a path already
    // gone just returns 0.
    void TearDown() override {
        for (const auto& entry : placed) fs::remove_all(entry);
        MountsUITest::TearDown();
    }
    // Copies the four applications' settings to their places under the home folder.
    void placeFixtures() {
        for (const char* app : {"mountainduck", "transmit", "expandrive", "cloudmounter"}) {
            const fs::path from = fs::path(qm::test::sourceDir()) / "tests/profiles/fixtures" / app / "home";
            for (const auto& entry : fs::directory_iterator(from)) {
                // Only the top-level entries are recorded, while the copy is recursive. Folders
                // that several applications have in common are therefore merged, not replaced.
                const fs::path to = home().root() / entry.path().filename();
                fs::copy(entry.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
                placed.push_back(to);
            }
        }
    }
    // A model whose scans answer the given lists in turn.
    std::unique_ptr<ImportWizardModel> scripted(std::vector<std::vector<QMImportCandidate>> answers,
                                                MountStore* target = nullptr) {
        // The counter and the lists sit behind shared pointers, so every copy of the lambda
        // advances the same position.
        auto next = std::make_shared<std::size_t>(0);
        auto lists = std::make_shared<std::vector<std::vector<QMImportCandidate>>>(std::move(answers));
        return std::make_unique<ImportWizardModel>(nullptr, target, [next, lists] {
            // The last list repeats once the answers run out: with two lists, three scans answer
            // lists 0, 1 and 1. At least one list is required, since size() - 1 would wrap around
            // on an empty vector.
            return (*lists)[std::min((*next)++, lists->size() - 1)];
        });
    }
    static void scan(ImportWizardModel& model) {
        // The spy must exist before the scan starts, or a quick finish could be missed. A failed
        // ASSERT here leaves only this helper, and the calling test goes on.
        QSignalSpy done(&model, &ImportWizardModel::scanFinished);
        model.scan();
        EXPECT_TRUE(model.isScanning());
        ASSERT_TRUE(waitFor(done));
        EXPECT_FALSE(model.isScanning());
    }
    static void import(ImportWizardModel& model) {
        QSignalSpy done(&model, &ImportWizardModel::importFinished);
        // The model reports that it is importing as soon as this call returns. Waiting for
        // importFinished lets callers read the database and the result text straight afterwards.
        model.importSelected();
        EXPECT_TRUE(model.isImporting());
        ASSERT_TRUE(waitFor(done));
        EXPECT_FALSE(model.isImporting());
    }
    std::vector<fs::path> placed;
};

TEST_F(ImportWizardTest, FindsEveryApplicationsConnectionsInOrderAndStoresTheTickedOnesAsRecordsOnly) {
    placeFixtures();
    ImportWizardModel model;
    scan(model);
    std::vector<QMImportCandidate> expected;
    // The expected list is built by asking the importers directly, in the order the sheet must
    // keep. An importer that finds nothing stops the test, so a fixture that was not picked up
    // cannot pass as two equal, shorter lists.
    for (auto found : {MountainDuckImporter::importCandidates(), TransmitImporter::importCandidates(),
                       ExpanDriveImporter::importCandidates(), CloudMounterImporter::importCandidates()}) {
        ASSERT_TRUE(found && !found->empty());
        expected.insert(expected.end(), found->begin(), found->end());
    }
    // Fatal on a mismatch, because the ticks and names below use positions in this list.
    ASSERT_EQ(describeAll(model.candidates()), describeAll(expected));

    // Ticked 3 then 1: 1 is stored first.
    model.toggle(3);
    model.toggle(1);
    EXPECT_TRUE(model.canImport());
    import(model);
    // The ticks are a std::set<int>, which is walked in ascending order, so the order of clicking
    // is lost.
    EXPECT_EQ(storedNamesInWriteOrder(), (std::vector<std::string>{expected[1].displayName, expected[3].displayName}));
    EXPECT_EQ(model.importResult(), "2 connection(s) imported successfully.");
    EXPECT_FALSE(model.importPartialFailure());
    // A finished import clears the ticks, and without ticks there is nothing to import until the
    // user chooses again.
    EXPECT_TRUE(model.selected().empty());
    EXPECT_FALSE(model.canImport());

    // Everything: each record carries the candidate's six fields and the fixed ones, nothing else is
    // made for it, and every record can become an adapter.
    model.selectAll();
    EXPECT_EQ(model.selected().size(), expected.size());
    import(model);
    EXPECT_EQ(model.importResult(), QString("%1 connection(s) imported successfully.").arg(expected.size()));
    const auto stored = MountStore::shared().all();
    // Importing a connection again adds a second record instead of skipping it. Rows 1 and 3 were
    // stored by the first import, so ten candidates would give twelve records.
    ASSERT_EQ(stored.size(), expected.size() + 2);
    std::vector<std::string> storedDescriptions;
    for (const auto& m : stored) {
        // The stored record is turned back into a candidate so that describe() formats both sides
        // of the comparison alike.
        storedDescriptions.push_back(describe(QMImportCandidate(m.displayName, m.protocolType, m.host, m.port,
                                                                m.sharePath, m.username)));
        EXPECT_FALSE(m.useTailscale);
        EXPECT_TRUE(m.useTLS);
        EXPECT_TRUE(m.isEnabled);
        EXPECT_EQ(m.encryption, MountEncryption::none);
        // nullopt means that no password is stored for the record at all, which differs from an
        // empty one.
        EXPECT_EQ(CredentialStore::passwordOrThrow(m.uuid), std::nullopt) << m.displayName;
        EXPECT_NO_THROW(MountAdapterFactory::configuration(m, "")) << m.displayName;
    }
    // Takes its list by value and leaves the caller's untouched. Sorting both sides makes the
    // comparison independent of the order in which the store lists its records, while duplicates
    // still count.
    auto sortedCopy = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    auto all = describeAll(expected);
    all.push_back(describe(expected[1]));
    all.push_back(describe(expected[3]));
    EXPECT_EQ(sortedCopy(storedDescriptions), sortedCopy(all));
    // Importing registers no File Provider domain; it only writes records.
    EXPECT_TRUE(system->domains().empty());
}

TEST_F(ImportWizardTest, FailedWritesAreCountedAndTheOthersStillStored) {
    // Opening the store first makes sure the mounts table exists, since a trigger cannot be
    // created on a missing table.
    MountStore::shared().open();
    {
        auto db = sql::Database::open(mountDatabase());
        // The trigger aborts only the insert of the row named 'Refused', so one write fails inside
        // SQLite while those before and after it go through.
        db->exec("CREATE TRIGGER refuse BEFORE INSERT ON mounts WHEN NEW.displayName = 'Refused' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    auto model = scripted({{candidate("First"), candidate("Refused"), candidate("Last", std::nullopt)}});
    // The view is never shown here, so the explicit scan below is the one that fills the model.
    // Its label still follows the model's result.
    ImportWizardView view(nullptr, model.get());
    scan(*model);
    model->selectAll();
    import(*model);
    sql::Database::open(mountDatabase())->exec("DROP TRIGGER refuse;");
    EXPECT_EQ(model->importResult(), "2 imported, 1 failed.");
    EXPECT_TRUE(model->importPartialFailure());
    auto* result = view.findChild<QLabel*>("resultText");
    EXPECT_EQ(result->text(), "2 imported, 1 failed.");
    // One failure is enough to colour the result red, even though two of the three records were
    // stored.
    EXPECT_EQ(result->palette().color(QPalette::WindowText), QMDesign::red());
    EXPECT_EQ(storedNamesInWriteOrder(), (std::vector<std::string>{"First", "Last"}));
    // A candidate without a port keeps none.
    EXPECT_EQ(MountStore::shared().all().back().port, std::nullopt);

    // A store that cannot open fails every write.
    qm::test::TempDir blocked;
    // A regular file stands where the data folder belongs, so no folder or database can be created
    // beneath it. The variable is set before the store is constructed.
    qm::test::writeFile(blocked.path() / "data", "a file where a folder should be");
    qm::test::ScopedEnv dataHome("XDG_DATA_HOME", (blocked.path() / "data").string());
    MountStore unopenable;
    auto failing = scripted({{candidate("A"), candidate("B"), candidate("C")}}, &unopenable);
    scan(*failing);
    failing->selectAll();
    import(*failing);
    // The wording for a partial failure also serves when nothing was stored, and each refused
    // write is counted.
    EXPECT_EQ(failing->importResult(), "0 imported, 3 failed.");
    EXPECT_TRUE(failing->importPartialFailure());
}

TEST_F(ImportWizardTest, AShorterRescanDropsTicksBeyondItsEnd) {
    auto model = scripted({{candidate("a"), candidate("b"), candidate("c"), candidate("d")},
                           {candidate("x"), candidate("y")}});
    scan(*model);
    model->toggle(3);
    model->toggle(1);
    scan(*model);
    // Ticks are kept by position, not by connection. Of {1, 3} only 1 fits the new two-row list,
    // and it now means "y" where it meant "b" before.
    EXPECT_EQ(model->selected(), (std::set<int>{1}));
    model->toggle(7);  // no such row
    EXPECT_EQ(model->selected(), (std::set<int>{1}));
    import(*model);
    EXPECT_EQ(storedNamesInWriteOrder(), std::vector<std::string>{"y"});
}

TEST_F(ImportWizardTest, AnImportRunsToItsEndWhenTheSheetHasGone) {
    auto model = scripted({{candidate("kept-1"), candidate("kept-2")}});
    scan(*model);
    model->selectAll();
    model->importSelected();
    // Destroys the model right after the import was started, without waiting for importFinished.
    // The writes must not depend on the model being alive.
    model.reset();
    // With the model gone there is no signal to wait for, so the database is polled, for about two
    // seconds of waiting at most.
    for (int i = 0; i < 100 && storedNamesInWriteOrder().size() < 2; ++i) QTest::qWait(20);
    EXPECT_EQ(storedNamesInWriteOrder(), (std::vector<std::string>{"kept-1", "kept-2"}));
    settle();  // its result reaches nobody
}

TEST_F(ImportWizardTest, TheSheetShowsEachState) {
    // The first scan answers an empty list and the second two rows, one for each view below.
    auto model = scripted({{}, {candidate("<b>Team</b> & <img src=x>"), candidate("Plain", std::nullopt)}});
    {
        ImportWizardView view(nullptr, model.get());
        // Showing the view starts the scan, so the spy has to be in place before show().
        QSignalSpy scanned(model.get(), &ImportWizardModel::scanFinished);
        view.show();
        auto* busy = view.findChild<QWidget*>("busyLayer");
        EXPECT_TRUE(busy->isVisible());
        EXPECT_EQ(view.findChild<QLabel*>("busyText")->text(), "Scanning for apps…");
        ASSERT_TRUE(waitFor(scanned));
        // Nothing found.
        EXPECT_FALSE(busy->isVisible());
        EXPECT_TRUE(view.findChild<QWidget*>("noAppsDetected")->isVisible());
        EXPECT_FALSE(view.findChild<QPushButton*>("selectAll")->isVisible());
        EXPECT_FALSE(view.findChild<QPushButton*>("importSelected")->isEnabled());
    }
    // Every appearance scans again.
    ImportWizardView view(nullptr, model.get());
    QSignalSpy scanned(model.get(), &ImportWizardModel::scanFinished);
    view.show();
    ASSERT_TRUE(waitFor(scanned));
    auto rows = view.findChildren<ImportCandidateRow*>();
    ASSERT_EQ(rows.size(), 2);
    auto* name = rows[0]->findChild<QLabel*>("name");
    // The markup must come back letter for letter: a connection's name is outside data and is
    // shown as plain text.
    EXPECT_EQ(name->text(), "<b>Team</b> & <img src=x>");
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(rows[0]->findChild<QLabel*>("port")->text(), ":22");
    // A row without a port has no port label at all, so a lookup must allow for null.
    EXPECT_EQ(rows[1]->findChild<QLabel*>("port"), nullptr);
    EXPECT_FALSE(view.findChild<QWidget*>("importResult")->isVisible());

    // A click has to change both the row's own check mark and the model's set of ticks.
    rows[1]->click();
    EXPECT_TRUE(rows[1]->isChecked());
    EXPECT_EQ(model->selected(), (std::set<int>{1}));
    rows[1]->click();
    EXPECT_TRUE(model->selected().empty());
    click(&view, "selectAll");
    EXPECT_EQ(model->selected(), (std::set<int>{0, 1}));

    QSignalSpy imported(model.get(), &ImportWizardModel::importFinished);
    click(&view, "importSelected");
    // The busy text and the disabled button are in place as soon as the click returns, before the
    // import has finished.
    EXPECT_EQ(view.findChild<QLabel*>("busyText")->text(), "Importing…");
    EXPECT_FALSE(view.findChild<QPushButton*>("importSelected")->isEnabled());
    ASSERT_TRUE(waitFor(imported));
    auto* result = view.findChild<QLabel*>("resultText");
    EXPECT_TRUE(result->isVisible());
    EXPECT_EQ(result->text(), "2 connection(s) imported successfully.");
    EXPECT_EQ(result->palette().color(QPalette::WindowText), QMDesign::green());
    // These are the row widgets found before the import, so the import unticks the existing rows
    // and does not rebuild the list.
    EXPECT_FALSE(rows[0]->isChecked());
    EXPECT_FALSE(rows[1]->isChecked());
}

}  // namespace
}  // namespace qm::ui::test
