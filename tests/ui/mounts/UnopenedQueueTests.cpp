// The sync queue window when the queue was never opened in this process.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereUI/mounts/SyncQueueView.hpp"

#include <QLabel>

namespace qm::ui::test {
namespace {

TEST(UnopenedQueueTest, FirstLoadFailureSaysUnavailableNotComplete) {
    home();
    SyncQueueView view;
    QSignalSpy loaded(&view, &SyncQueueView::loaded);
    view.show();
    ASSERT_TRUE(waitFor(loaded));
    auto* unavailable = view.findChild<QLabel*>("unavailable");
    EXPECT_TRUE(unavailable->isVisible());
    EXPECT_EQ(unavailable->text(), "Sync queue unavailable");
    EXPECT_FALSE(view.findChild<QLabel*>("allComplete")->isVisible());
    EXPECT_FALSE(view.findChild<QLabel*>("badge")->isVisible());
}

}  // namespace
}  // namespace qm::ui::test
