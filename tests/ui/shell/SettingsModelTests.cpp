/*
 * Checks the settings model on its own, against preferences kept in a temporary file, and the
 * fixed lists that give the order of appearances, collected items and tabs.
 */
#include "Platform/Defaults.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereUI/kit/AppPreferences.hpp"
#include "QuillmereUI/shell/SettingsModel.hpp"
#include "support/TestSupport.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>

namespace qm::ui {
namespace {

class SettingsModelTest : public ::testing::Test {
protected:
    // Preference writes run on a worker, so the pool must be idle before the members below, the
    // temporary directory among them, are destroyed.
    void TearDown() override { platform::TaskPool::shared().waitIdle(); }

    // Declared first because the defaults path is built from it; reverse destruction then removes
    // the directory last.
    test::TempDir dir;
    std::shared_ptr<platform::Defaults> defaults =
        platform::Defaults::atPath(dir.path() / "standard.sqlite", "standard");
    AppPreferences prefs{defaults};
};

TEST_F(SettingsModelTest, VersionTextsShowADashWhenAbsent) {
    EXPECT_EQ(SettingsModel(prefs, {"1.2.0", "42"}).versionText(), "1.2.0");
    EXPECT_EQ(SettingsModel(prefs, {"1.2.0", "42"}).buildText(), "42");
    EXPECT_EQ(SettingsModel(prefs, {}).versionText(), QString::fromUtf8("\u2014"));
    EXPECT_EQ(SettingsModel(prefs, {}).buildText(), QString::fromUtf8("\u2014"));
}

// Choosing the stored appearance writes nothing; another one is stored.
TEST_F(SettingsModelTest, ChoosingAnAppearanceWritesOnlyAChange) {
    SettingsModel model(prefs, {});
    EXPECT_EQ(model.appearance(), "system");
    int writes = 0;
    // The signal carries the key of whichever preference changed, so other keys are filtered out.
    // The count is checked right after each call, with no event loop run between.
    QObject::connect(&prefs, &AppPreferences::changed, [&writes](const QString& key) {
        if (key == QLatin1String(AppPreferences::kAppearance)) ++writes;
    });
    // With nothing stored the appearance already reads "system", so this choice is no change and
    // returns false.
    EXPECT_FALSE(model.chooseAppearance("system"));
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(model.chooseAppearance("dark"));
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(model.appearance(), "dark");
    EXPECT_FALSE(model.chooseAppearance("dark"));
    EXPECT_EQ(writes, 1);
}

TEST_F(SettingsModelTest, AppearanceOptionsAndCollectedItemsInDisplayOrder) {
    const auto& options = SettingsModel::appearanceOptions();
    EXPECT_STREQ(options[0].value, "system");
    EXPECT_STREQ(options[1].value, "light");
    EXPECT_STREQ(options[2].value, "dark");
    const auto& items = SettingsModel::collectedItems();
    int negatives = 0;
    for (const auto& item : items) negatives += item.negative ? 1 : 0;
    EXPECT_EQ(negatives, 3);
    EXPECT_FALSE(items[0].negative);
    // Index 5 requires at least six items.
    EXPECT_TRUE(items[5].negative);
}

TEST_F(SettingsModelTest, TabsInDisplayOrderWithTheirRawValues) {
    const char* raw[] = {"general", "security", "telemetry", "bandwidth", "advanced", "about"};
    int i = 0;
    for (const auto& t : allSettingsTabs()) {
        // The enum's number must equal the tab's place in the list. The same index reads the array
        // above, so a new tab needs its raw value added there at the same position.
        EXPECT_EQ(static_cast<int>(t.tab), i);
        EXPECT_STREQ(t.rawValue, raw[i]);
        EXPECT_EQ(settingsTabFromRawValue(QString::fromLatin1(raw[i])), t.tab);
        ++i;
    }
    // Lookup is case-sensitive: "about" matched in the loop, "About" gives no tab.
    EXPECT_FALSE(settingsTabFromRawValue("About"));
}

}  // namespace
}  // namespace qm::ui
