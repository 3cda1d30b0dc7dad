// Profile files: the export as written, the import over the real mount store, and the panels.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/mounts/ConnectionProfileDocument.hpp"
#include "QuillmereUI/mounts/MountsListView.hpp"
#include "QuillmereUI/mounts/ProfilePanelCoordinator.hpp"

#include <QFileDialog>
#include <QMessageBox>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qm::ui::test {
namespace {

namespace fs = std::filesystem;

// Drives import and export through a real mounts window, with the profile files in a temporary
// folder of the test. The helpers build profile text piece by piece, entry() for a mount and
// profile() around the entries, so a case can spoil a single detail.
class ProfileTest : public MountsUITest {
protected:
    static std::unique_ptr<MountsListView> open() { return openMountsWindow(); }
    // Each call overwrites the same file, which works because importPath() waits for the import to
    // finish before returning.
    int import(MountsListView& view, const std::string& text) {
        const fs::path file = dir.path() / "in.qmprofile";
        qm::test::writeFile(file, text);
        return importPath(view, file);
    }
    // Returns the number the window reports: the count of mounts stored, or -1 for an unreadable
    // file. -2 comes from this helper and means that no signal arrived.
    int importPath(MountsListView& view, const fs::path& file) {
        QSignalSpy done(&view, &MountsListView::importFinished);
        view.importProfile(file);
        EXPECT_TRUE(waitFor(done));
        return done.isEmpty() ? -2 : done.takeFirst().at(0).toInt();
    }
    // The arguments are pasted in unescaped, and extra lands right after the last value, so it has
    // to bring its own leading comma, as in ,"port":22.
    static std::string entry(const std::string& extra, const std::string& protocol = "sftp",
                             const std::string& host = "h.example", const std::string& share = "/s") {
        return R"({"displayName":"N","protocolType":")" + protocol + R"(","host":")" + host + R"(","sharePath":")" +
               share + R"(","useTailscale":false,"useTLS":true)" + extra + "}";
    }
    static std::string profile(const std::string& entries, int version = 1) {
        return R"({"quillmereProfileVersion":)" + std::to_string(version) + R"(,"mounts":[)" + entries + "]}";
    }
    qm::test::TempDir dir;
};

// Keys sorted at every level, indented; "port" and "username" only when set; nothing else of a mount.
TEST_F(ProfileTest, ExportWritesSortedKeysAndOnlyTheConnection) {
    store(makeMount("Bare"));
    store(makeMount("Full", "smb", "nas.local", 445, "ann"));
    auto view = open();
    const fs::path file = dir.path() / "out.qmprofile";
    QSignalSpy done(view.get(), &MountsListView::exportFinished);
    view->exportProfiles(file);
    ASSERT_TRUE(waitFor(done));
    EXPECT_TRUE(done.takeFirst().at(0).toBool());
    const std::string text = qm::test::readFile(file);
    // A newline and two spaces before the key show an indent of two per level.
    EXPECT_NE(text.find("\n  \"mounts\": ["), std::string::npos);
    // The parsed object sorts its keys itself and would hide a wrong order in the file, so the
    // order is checked on the raw text further down.
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["quillmereProfileVersion"], 1);
    ASSERT_EQ(json["mounts"].size(), 2u);
    const auto& bare = json["mounts"][0];
    EXPECT_FALSE(bare.contains("port"));
    EXPECT_FALSE(bare.contains("username"));
    EXPECT_EQ(json["mounts"][1]["port"], 445);
    EXPECT_EQ(json["mounts"][1]["username"], "ann");
    // The order of keys as written.
    const auto keysAt = [&](std::size_t from) {
        std::vector<std::string> keys;
        // A mount's keys sit three levels deep: newline, six spaces and a quote make 8 characters,
        // hence the offset of 8 to the key's first letter. The scan ends at the first closing
        // brace, which holds as long as an entry has no nested object and no brace in its values.
        for (std::size_t at = text.find("\n      \"", from); at != std::string::npos && at < text.find('}', from);
             at = text.find("\n      \"", at + 1)) {
            keys.push_back(text.substr(at + 8, text.find('"', at + 8) - at - 8));
        }
        return keys;
    };
    // The first brace after the first bracket opens the first mount.
    const auto keys = keysAt(text.find('{', text.find('[')));
    // Sorting goes by byte value, so "useTLS" precedes "useTailscale": after the common "useT",
    // capital L is smaller than small a.
    EXPECT_EQ(keys, (std::vector<std::string>{"displayName", "host", "protocolType", "sharePath", "useTLS",
                                              "useTailscale"}));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Importing it again on the same machine stores nothing.
    EXPECT_EQ(importPath(*view, file), 0);
    EXPECT_EQ(MountStore::shared().all().size(), 2u);
}

// A stored text that is not UTF-8 cannot go into the file: the export says so and writes nothing.
TEST_F(ProfileTest, ExportOfTextThatIsNotUTF8ShowsTheError) {
    // In UTF-8 the byte E9 announces a three-byte character, but a space follows, so the name is
    // invalid. The message shows the replacement character in its place.
    store(makeMount("Caf\xE9 share"));
    auto view = open();
    const fs::path file = dir.path() / "bad.qmprofile";
    QSignalSpy done(view.get(), &MountsListView::exportFinished);
    view->exportProfiles(file);
    ASSERT_TRUE(waitFor(done));
    EXPECT_FALSE(done.takeFirst().at(0).toBool());
    auto* alert = view->findChild<QMessageBox*>(QStringLiteral("exportFailed"));
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(),
              QString::fromUtf8("Could not export the profiles: The mount \"Caf\uFFFD share\" holds text "
                                "that is not valid UTF-8."));
    // The failure leaves no partial file behind.
    EXPECT_FALSE(fs::exists(file));
    alert->close();
}

TEST_F(ProfileTest, ImportTable) {
    store(makeMount("Stored", "sftp", "h.example"));  // share path "/share"
    struct Case {
        const char* what;
        std::string text;
        int stored;  // -1: not a readable profile
    };
    // A missing required key makes the whole file unreadable (-1), while a bad value drops just
    // its entry (0). Duplicates are looked up among the mounts stored beforehand, not within the
    // file, so the twins count 2. A URL with a path is accepted as a WebDAV host but refused for
    // SFTP.
    const Case cases[] = {
        {"version 7 and an unknown key", profile(entry(R"(,"extra":{"a":1})"), 7), 1},
        {"a duplicate of the stored mount", profile(entry("", "sftp", "h.example", "/share")), 0},
        {"other protocol than the stored one", profile(entry("", "smb", "h.example", "/share")), 1},
        {"two identical entries",
         profile(entry(R"(,"port":22)", "sftp", "twin.example") + "," + entry(R"(,"port":22)", "sftp", "twin.example")),
         2},
        {"no useTLS",
         profile(R"({"displayName":"N","protocolType":"sftp","host":"h","sharePath":"/s","useTailscale":false})"), -1},
        {"not JSON", "{", -1},
        {"unknown protocol", profile(entry("", "ftp")), 0},
        {"host with a path", profile(entry("", "sftp", "evil.example/x")), 0},
        {"host with a user", profile(entry("", "sftp", "a@b")), 0},
        {"share path with a query", profile(entry("", "sftp", "h.example", "/s?x=1")), 0},
        {"port 0 and port 70000", profile(entry(R"(,"port":0)") + "," + entry(R"(,"port":70000)")), 0},
        {"a WebDAV URL host", profile(entry("", "webdav", "https://dav.example/base")), 1},
    };
    auto view = open();
    for (const auto& c : cases) {
        // Measured anew for each case, since mounts imported by earlier cases stay in the store.
        const auto before = MountStore::shared().all().size();
        EXPECT_EQ(import(*view, c.text), c.stored) << c.what;
        // An unreadable file reports -1, which max() turns into 0: the store must not have grown.
        EXPECT_EQ(MountStore::shared().all().size(), before + static_cast<std::size_t>(std::max(c.stored, 0)))
            << c.what;
    }
    for (const auto& m : MountStore::shared().all()) {
        // This one was put in by the test, so it says nothing about what an import sets.
        if (m.displayName == "Stored") continue;
        EXPECT_TRUE(m.isEnabled);
        EXPECT_EQ(m.encryption, MountEncryption::none);
        // An import creates the record alone; no domain is registered for it yet.
        EXPECT_FALSE(system->hasDomain("com.quillmere.app.fileprovider.domain." + m.uuid.uuidString()));
    }
}

TEST_F(ProfileTest, UntrustedFilesAreNotRead) {
    auto view = open();
    EXPECT_EQ(importPath(*view, dir.path()), -1);  // a folder
    const fs::path big = dir.path() / "big.qmprofile";
    // The JSON is valid and trailing spaces are allowed after it, so size is the one reason for
    // refusal: the padding alone reaches the limit and the profile text goes beyond it.
    qm::test::writeFile(big, profile(entry("")) + std::string(ConnectionProfileDocument::kMaxFileSize, ' '));
    EXPECT_EQ(importPath(*view, big), -1);
    EXPECT_EQ(MountStore::shared().all().size(), 0u);
}

// The menu flags open the panels; closing a panel lowers its flag.
TEST_F(ProfileTest, PanelsFollowTheMenuFlags) {
    auto view = open();
    auto& panels = ProfilePanelCoordinator::shared();
    // The panel opens within this call, so it can be looked up without waiting.
    panels.setShowExportPanel(true);
    auto* exportPanel = view->findChild<QFileDialog*>("exportPanel");
    ASSERT_TRUE(exportPanel);
    EXPECT_EQ(exportPanel->nameFilters(), QStringList{"Quillmere profile (*.qmprofile)"});
    EXPECT_EQ(exportPanel->acceptMode(), QFileDialog::AcceptSave);
    // selectedFiles() gives full paths, so the part after the last slash is compared; value(0)
    // yields an empty string, not a crash, if nothing is selected.
    EXPECT_EQ(exportPanel->selectedFiles().value(0).section('/', -1), "Quillmere Profiles.qmprofile");
    // The coordinator is shared by the whole process, so a flag left raised would carry over into
    // later tests.
    exportPanel->reject();
    EXPECT_FALSE(panels.showExportPanel());

    panels.setShowImportPanel(true);
    auto* importPanel = view->findChild<QFileDialog*>("importPanel");
    ASSERT_TRUE(importPanel);
    EXPECT_EQ(importPanel->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(importPanel->nameFilters(), QStringList{"Quillmere profile (*.qmprofile)"});
    importPanel->reject();
    EXPECT_FALSE(panels.showImportPanel());
}

}  // namespace
}  // namespace qm::ui::test
