#include "QuillmereUI/shell/UpdateChecker.hpp"
#include "QuillmereUI/shell/UpdaterManager.hpp"
#include "support/ScriptedHttpServer.hpp"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

namespace qm::ui {
namespace {

using Kind = UpdateCheckResult::Kind;

std::string rss(const std::string& items) {
    return R"(<rss version="2.0" xmlns:qm="https://quillmere.app/xmlns/update-feed"><channel><title>Quillmere</title>)" +
           items + "</channel></rss>";
}
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + rss(items);
}
std::string item(const std::string& version, const std::string& link) {
    return "<item><title>Quillmere " + version + "</title><qm:version>" + version + "</qm:version><link>" + link +
           "</link></item>";
}

// A loopback server that answers the feed path with a fixed reply and records every request.
class UpdaterTest : public ::testing::Test {
protected:
    std::string reply;
    std::vector<test::RecordedRequest> requests;
    std::mutex mutex;
    test::ScriptedHttpServer server{[this](const test::RecordedRequest& r) {
        std::lock_guard lock(mutex);
        requests.push_back(r);
        return reply;
    }};
    std::string feedURL() const { return server.url("/updates/feed.xml"); }
    UpdateChecker checker(std::string url, std::string current = "1.2.0") {
        return UpdateChecker({std::move(url), std::move(current), true});
    }
};

// Fixture feeds against version 1.2.0: what the check reports, and that it asked for the feed only.
TEST_F(UpdaterTest, FeedTable) {
    const std::string page = "https://quillmere.app/releases/1.10.0";
    struct Row {
        const char* what;
        std::string reply;
        Kind kind;
        std::string latest;
        std::string errorStart;
    };
    const std::vector<Row> rows = {
        {"newer",
         test::httpReply(
             200, {}, feed(item("0.9.0", "https://q/0.9") + item("1.10.0", page) + item("1.2.1", "https://q/1.2.1"))),
         Kind::newerVersion, "1.10.0", ""},
        {"equal", test::httpReply(200, {}, feed(item("1.2", "https://q/1.2"))), Kind::upToDate, "1.2", ""},
        {"older", test::httpReply(200, {}, feed(item("1.1.9", "https://q/1.1.9"))), Kind::upToDate, "1.1.9", ""},
        {"unusable versions skipped",
         test::httpReply(200, {}, feed(item("v2", "https://q/v2") + item("1.1", "https://q/1.1"))), Kind::upToDate,
         "1.1", ""},
        // A feed with no readable release is no answer about the newest version.
        {"no releases", test::httpReply(200, {}, feed("")), Kind::failed, "", "Could not read the update feed: "},
        {"only unreadable versions",
         test::httpReply(200, {},
                         feed(item("v2", "https://q/v2") + item("1.3.0-beta", "https://q/b") + item("", "https://q/"))),
         Kind::failed, "", "Could not read the update feed: "},
        {"truncated", test::httpReply(200, {}, "<rss version=\"2.0\"><channel><item>"), Kind::failed, "",
         "The update feed is not a well-formed document."},
        {"not rss", test::httpReply(200, {}, "<html><body>Moved</body></html>"), Kind::failed, "",
         "The update feed is not an RSS document."},
        {"document type",
         test::httpReply(200, {},
                         R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY v "9.9.9">]>)" + rss(item("&v;", page))),
         Kind::failed, "", "The update feed carries a document type declaration."},
        {"external entity",
         test::httpReply(200, {}, R"(<?xml version="1.0"?><!DOCTYPE rss SYSTEM "http://127.0.0.1:1/x.dtd">)" + rss("")),
         Kind::failed, "", "The update feed carries a document type declaration."},
        {"newer with a plain http page", test::httpReply(200, {}, feed(item("2.0", "http://example.com/2.0"))),
         Kind::failed, "", "The update feed names version 2.0 without an https page."},
        {"server error", test::httpReply(404, {}, "no"), Kind::failed, "",
         "The update server answered with status 404."},
        {"redirect not followed", test::httpReply(302, {"Location: https://elsewhere.example/feed.xml"}), Kind::failed,
         "", "The update server answered with status 302."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard lock(mutex);
            reply = row.reply;
            requests.clear();
        }
        auto result = checker(feedURL()).check();
        EXPECT_EQ(result.kind, row.kind);
        EXPECT_EQ(result.currentVersion, "1.2.0");
        EXPECT_EQ(result.latestVersion, row.latest);
        EXPECT_EQ(result.pageURL, row.kind == Kind::newerVersion ? page : "");
        EXPECT_EQ(result.error.substr(0, row.errorStart.size()), row.errorStart);
        std::lock_guard lock(mutex);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/updates/feed.xml");
    }
}

// No feed configured, a feed that is not https, and a server nobody answers at.
TEST_F(UpdaterTest, NotConfiguredRefusedAndUnreachable) {
    auto none = checker("").check();
    EXPECT_EQ(none.kind, Kind::notConfigured);

    auto plain = UpdateChecker(UpdateChecker::Options{server.url("/feed"), "1.2.0", false}).check();
    EXPECT_EQ(plain.kind, Kind::failed);
    EXPECT_EQ(plain.error, "The update feed address is not an https address.");
    EXPECT_TRUE(requests.empty());

    std::string closed;
    {
        test::ScriptedHttpServer gone([](const test::RecordedRequest&) { return std::string(); });
        closed = gone.url("/feed");
    }
    auto unreachable = checker(closed).check();
    EXPECT_EQ(unreachable.kind, Kind::failed);
    EXPECT_EQ(unreachable.error.rfind("Could not reach the update server: ", 0), 0u) << unreachable.error;

    struct Url {
        const char* url;
        bool allowLoopback;
        bool ok;
    };
    for (auto [url, allowLoopback, ok] :
         {Url{"https://quillmere.app/feed.xml", false, true}, Url{"http://quillmere.app/feed.xml", true, false},
          Url{"http://127.0.0.1:8080/f", true, true}, Url{"http://localhost/f", true, true},
          Url{"http://[::1]/f", true, true}, Url{"http://127.0.0.1/f", false, false},
          Url{"http://127.evil.example/f", true, false}, Url{"http://127.1.2.3/f", true, true},
          Url{"file:///etc/passwd", true, false}, Url{"javascript:alert(1)", true, false}, Url{"", true, false}})
        EXPECT_EQ(UpdateChecker::isAcceptableURL(url, allowLoopback), ok) << url;

    struct Cmp {
        const char* a;
        const char* b;
        std::optional<int> order;
    };
    for (auto [a, b, order] : {Cmp{"1.2", "1.2.0", 0}, Cmp{"1.10", "1.9", 1}, Cmp{"0.9.9", "1", -1},
                               Cmp{"1.2-beta", "1.2", std::nullopt}, Cmp{"", "1", std::nullopt},
                               Cmp{"1..2", "1", std::nullopt}})
        EXPECT_EQ(UpdateChecker::compareVersions(a, b), order) << a << " " << b;
}

// The manager checks on a worker and shows the outcome in a dialog; two checks use one checker and
// one feed address.
TEST_F(UpdaterTest, DialogShowsOutcome) {
    reply = test::httpReply(200, {}, feed(item("3.0.1", "https://quillmere.app/releases/3.0.1")));
    auto shared = std::make_shared<UpdateChecker>(UpdateChecker::Options{feedURL(), "1.2.0", true});
    UpdaterManager manager(shared);
    QSignalSpy finished(&manager, &UpdaterManager::checkFinished);
    manager.checkForUpdates();
    ASSERT_TRUE(finished.wait(10000));
    auto* dialog = finished.takeFirst().at(0).value<QWidget*>();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->findChild<QLabel*>("heading")->text(), "A new version of Quillmere is available");
    EXPECT_EQ(dialog->findChild<QLabel*>("message")->text(), "Quillmere 3.0.1 is available \u2014 you have 1.2.0.");
    auto* open = dialog->findChild<QPushButton*>("openReleasePage");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->property("pageURL").toUrl(), QUrl("https://quillmere.app/releases/3.0.1"));

    reply = test::httpReply(500, {}, "");
    manager.checkForUpdates();
    ASSERT_TRUE(finished.wait(10000));
    dialog = finished.takeFirst().at(0).value<QWidget*>();
    EXPECT_EQ(dialog->findChild<QLabel*>("heading")->text(), "Could not check for updates");
    EXPECT_FALSE(dialog->findChild<QPushButton*>("openReleasePage"));
    EXPECT_EQ(&manager.checker(), shared.get());
    EXPECT_EQ(requests.size(), 2u);

    UpdaterManager unconfigured(std::make_shared<UpdateChecker>(UpdateChecker::Options{"", "1.2.0", false}));
    QSignalSpy done(&unconfigured, &UpdaterManager::checkFinished);
    unconfigured.checkForUpdates();
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(done.takeFirst().at(0).value<QWidget*>()->findChild<QLabel*>("heading")->text(),
              "Updates are not configured");
}

}  // namespace
}  // namespace qm::ui
