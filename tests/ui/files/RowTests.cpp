// The browser's rows and content policies over the real mount store: badges, writing a policy,
// rules matched by canonically equivalent paths only.

#include "ui/files/FileViewsTestSupport.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/files/FileBrowserModel.hpp"
#include "QuillmereUI/files/FileBrowserRow.hpp"
#include "QuillmereUI/files/FileBrowserView.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"

#include <QListView>
#include <QTest>

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;

namespace {

TEST(BrowserRows, BadgesNameEachPolicyInItsColour) {
    const struct {
        std::optional<ContentPolicy> policy;
        const char* text;
        QColor colour;
    } cases[] = {
        {std::nullopt, "\u2601 Online", QMDesign::textSecondary()},
        {ContentPolicy::onlineOnly, "\u2601 Online", QMDesign::textSecondary()},
        {ContentPolicy::alwaysOffline, "\u2B07 Offline", QMDesign::accent()},
        {ContentPolicy::excluded, "\u2717 Excluded", QMDesign::red()},
        {ContentPolicy::downloaded, "\u2B07 Downloaded", QMDesign::accent()},
        {ContentPolicy::pinned, "\U0001F4CC Pinned", QColor(255, 149, 0)},
    };
    for (const auto& c : cases) {
        // The first case has no rule at all and must look the same as an explicit onlineOnly rule.
        const auto rule = c.policy ? std::optional<SyncRule>(SyncRule{"/a", *c.policy}) : std::nullopt;
        const auto badge = policyBadge(rule);
        EXPECT_EQ(badge.text.toStdString(), c.text);
        EXPECT_EQ(badge.colour, c.colour) << c.text;
    }
    std::vector<std::string> titles;
    // The menu offers three of the five policies above. Downloaded and pinned have badges but
    // can't be chosen here.
    for (const auto& choice : policyChoices()) titles.push_back(choice.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Online only", "Always offline", "Excluded"}));
}

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home must come first, so that the shared store opens inside it and not in the user's
        // own.
        home();
        MountStore::shared().open();
        bucket = makeBucket("");
        bucket.put("Projects/plan.txt", "p");
        // An empty object whose key ends in a slash stands for a folder, listed as "Sub".
        bucket.put("Projects/Sub/", "");
        bucket.put("caf\xC3\xA9.txt", "nfc");  // "café" composed
        bucket.put("README", "r");
        bucket.put("empty.txt", "");
        // The mount is stored before the tests attach rules to its uuid.
        MountStore::shared().upsert(bucket.mount);
    }
    Bucket bucket;
};

// Takes the same two steps for each item: look up its rule, then turn the rule into a badge. An
// unknown name returns a text that matches no badge, so the failed comparison names the missing
// item.
std::string badgeOf(FileBrowserModel& model, const std::string& name) {
    for (const auto& item : model.items()) {
        if (item.name == name) return policyBadge(model.ruleFor(item)).text.toStdString();
    }
    return "no item " + name;
}

// Throws when the name is absent, since a reference can't be empty. The result refers into the
// model's items and shouldn't be kept across a new listing.
const QMItemMetadata& itemNamed(FileBrowserModel& model, const std::string& name) {
    for (const auto& item : model.items()) {
        if (item.name == name) return item;
    }
    throw std::runtime_error("no item " + name);
}

TEST_F(PolicyTest, ChoosingAPolicyStoresARuleForThatPathOnly) {
    // The rules go straight into the store before the view exists, so its first load must pick
    // them up.
    MountStore::shared().upsertSyncRule(SyncRule{"/README", ContentPolicy::pinned}, bucket.mount.uuid);
    // Here the accent is a separate mark, bytes CC 81 after a plain letter, while the uploaded
    // name uses the single character C3 A9. This rule also differs in case, and its policy differs
    // from the next one's, so a match that ignored case could show as "Excluded".
    MountStore::shared().upsertSyncRule(SyncRule{"/CAFE\xCC\x81.TXT", ContentPolicy::excluded}, bucket.mount.uuid);
    MountStore::shared().upsertSyncRule(SyncRule{"/cafe\xCC\x81.txt", ContentPolicy::alwaysOffline}, bucket.mount.uuid);
    FileBrowserView view(bucket.mount);
    view.resize(640, 400);
    QSignalSpy listed(view.model(), &FileBrowserModel::listingFinished);
    QSignalSpy rules(view.model(), &FileBrowserModel::rulesLoaded);
    view.show();
    ASSERT_TRUE(waitFor(listed));
    // Listing and rules arrive as separate signals, and a badge needs both.
    ASSERT_TRUE(waitFor(rules));
    auto& model = *view.model();
    // A decomposed rule matches the composed name; a rule differing in case does not.
    EXPECT_EQ(badgeOf(model, "caf\xC3\xA9.txt"), "\u2B07 Offline");
    EXPECT_EQ(badgeOf(model, "README"), "\U0001F4CC Pinned");
    EXPECT_EQ(badgeOf(model, "Projects"), "\u2601 Online");

    // Folder rows have no history button; a file of 0 bytes has no size line.
    for (int row = 0; row < model.rowCount(); ++row) {
        const auto areas = view.rowDelegate()->hitAreas(view.list()->visualRect(model.index(row)), row);
        EXPECT_EQ(areas.history.isNull(), model.items()[static_cast<std::size_t>(row)].isDirectory);
    }

    // "Excluded" on the folder stores its rule and changes its badge alone.
    model.setPolicy(itemNamed(model, "Projects"), ContentPolicy::excluded);
    // Setting a policy leads to a reload of the rules. The spy's count includes the first load, so
    // 2 means the first change has come back, and 3 below the second.
    ASSERT_TRUE(waitFor(rules, 2));
    EXPECT_EQ(badgeOf(model, "Projects"), "\u2717 Excluded");
    const auto stored = MountStore::shared().syncRules(bucket.mount.uuid);
    // The stored path starts with a slash and has none at the end, even for a folder.
    EXPECT_NE(std::find(stored.begin(), stored.end(), SyncRule{"/Projects", ContentPolicy::excluded}), stored.end());
    // Choosing from the menu replaces a pinned rule; the rule stays stored.
    model.setPolicy(itemNamed(model, "README"), ContentPolicy::onlineOnly);
    ASSERT_TRUE(waitFor(rules, 3));
    EXPECT_EQ(badgeOf(model, "README"), "\u2601 Online");
    const auto after = MountStore::shared().syncRules(bucket.mount.uuid);
    // The store is checked as well as the badge, because "Online" would look the same if the rule
    // had been deleted.
    EXPECT_NE(std::find(after.begin(), after.end(), SyncRule{"/README", ContentPolicy::onlineOnly}), after.end());

    // Inside the excluded folder the items keep their own badges.
    model.setCurrentPath(QMPath::fromString("/Projects"));
    ASSERT_TRUE(waitFor(listed, 2));
    // Badges come from an item's own rule: the parent's exclusion isn't shown on its children.
    EXPECT_EQ(badgeOf(model, "plan.txt"), "\u2601 Online");
    EXPECT_EQ(badgeOf(model, "Sub"), "\u2601 Online");
}

// Choices made in quick succession land in the order they were made: the last one stays.
TEST_F(PolicyTest, TheLastOfManyQuickChoicesStays) {
    FileBrowserView view(bucket.mount);
    QSignalSpy listed(view.model(), &FileBrowserModel::listingFinished);
    QSignalSpy rules(view.model(), &FileBrowserModel::rulesLoaded);
    QSignalSpy written(view.model(), &FileBrowserModel::policyWritten);
    view.show();
    ASSERT_TRUE(waitFor(listed));
    ASSERT_TRUE(waitFor(rules));
    auto& model = *view.model();
    const ContentPolicy cycle[] = {ContentPolicy::alwaysOffline, ContentPolicy::excluded, ContentPolicy::onlineOnly};
    const int choices = 90;
    // The loop doesn't wait between choices, so they pile up. It ends on i = 89, where 89 % 3 = 2
    // picks onlineOnly. The final choice below is excluded, so a lost or overtaken last write
    // would show up as a different policy.
    for (int i = 0; i < choices; ++i) model.setPolicy(itemNamed(model, "README"), cycle[i % 3]);
    model.setPolicy(itemNamed(model, "README"), ContentPolicy::excluded);
    // Each choice reports its own write, none merged with another: 90 from the loop and the final
    // one make 91.
    ASSERT_TRUE(waitFor(written, choices + 1));
    // Taken before the explicit reload, so that the wait asks for at least one load beyond those
    // already counted.
    const int loads = static_cast<int>(rules.count());
    // The reload after the last write is the one that counts.
    model.loadSyncRules();
    ASSERT_TRUE(waitFor(rules, loads + 1));
    const auto stored = MountStore::shared().syncRules(bucket.mount.uuid);
    std::vector<SyncRule> readme;
    for (const auto& r : stored)
        if (r.path == "/README") readme.push_back(r);
    // Exactly one entry proves that 91 writes replaced the same rule instead of adding new ones.
    ASSERT_EQ(readme.size(), 1u);
    EXPECT_EQ(readme[0].policy, ContentPolicy::excluded);
    EXPECT_EQ(badgeOf(model, "README"), "\u2717 Excluded");
}

}  // namespace
