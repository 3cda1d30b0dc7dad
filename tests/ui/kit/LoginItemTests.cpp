/*
 * Covers the autostart entry on disk and the rule for when it exists. One test writes, rewrites
 * and removes the entry inside a scoped home folder, one checks how a program path is quoted for
 * the Exec line, and the last drives syncLoginItem with a launch setting and the mounts in the
 * shared store. That last test runs its cases in order on the same store and entry, so each case
 * starts from what the one before left behind.
 */
#include "Platform/LoginItem.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/AppPreferences.hpp"
#include "QuillmereUI/kit/LoginItemRule.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace qm {
namespace {

using platform::LoginItem;
namespace fs = std::filesystem;

// The entry starts this very program, from the user's autostart folder; it comes and goes.
TEST(LoginItemTest, RegisterAndUnregister) {
    test::ScopedHome home;
    EXPECT_EQ(LoginItem::entryPath(), home.root() / ".config" / "autostart" / "com.quillmere.app.desktop");
    EXPECT_FALSE(LoginItem::isRegistered());
    LoginItem::unregisterItem();  // nothing there: nothing to do

    LoginItem::registerItem();
    ASSERT_TRUE(LoginItem::isRegistered());
    std::string entry = test::readFile(LoginItem::entryPath());
    // rfind with position 0 looks at the start alone, so the header has to be the first line.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    // The line feeds on both sides make this match a whole line. The path comes from
    // /proc/self/exe, the program now running, and goes through the same quoting as the entry.
    EXPECT_NE(entry.find("\nExec=" + LoginItem::execValue(fs::read_symlink("/proc/self/exe")) + "\n"),
              std::string::npos);
    LoginItem::registerItem();  // again: replaced, nothing left beside it
    // Counts the files in the folder: the entry and no leftover of the second write.
    EXPECT_EQ(std::distance(fs::directory_iterator(LoginItem::entryPath().parent_path()), fs::directory_iterator()), 1);

    LoginItem::unregisterItem();
    EXPECT_FALSE(LoginItem::isRegistered());

    // A folder that cannot be made is an error, not a silent no-op.
    fs::remove_all(home.root() / ".config" / "autostart");
    // A plain file where the folder belongs makes creating it fail, whatever rights the test runs
    // with.
    test::writeFile(home.root() / ".config" / "autostart", "not a folder");
    EXPECT_THROW(LoginItem::registerItem(), std::system_error);
    EXPECT_FALSE(LoginItem::isRegistered());
}

// Two layers of escaping add up. Inside the quotes a double quote, backtick, dollar or backslash
// gets a backslash, and then the entry file's own string rules double each backslash: a"b becomes
// a\"b and then a\\"b, and a single backslash ends as four. A percent sign is doubled because it
// starts a field code. A line feed would end the entry's line, so it throws.
TEST(LoginItemTest, ExecValueQuotesAndEscapes) {
    struct Row {
        const char* path;
        const char* exec;
    };
    const Row rows[] = {
        {"/usr/bin/quillmere", R"("/usr/bin/quillmere")"},
        {"/opt/My Apps/quillmere", R"("/opt/My Apps/quillmere")"},
        {"/opt/a\"b/q", R"("/opt/a\\"b/q")"},
        {"/opt/$HOME/`x`/q", R"("/opt/\\$HOME/\\`x\\`/q")"},
        {"/opt/back\\slash/q", R"("/opt/back\\\\slash/q")"},
        {"/opt/100%/q", R"("/opt/100%%/q")"},
    };
    for (const auto& row : rows) EXPECT_EQ(LoginItem::execValue(row.path), row.exec) << row.path;
    EXPECT_THROW(LoginItem::execValue("/opt/two\nlines"), std::system_error);
}

// The entry exists while "Launch at login" is on or a stored mount is enabled.
TEST(LoginItemTest, OneRuleForSettingAndMounts) {
    test::ScopedHome home;
    MountStore::shared().open();
    Mount mount;
    // One id for all rows, so upsert replaces the stored mount and there is never more than one.
    mount.uuid = UUID::random();
    mount.displayName = "Finance";
    mount.protocolType = "smb";
    mount.host = "nas.local";
    struct Row {
        const char* what;
        bool launchAtLogin;
        std::optional<bool> mountEnabled;  // nothing: no mount stored
        bool registered;
    };
    const Row rows[] = {
        {"on, no mounts", true, std::nullopt, true},
        {"off, no mounts", false, std::nullopt, false},
        {"off, disabled mount", false, false, false},
        {"off, enabled mount", false, true, true},
        {"on, disabled mount", true, false, true},
        {"off again, mount disabled", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.mountEnabled) {
            mount.isEnabled = *row.mountEnabled;
            MountStore::shared().upsert(mount);
        } else {
            // In the first two rows nothing is stored yet, so deleting an unknown id has to be
            // harmless.
            MountStore::shared().deleteMount(mount.uuid);
        }
        ui::syncLoginItem(row.launchAtLogin);
        EXPECT_EQ(LoginItem::isRegistered(), row.registered);
    }

    // Without an argument the stored preference counts.
    ui::AppPreferences prefs;
    // The last row left a disabled mount behind, which asks for no entry, so the preference alone
    // decides here.
    prefs.setBool(ui::AppPreferences::kLaunchAtLogin, true);
    ui::syncLoginItem();
    EXPECT_TRUE(LoginItem::isRegistered());
    prefs.setBool(ui::AppPreferences::kLaunchAtLogin, false);
    ui::syncLoginItem();
    EXPECT_FALSE(LoginItem::isRegistered());
}

}  // namespace
}  // namespace qm
