// The WebDAV adapter against a scripted loopback server: the replies Apache never gives (hostile
// multistatus bodies, a 416 to a range, missing headers) and the exact requests the adapter sends.

#include "Platform/HttpClient.hpp"
#include "QuillmereProtocols/WebDAV/WebDAVAdapter.hpp"
#include "QuillmereProtocols/WebDAV/WebDAVMultistatusParser.hpp"
#include "WebDAVTestHelpers.hpp"
#include "support/ScriptedHttpServer.hpp"
#include "support/TestPaths.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

// Runs a WebDAVAdapter over loopback HTTP against a server whose answers each test writes itself,
// and checks both what the adapter returns and which requests the server recorded. A test sets
// `reply`, calls adapter(), which connects and so puts an OPTIONS first in the record, and then
// performs the operation under test. The server looks `reply` up at each request, so a test can
// replace it, or change the variables it captures, between two operations. The tests at the end
// need no server: they cover accepted base URLs, the building of request URLs and the reported
// capabilities.
class WebDAVScriptedTest : public ::testing::Test {
protected:
    // The handler's reply for each request; by default everything succeeds.
    std::function<std::string(const test::RecordedRequest&)> reply = [](const test::RecordedRequest& r) {
        // No "DAV" header here on purpose: the connect test relies on this default to show that a
        // success status alone makes the adapter connected.
        if (r.method == "OPTIONS") return test::httpReply(204);
        if (r.method == "GET") return test::httpReply(200, {}, "body");
        if (r.method == "PUT") return test::httpReply(201);
        return test::httpReply(204);
    };
    // Calls through `this` instead of holding a copy of `reply`, so a later assignment takes
    // effect at once. `reply` must stay declared above the server: members are built in order and
    // destroyed in reverse, so the function exists for as long as a request can ask for it.
    test::ScriptedHttpServer server{[this](const test::RecordedRequest& r) { return reply(r); }};
    test::ScopedHome home_;

    // Builds a new adapter and connects it, which adds one OPTIONS to the record. A test with its
    // own handler must set it before this call and let it answer OPTIONS with a success, or
    // connect() throws here.
    std::unique_ptr<WebDAVAdapter> adapter(WebDAVAdapter::Config::ServerFlavor flavor =
                                               WebDAVAdapter::Config::ServerFlavor::generic,
                                           const std::string& user = "u", const std::string& password = "p") {
        auto a = std::make_unique<WebDAVAdapter>(WebDAVAdapter::Config{server.url("/dav"), user, password, flavor});
        a->connect();
        return a;
    }
    // The path is fixed, so a test can hold one such file at a time; a second call writes to the
    // same place.
    fs::path localFile(const std::string& contents) {
        auto p = home_.root() / "local";
        test::writeFile(p, contents);
        return p;
    }
    // Gives an empty record when nothing was received, so that a comparison fails in the test
    // instead of back() being called on an empty list.
    test::RecordedRequest last() const {
        auto all = server.requests();
        return all.empty() ? test::RecordedRequest{} : all.back();
    }
};

TEST_F(WebDAVScriptedTest, ConnectsOnAny2xxAndSendsBasicAuthEvenWhenEmpty) {
    auto a = adapter(WebDAVAdapter::Config::ServerFlavor::generic, "", "");
    EXPECT_TRUE(a->isConnected());  // 204 without a "DAV" header
    EXPECT_EQ(last().method, "OPTIONS");
    EXPECT_EQ(last().target, "/dav");
    EXPECT_EQ(last().header("authorization"), "Basic Og==");
    // This adapter is never connected: the header is computed from the configuration and needs no
    // traffic.
    EXPECT_EQ(WebDAVAdapter({server.url("/dav"), "qmtest", "qmtest-pass"}).basicAuthHeader(),
              "Basic cW10ZXN0OnFtdGVzdC1wYXNz");
}

TEST_F(WebDAVScriptedTest, PropfindCarriesItsBodyAndDepth) {
    // One reply serves both calls below. For enumerate the single response is the listed folder
    // itself and is left out, so the listing is empty; for stat the same response is the item
    // asked about.
    reply = [](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        return test::multistatusReply(
            "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/x/</D:href></D:response></D:multistatus>");
    };
    auto a = adapter();
    EXPECT_TRUE(a->enumerate(P("x"), std::nullopt).items.empty());
    a->stat(P("x"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Pins the length of the body, so a change to the set of requested properties has to be made
    // here too.
    EXPECT_EQ(WebDAVAdapter::propfindBody().size(), 160u);
    // Request 0 is the OPTIONS of adapter(), 1 comes from enumerate (depth 1: the folder and its
    // children) and 2 from stat (depth 0: the item alone). Everything but the depth must be the
    // same.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "PROPFIND");
        EXPECT_EQ(requests[i].target, "/dav/x");
        EXPECT_EQ(requests[i].body, WebDAVAdapter::propfindBody());
        EXPECT_EQ(requests[i].header("content-type"), "application/xml; charset=utf-8");
        EXPECT_EQ(requests[i].header("depth"), i == 1 ? "1" : "0");
    }
}

TEST_F(WebDAVScriptedTest, FetchSendsTheRangeAndReportsTheTagWithoutWeakPrefix) {
    std::string etagHeader;
    // Captures by reference, so the tag header can be changed between the two fetches without
    // setting a new handler.
    reply = [&](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        return test::httpReply(200, etagHeader.empty() ? std::vector<std::string>{} : std::vector{etagHeader}, "abc");
    };
    auto a = adapter();
    etagHeader = "ETag: W/\"weak\"";
    // ByteRange excludes its end while the HTTP header includes it: {0, 100} becomes bytes=0-99.
    // The server ignores the range and answers 200, which the fetch must accept.
    auto r1 = a->fetch(P("f"), ByteRange{0, 100});
    EXPECT_EQ(last().header("range"), "bytes=0-99");
    // Just the W/ goes; the quotes are part of the tag and stay.
    EXPECT_EQ(r1.version, (QMVersion{"\"weak\"", std::nullopt}));
    etagHeader.clear();
    auto r2 = a->fetch(P("f"), std::nullopt);
    EXPECT_FALSE(last().has("range"));
    // A reply without an ETag gives an empty version, not an error.
    EXPECT_EQ(r2.version, QMVersion{});
    EXPECT_EQ(test::readFile(r2.temporaryURL), "abc");
}

TEST_F(WebDAVScriptedTest, A416ToARangeIsRetriedWholeOnlyForSynology) {
    reply = [](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        return r.has("range") ? test::httpReply(416) : test::httpReply(200, {}, "whole file");
    };
    auto synology = adapter(WebDAVAdapter::Config::ServerFlavor::synology);
    auto got = synology->fetch(P("f"), ByteRange{5, 10});
    // The retry hands back the full ten bytes: cutting them to {5, 10} would have given " file". A
    // caller that asked for a range must therefore be ready for the whole item.
    EXPECT_EQ(test::readFile(got.temporaryURL), "whole file");
    // OPTIONS, the GET with a range that got 416, and the GET without one.
    EXPECT_EQ(server.requests().size(), 3u);
    // The download belongs to the caller. It is removed here so that the check for an empty folder
    // at the end speaks for the failed fetch alone.
    fs::remove(got.temporaryURL);

    auto generic = adapter();
    EXPECT_EQ(adapterError([&] { generic->fetch(P("f"), ByteRange{5, 10}); }),
              QMAdapterError::serverError(416, "GET failed"));
    // Three requests from before, then one OPTIONS and one GET: the generic flavor does not try
    // again.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_TRUE(filesIn(home_.tmp()).empty());
}

TEST_F(WebDAVScriptedTest, FailedDownloadsLeaveNoTemporaryFile) {
    // Picks the moment of failure: 0 fails by status with a body attached, 1 after a 200 and ten
    // bytes of body have already arrived.
    int mode = 0;
    reply = [&](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        if (mode == 0) return test::httpReply(500, {}, "oops");
        // Promises 1000 bytes and drops the connection after 10.
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789");
    };
    auto a = adapter();
    EXPECT_EQ(adapterError([&] { a->fetch(P("f"), std::nullopt); }), QMAdapterError::serverError(500, "GET failed"));
    mode = 1;
    EXPECT_EQ(adapterError([&] { a->fetch(P("f"), std::nullopt); }), QMAdapterError::notConnected())
        << "a connection dropped mid-reply is a passing failure";
    EXPECT_TRUE(filesIn(home_.tmp()).empty());
}

TEST_F(WebDAVScriptedTest, UploadSendsBesideTheItemAndMovesItOverOnlyInTheExpectedState) {
    std::optional<std::string> itemTag;  // the item's tag as the server lists it; nothing: no item
    int putStatus = 201, moveStatus = 204;
    // Plays a server that holds at most one item. The three variables above are captured by
    // reference and set anew for each case.
    reply = [&](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        if (r.method == "PROPFIND") {
            if (!itemTag) return test::httpReply(404);
            return test::multistatusReply(
                "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/dir/new%20file.txt</D:href><D:propstat>"
                "<D:prop><D:getetag>" + *itemTag + "</D:getetag></D:prop></D:propstat></D:response></D:multistatus>");
        }
        if (r.method == "PUT") return test::httpReply(putStatus);
        if (r.method == "MOVE") return test::httpReply(moveStatus);
        // The upload's new version is read from this reply. Its tag is weak, and the success cases
        // expect the strong form.
        if (r.method == "HEAD") return test::httpReply(200, {"ETag: W/\"after\""});
        return test::httpReply(204);
    };
    auto a = adapter();
    auto local = localFile("payload bytes");
    const QMPath item = P("dir/new file.txt");
    struct Case {
        const char* name;
        std::optional<std::string> itemTag;
        std::optional<QMVersion> expected;
        int putStatus, moveStatus;
        std::optional<QMAdapterError> error;
        std::vector<std::string> methods;  // after OPTIONS
    };
    // The order of a successful upload: look at the item's present version, send to a temporary
    // name, move that over the item, then ask for the new version.
    const std::vector<std::string> sent = {"PROPFIND", "PUT", "MOVE", "HEAD"};
    // An expected version without a tag sets no condition, and a weak tag matches its strong form.
    // A different tag, or an item that is gone, is a conflict found by the PROPFIND, before any
    // byte is sent. When the PUT or the MOVE is refused, a DELETE follows so that the temporary
    // does not stay behind.
    const Case cases[] = {
        {"new item", std::nullopt, std::nullopt, 201, 201, std::nullopt, sent},
        {"no condition", "\"any\"", std::nullopt, 201, 204, std::nullopt, sent},
        {"date only", "\"any\"", QMVersion{std::nullopt, Date{}}, 201, 204, std::nullopt, sent},
        {"same strong tag", "\"strong\"", QMVersion{"\"strong\"", std::nullopt}, 201, 204, std::nullopt, sent},
        {"weak form of the tag", "W/\"weak\"", QMVersion{"\"weak\"", std::nullopt}, 201, 204, std::nullopt, sent},
        {"changed tag", "\"other\"", QMVersion{"\"old\"", std::nullopt}, 201, 204,
         QMAdapterError::conflict(item, QMVersion{"\"other\"", std::nullopt}), {"PROPFIND"}},
        {"item gone", std::nullopt, QMVersion{"\"old\"", std::nullopt}, 201, 204, QMAdapterError::conflict(item, {}),
         {"PROPFIND"}},
        {"send refused", std::nullopt, std::nullopt, 507, 204, QMAdapterError::serverError(507, "PUT failed"),
         {"PROPFIND", "PUT", "DELETE"}},
        {"move refused", std::nullopt, std::nullopt, 201, 403, QMAdapterError::serverError(403, "PUT failed"),
         {"PROPFIND", "PUT", "MOVE", "DELETE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        itemTag = c.itemTag;
        putStatus = c.putStatus;
        moveStatus = c.moveStatus;
        // The server's record grows over all cases, so each case looks only at what came after
        // this count.
        const std::size_t before = server.requests().size();
        if (c.error) {
            EXPECT_EQ(adapterError([&] { a->upload(item, local, c.expected); }), *c.error);
        } else {
            EXPECT_EQ(a->upload(item, local, c.expected).newVersion, (QMVersion{"\"after\"", std::nullopt}));
        }
        const auto all = server.requests();
        std::vector<test::RecordedRequest> requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::vector<std::string> methods;
        for (const auto& r : requests) methods.push_back(r.method);
        EXPECT_EQ(methods, c.methods);
        // Conflicts end after the PROPFIND and have no PUT to look at. The remaining rows of the
        // table list at least three requests, which the use of requests[2] below depends on.
        if (requests.size() < 2) continue;
        const auto& put = requests[1];
        // rfind with position 0 tests for a prefix. The temporary lies in the item's own folder,
        // under a hidden name that ends in the item's encoded name.
        EXPECT_EQ(put.target.rfind("/dav/dir/.~qm-", 0), 0u) << put.target;
        EXPECT_TRUE(put.target.ends_with(".new%20file.txt")) << put.target;
        EXPECT_EQ(put.body, "payload bytes");
        EXPECT_EQ(put.header("content-length"), "13");
        // The condition was settled by the PROPFIND; the PUT goes to a new name, where the item's
        // tag would mean nothing.
        EXPECT_FALSE(put.has("if-match"));
        EXPECT_EQ(requests[2].target, put.target) << "the temporary is what moves or goes";
        if (requests[2].method == "MOVE") {
            EXPECT_EQ(requests[2].header("destination"), server.url("/dav/dir/new%20file.txt"));
            // Replacing is wanted here, because the version was compared first. A plain move sends
            // "F" instead.
            EXPECT_EQ(requests[2].header("overwrite"), "T");
        }
    }
    EXPECT_EQ(fs::file_size(local), 13u);  // the source stays where it was
}

TEST_F(WebDAVScriptedTest, DeleteMoveAndMkdirRequests) {
    auto a = adapter();
    a->deleteItem(P("a b"), std::nullopt);
    auto plain = last();
    a->deleteItem(P("a b"), QMVersion{"\"tag\"", Date{}});
    auto withVersion = last();
    EXPECT_EQ(plain.method, "DELETE");
    EXPECT_EQ(plain.target, "/dav/a%20b");
    // Comparing the full set of headers shows that the version passed to the second delete is not
    // sent in any form.
    EXPECT_EQ(plain.headers, withVersion.headers);

    a->move(P("from"), P("dir/with space.txt"));
    EXPECT_EQ(last().method, "MOVE");
    EXPECT_EQ(last().target, "/dav/from");
    EXPECT_EQ(last().header("destination"), server.url("/dav/dir/with%20space.txt"));
    EXPECT_EQ(last().header("overwrite"), "F") << "the target is never deleted by the server first";

    a->mkdir(P("new"));
    EXPECT_EQ(last().method, "MKCOL");
    EXPECT_EQ(last().target, "/dav/new");
}

TEST_F(WebDAVScriptedTest, ListingDropsTheFolderByItsHrefAndSkipsHostileEntries) {
    reply = [](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        // Three of these survive. The absolute URL counts by its path, whatever its host, and Zed
        // loses its slash. The folder goes in both spellings, and so do entries outside it or
        // deeper than one level, and names that are dot segments or decode to one (%2E), to a
        // slash (%2F) or to a null byte (%00).
        const char* hrefs[] = {
            "/dav/dir/first.txt",  // a child before the folder itself
            "/dav/dir/",           // the listed folder
            "/dav/dir",            // ... again, without its slash
            "http://elsewhere/dav/dir/absolute.txt",
            "/other/outside.txt",
            "/dav/dir/..",
            "/dav/dir/%2E",
            "/dav/dir/a%2Fb",
            "/dav/dir/sub/deeper.txt",
            "/dav/dir/nul%00byte",
            "/dav/dir/Zed/",
        };
        std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
        // Each response holds nothing but an href: an entry without properties is still listed.
        for (const char* h : hrefs) body += std::string("<D:response><D:href>") + h + "</D:href></D:response>";
        return test::multistatusReply(body + "</D:multistatus>");
    };
    auto a = adapter();
    auto listed = a->enumerate(P("dir"), std::nullopt);
    // Sorted by byte value, so the capital Z comes before the small letters, whatever order the
    // server used.
    EXPECT_EQ(names(listed), (std::vector<std::string>{"Zed", "absolute.txt", "first.txt"}));
    // The path is the folder asked for plus the name, not the href as the server wrote it.
    for (const auto& item : listed.items) EXPECT_EQ(item.path, P("dir").appending(item.name));
}

TEST_F(WebDAVScriptedTest, BadListingRepliesFailClearly) {
    std::string status207Body;
    int status = 207;
    reply = [&](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        return test::httpReply(status, {}, status207Body);
    };
    auto a = adapter();
    const std::string valid =
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/x</D:href></D:response></D:multistatus>";

    // A well-formed body does not help: a PROPFIND must be answered with 207, and any other status
    // is reported as it came.
    status = 200;
    status207Body = valid;
    EXPECT_EQ(adapterError([&] { a->enumerate(QMPath(), std::nullopt); }),
              QMAdapterError::serverError(200, "PROPFIND failed"));

    // With a body that cannot be parsed the error is the same, so the status decides before the
    // body matters.
    status207Body = "<html><body>not a multistatus</body";
    EXPECT_EQ(adapterError([&] { a->enumerate(QMPath(), std::nullopt); }),
              QMAdapterError::serverError(200, "PROPFIND failed"));

    // From here the status is right and the body is at fault: XML that breaks off, then two
    // fixtures with entities. Listing and stat must both report a parse error, not a server error.
    status = 207;
    for (const std::string& body :
         {std::string("<D:multistatus xmlns:D=\"DAV:\"><D:response>"),
          test::readFile(std::string(test::sourceDir()) + "/tests/webdav/fixtures/entity-bomb.xml"),
          test::readFile(std::string(test::sourceDir()) + "/tests/webdav/fixtures/external-entity.xml")}) {
        status207Body = body;
        EXPECT_THROW(a->enumerate(QMPath(), std::nullopt), WebDAVParseError);
        EXPECT_THROW(a->stat(P("x")), WebDAVParseError);
    }

    // Valid XML with no responses is an empty folder to a listing, but a failure to stat, which
    // needs one resource. Its code is 0 because no HTTP status describes this.
    status207Body = "<D:multistatus xmlns:D=\"DAV:\"/>";
    auto empty = a->enumerate(QMPath(), std::nullopt);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_FALSE(empty.hasMore);
    EXPECT_EQ(adapterError([&] { a->stat(P("x")); }),
              QMAdapterError::serverError(0, "PROPFIND stat returned no resource"));
}

TEST_F(WebDAVScriptedTest, AnEndlessListingIsCutOffAtTheSizeLimit) {
    // Grown entry by entry until it is just past the limit, and never closed.
    std::string huge = "<D:multistatus xmlns:D=\"DAV:\">";
    const std::string entry = "<D:response><D:href>/dav/entry</D:href></D:response>";
    while (huge.size() <= WebDAVAdapter::maxMultistatusBytes) huge += entry;
    reply = [&](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        return test::multistatusReply(huge);
    };
    auto a = adapter();
    try {
        a->enumerate(QMPath(), std::nullopt);
        ADD_FAILURE() << "an oversized listing was read";
    } catch (const WebDAVParseError& e) {
        // Malformed XML throws the same type, and this body lacks its closing tag, so only the
        // text shows that the size limit stopped the reading.
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
    }
}

// A PROPPATCH reply is read like any multistatus reply: the time counts as set only when every
// property's status is a success, and a reply that does not read as XML (here "<" followed by a
// megabyte of letters, which once exhausted the stack) sets nothing.
TEST_F(WebDAVScriptedTest, AModificationTimeIsSetOnlyWhenEveryStatusSucceedsWhateverTheReply) {
    // Leaves the propstat open, so that each case can put its own status, or none, before `tail`
    // closes it.
    const std::string head =
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/t.txt</D:href><D:propstat><D:prop>"
        "<D:getlastmodified/></D:prop>";
    const std::string tail = "</D:propstat></D:response></D:multistatus>";
    // The third case closes the first propstat and opens a second with 424: one failure among
    // successes is enough to refuse. A missing or unreadable status counts as failure too. The
    // last case has a 200 before the text that breaks off, and that must not count.
    const std::pair<std::string, bool> cases[] = {
        {head + "<D:status>HTTP/1.1 200 OK</D:status>" + tail, true},
        {head + "<D:status>HTTP/1.1 403 Forbidden</D:status>" + tail, false},
        {head + "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:status>HTTP/1.1 424 Failed"
                "</D:status>" + tail, false},
        {head + "<D:status>nonsense</D:status>" + tail, false},
        {head + tail, false},
        {head + "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response><" + std::string(1 << 20, 'a'), false},
    };
    for (const auto& [body, set] : cases) {
        // Set again for each case because it captures this round's `body` by reference. PROPPATCH
        // gets the body under test, and later requests see an item that already has the new time.
        reply = [&](const test::RecordedRequest& r) {
            if (r.method == "OPTIONS") return test::httpReply(200);
            if (r.method == "PROPPATCH") return test::multistatusReply(body);
            return test::multistatusReply(
                "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/t.txt</D:href><D:propstat><D:prop>"
                "<D:getlastmodified>Sun, 02 Feb 2020 04:05:06 GMT</D:getlastmodified></D:prop></D:propstat>"
                "</D:response></D:multistatus>");
        };
        auto a = adapter();
        // 1580616306 is the instant the reply above spells as 04:05:06 GMT on 2 February 2020. A
        // refused time comes back as an empty result, not as an exception.
        auto after = a->setModificationTime(P("t.txt"), Date(std::chrono::seconds(1580616306)));
        EXPECT_EQ(after.has_value(), set) << body.substr(0, 300);
        if (after) {
            EXPECT_EQ(after->modifiedAt, Date(std::chrono::seconds(1580616306)));
        }
    }
}

TEST_F(WebDAVScriptedTest, StatReportsTheRequestedPath) {
    reply = [](const test::RecordedRequest& r) {
        if (r.method == "OPTIONS") return test::httpReply(200);
        return test::multistatusReply(
            "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/somewhere/else/</D:href><D:propstat><D:prop>"
            "<D:displayname>Shown</D:displayname><D:resourcetype><D:collection/></D:resourcetype>"
            "<D:getetag>W/\"t\"</D:getetag><D:getlastmodified>Mon, 01 Jan 2024 10:00:00 GMT</D:getlastmodified>"
            "</D:prop></D:propstat></D:response></D:multistatus>");
    };
    auto a = adapter();
    // The reply names another href and a display name, "Shown"; neither may reach the result,
    // which takes path and name from the request.
    for (const auto& path : {QMPath(), P("a/b")}) {
        auto m = a->stat(path);
        EXPECT_EQ(m.path, path);
        EXPECT_EQ(m.name, path.name());
        EXPECT_TRUE(m.isDirectory);
        EXPECT_EQ(m.version.etag, "\"t\"");  // the strong form, as GET and PUT replies give it
        EXPECT_EQ(m.version.modifiedAt, m.modifiedAt);
        EXPECT_TRUE(m.modifiedAt);
    }
}

TEST_F(WebDAVScriptedTest, AServerThatCannotBeReachedIsNotConnected) {
    // The inner block ends the server's life before connect() is called, which leaves a port
    // number that was just in use and has no listener now.
    int port;
    {
        test::ScriptedHttpServer gone([](const test::RecordedRequest&) { return std::string(); });
        port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
    }
    WebDAVAdapter a({"http://127.0.0.1:" + std::to_string(port) + "/dav", "u", "p"});
    EXPECT_EQ(adapterError([&] { a.connect(); }), QMAdapterError::notConnected());
    EXPECT_FALSE(a.isConnected());
}

TEST(WebDAVAdapterTest, AcceptsOnlyHttpAndHttpsBaseURLs) {
    for (const char* url : {"file:///etc/passwd", "ftp://h/dav", "dav", "", "http://", "http://:80/dav", "gopher://h/",
                            "http://h/a b"}) {
        // The constructor itself throws, so a bad URL is found before any connection is tried.
        // Just the kind is compared, as the text may differ from one URL to the next.
        EXPECT_EQ(adapterError([&] { WebDAVAdapter({url, "u", "p"}); }).kind(),
                  QMAdapterError::Case::invalidConfiguration)
            << url;
    }
    // An upper-case scheme, an IPv6 host in brackets and a missing path are all valid.
    for (const char* url : {"http://h", "https://h:8443/dav/", "HTTP://h/dav", "http://[::1]:80/dav"}) {
        EXPECT_NO_THROW(WebDAVAdapter({url, "u", "p"})) << url;
    }
}

TEST(WebDAVAdapterTest, BuildsRequestURLsSegmentBySegment) {
    // Each base with the root URL it must give: user info, query and fragment are dropped, and a
    // trailing slash is kept as written.
    const std::pair<std::string, std::string> bases[] = {{"http://h/dav", "http://h/dav"},
                                                         {"http://h/dav/", "http://h/dav/"},
                                                         {"http://user:secret@h:81/dav?q=1#f", "http://h:81/dav"}};
    for (const auto& [base, root] : bases) {
        WebDAVAdapter a({base, "u", "p"});
        EXPECT_EQ(a.url(QMPath()), root);
        // Children are joined with exactly one slash, whether or not the base ended in one.
        std::string noSlash = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
        EXPECT_EQ(a.url(P("a")), noSlash + "/a");
        // Each segment is encoded by itself, as UTF-8 bytes: a slash inside a name becomes %2F and
        // does not start a new segment.
        EXPECT_EQ(a.url(QMPath({"a b", "100%", "q?", "h#", "é", "x/y"})),
                  noSlash + "/a%20b/100%25/q%3F/h%23/%C3%A9/x%2Fy");
    }
    WebDAVAdapter a({"http://h/dav", "u", "p"});
    // Encoding cannot make these harmless, since URL handling may still resolve them to another
    // folder; they are refused instead.
    for (const char* bad : {".", ".."}) {
        EXPECT_EQ(adapterError([&] { a.url(QMPath({"a", bad})); }).kind(), QMAdapterError::Case::localIOError);
    }
}

TEST(WebDAVAdapterTest, CapabilitiesAndVersioningFollowTheHost) {
    // The match respects case, as the third row shows, and may lie anywhere in the host name, as
    // in the first two.
    const std::pair<const char*, bool> cases[] = {{"https://cloud.nextcloud.example/dav", true},
                                                  {"https://my-owncloud/remote.php/webdav", true},
                                                  {"https://NextCloud.example/dav", false},
                                                  {"http://127.0.0.1:8080/dav", false}};
    for (const auto& [url, versioning] : cases) {
        WebDAVAdapter a({url, "u", "p"});
        EXPECT_EQ(a.supportsVersioning(), versioning) << url;
        EXPECT_EQ(a.capabilities(), (QMCapabilities{false, true, false, true, versioning, 4096, true, false}));
        // The rest holds for each row, also where supportsVersioning() is true: the list of
        // versions is empty and downloading one is not implemented.
        EXPECT_TRUE(a.listVersions(P("f")).empty());
        EXPECT_EQ(adapterError([&] { a.downloadVersion(P("f"), "v1"); }),
                  QMAdapterError::notImplemented("versioning not supported by this adapter"));
        // The watch ends at once without delivering a change.
        EXPECT_FALSE(a.watch().next());
    }
}

}  // namespace
