// The activity feed over the real sync engine: a folder creation queued for a mount and drained
// against OpenSSH on loopback (fixture "sshd") shows as a live row of that mount.

#include "ui/MountsUITestSupport.hpp"

#include "QuillmereCore/SyncEngine.hpp"
#include "QuillmereCore/SyncQueue.hpp"
#include "QuillmereFileProvider/SyncOpExecutorFactory.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "QuillmereUI/settings/ActivityFeedView.hpp"

#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace qm::ui::test {
namespace {

class FeedEngineTest : public MountsUITest {};

// Follows two queued operations from the queue through the engine to a real server and back as
// broadcast events, of which the view may show just the one for its own mount.
TEST_F(FeedEngineTest, ADrainedFolderCreationShowsLive) {
    auto env = qm::test::serverEnv("sshd");
    const auto dir = std::filesystem::path(env.at("ROOT")) / ("feed-" + UUID::random().uuidString());
    std::filesystem::create_directory(dir);
    // The test's own user creates the folder, so it is handed to the account "qmtest" for writing
    // over SSH. Giving a folder to another user takes privileges, and the test stops here without
    // them.
    const passwd* pw = ::getpwnam("qmtest");
    ASSERT_TRUE(pw);
    ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    SFTPAdapter::Config config;
    config.host = env.at("HOST");
    config.port = std::stoi(env.at("PORT"));
    config.username = env.at("USER");
    config.authMethod = SFTPAdapter::Config::Password{env.at("PASSWORD")};

    auto engine = SyncEngine::makeForTesting();
    // The factory ignores the mount id it receives and connects a new adapter with the same
    // settings, so both operations reach the one server.
    engine->registerOpExecutor(SyncOpExecutorFactory::make([config](const std::string&) {
        auto adapter = std::make_shared<SFTPAdapter>(config);
        adapter->connect();
        return std::shared_ptr<QMProtocolAdapter>(adapter);
    }));
    const std::string mine = UUID::random().uuidString();
    ActivitySources sources = ActivitySources::standard();
    // Live events must come from this test's engine; the other sources stay standard.
    sources.subscribe = [&engine] { return engine->broadcaster()->subscribe(); };
    ActivityFeedView view(mine, nullptr, sources);
    QSignalSpy loaded(&view, &ActivityFeedView::historyLoaded);
    QSignalSpy live(&view, &ActivityFeedView::liveEventsArrived);
    view.show();
    // The history is loaded before anything is queued, so the event below has to arrive by the
    // live path.
    ASSERT_TRUE(waitFor(loaded));

    auto& queue = SyncQueue::shared();
    queue.enqueue("item-live", SyncQueue::SyncOpType::mkdir, {{"mountUUID", mine}, {"path", (dir / "Live").string()}});
    // This operation belongs to a mount the view does not show. The counts of one event and one
    // row below would be two if the view let it through.
    queue.enqueue("item-other", SyncQueue::SyncOpType::mkdir,
                  {{"mountUUID", UUID::random().uuidString()}, {"path", (dir / "Other").string()}});
    engine->drainOnce(std::chrono::system_clock::now() + std::chrono::seconds(30), queue);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Live"));
    ASSERT_TRUE(waitFor(live));
    ASSERT_EQ(view.model().liveEvents().size(), 1u);
    EXPECT_EQ(view.model().liveEvents().front().outcome, "success");
    auto rows = view.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "item-live");
    EXPECT_EQ(rows[0].symbol, "circle.fill");
    ASSERT_TRUE(rows[0].detail);
    EXPECT_TRUE(rows[0].detail->startsWith("mkdir"));
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot fail the test.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qm::ui::test
