// With a mount store nobody opened, the browser shows every badge as online and a chosen policy
// changes nothing that is shown.

#include "ui/files/FileViewsTestSupport.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/files/FileBrowserModel.hpp"
#include "QuillmereUI/files/FileBrowserRow.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;

TEST(UnopenedStore, BadgesReadOnlineAndChoicesChangeNothing) {
    Bucket bucket = makeBucket("");
    bucket.put("a.txt", "a");
    // The store is shared by the whole process, so a test that opened it earlier and left it open
    // would stop this one here.
    ASSERT_FALSE(MountStore::shared().isOpen());
    FileBrowserModel model(bucket.mount);
    // Both spies are attached before start(), so that neither signal can be missed.
    QSignalSpy listed(&model, &FileBrowserModel::listingFinished);
    QSignalSpy rules(&model, &FileBrowserModel::rulesLoaded);
    model.start();
    ASSERT_TRUE(waitFor(listed));
    ASSERT_TRUE(waitFor(rules));
    ASSERT_EQ(model.items().size(), 1u);
    EXPECT_EQ(policyBadge(model.ruleFor(model.items()[0])).text.toStdString(), "\u2601 Online");
    QSignalSpy written(&model, &FileBrowserModel::policyWritten);
    model.setPolicy(model.items()[0], ContentPolicy::excluded);
    ASSERT_TRUE(waitFor(written));
    // Waits for a second rulesLoaded, the one after the write; the checks below would otherwise
    // read the rules of the first load.
    ASSERT_TRUE(waitFor(rules, 2));
    EXPECT_TRUE(model.syncRules().empty());
    // The badge still reads online although the excluded policy was chosen and policyWritten came.
    EXPECT_EQ(policyBadge(model.ruleFor(model.items()[0])).text.toStdString(), "\u2601 Online");
    EXPECT_FALSE(MountStore::shared().isOpen());
}
