/*
 * Checks how WebDAV multistatus XML turns into WebDAVResource values, and how those turn into
 * paths and item metadata. Small helpers wrap property fragments in a complete one-response
 * document, or load a fixture, and hand the text to a new parser. The tests then compare fields,
 * with broken input expected to end in WebDAVParseError. The last tests skip parts of that route:
 * two build resources by hand to check href mapping, and one drives feed() and finish() directly.
 */
#include "QuillmereProtocols/WebDAV/WebDAVMultistatusParser.hpp"
#include "support/TestPaths.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace qm;
using namespace std::chrono;

namespace {

std::string fixture(const std::string& name) {
    return test::readFile(std::string(test::sourceDir()) + "/tests/webdav/fixtures/" + name);
}

// A new parser for each call keeps state from one document out of the next. A WebDAVParseError
// passes straight through to the caller.
std::vector<WebDAVResource> parse(const std::string& xml) { return WebDAVXMLParser().parse(xml); }

// One response whose prop holds `props`.
std::string oneResponse(const std::string& props, const std::string& href = "/dav/f") {
    // Both arguments go in unescaped, so callers can pass markup, references or deliberately
    // broken content. The propstat carries no status element, so these tests also rely on
    // properties being accepted without one.
    return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop>" + props + "</D:prop></D:propstat></D:response></D:multistatus>";
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// EXPECT is used because the ASSERT macros need a function returning void. The empty resource on
// failure lets the test continue without calling front() on an empty vector.
WebDAVResource parseOne(const std::string& props, const std::string& href = "/dav/f") {
    auto r = parse(oneResponse(props, href));
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? WebDAVResource{} : r.front();
}

// The sum has millisecond precision and is cast to the duration Date uses. Impossible days are not
// rejected here: 30 February 2024 would roll over to 1 March, so callers must pass real dates.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return time_point_cast<Date::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                           seconds{s} + milliseconds{ms});
}

}  // namespace

TEST(WebDAVParserTest, ReadsAnApacheListingInDocumentOrder) {
    auto r = parse(fixture("apache-listing.xml"));
    // ASSERT stops the test here on a wrong count, since the indexing below would otherwise run
    // past the end.
    ASSERT_EQ(r.size(), 3u);

    EXPECT_EQ(r[0].href, "/dav/docs/");
    EXPECT_TRUE(r[0].isCollection);
    EXPECT_EQ(r[0].contentLength, 0);
    EXPECT_EQ(r[0].etag, "\"1000-60de3b1a7c4a0\"");
    EXPECT_EQ(r[0].lastModified, utc(2024, 1, 1, 10, 0, 0));
    EXPECT_EQ(r[0].creationDate, utc(2024, 1, 1, 10, 0, 0));

    EXPECT_EQ(r[1].href, "/dav/docs/My%20Notes.txt");  // not decoded
    EXPECT_FALSE(r[1].isCollection);
    EXPECT_EQ(r[1].contentLength, 1234);                 // white space and line ends trimmed
    EXPECT_EQ(r[1].etag, "W/\"4d2-60de3b1a7c4a0\"");     // weak prefix and quotes kept
    EXPECT_EQ(r[1].lastModified, utc(2024, 1, 2, 11, 30, 15));
    // The creation date keeps its fraction of a second, here 250 ms.
    EXPECT_EQ(r[1].creationDate, utc(2024, 1, 2, 11, 30, 15, 250));
    EXPECT_EQ(r[1].displayName, std::nullopt);           // the empty element under the 404 propstat

    EXPECT_EQ(r[2].href, "/dav/docs/sub/");
    EXPECT_TRUE(r[2].isCollection);
    EXPECT_EQ(r[2].creationDate, std::nullopt);
}

TEST(WebDAVParserTest, ElementNamesCountByLocalNameInAnyPrefixAndCase) {
    auto r = parse(fixture("mixed-prefixes.xml"));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].href, "/dav/lower.txt");
    EXPECT_EQ(r[0].contentLength, 10);
    EXPECT_EQ(r[0].displayName, "Lower");
    EXPECT_FALSE(r[0].isCollection);
    EXPECT_EQ(r[1].href, "/dav/bare/");
    EXPECT_TRUE(r[1].isCollection);  // a collection element in any namespace
    EXPECT_EQ(r[1].contentLength, 20);
    EXPECT_EQ(r[2].etag, "\"lp1\"");
}

// Values read for the dropped response must be cleared, or they would show up in the next one.
// That is why the surviving entry is checked for defaults in each field.
TEST(WebDAVParserTest, AResponseWithoutHrefIsDroppedAndLeavesNothingBehind) {
    auto r = parse(fixture("missing-href.xml"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].href, "/dav/next.txt");
    EXPECT_FALSE(r[0].isCollection);
    EXPECT_EQ(r[0].contentLength, 0);
    EXPECT_EQ(r[0].etag, std::nullopt);
    EXPECT_EQ(r[0].displayName, std::nullopt);
}

TEST(WebDAVParserTest, NoResponsesGiveAnEmptyList) {
    EXPECT_TRUE(parse("<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"/>").empty());
}

TEST(WebDAVParserTest, ContentLengthIsADecimal64BitNumberOrZero) {
    // After trimming, the whole text must be one optional sign and decimal digits, so "12.5" and
    // "1 2" give 0 and not 12 or 1. A number too large for 64 bits also gives 0; it is not clamped
    // to INT64_MAX.
    const std::pair<std::string, std::int64_t> cases[] = {
        {" 1234 \n", 1234}, {"+7", 7}, {"-3", -3}, {"9223372036854775807", INT64_MAX},
        {"abc", 0}, {"12.5", 0}, {"", 0}, {"+-3", 0}, {"0x10", 0}, {"99999999999999999999", 0}, {"1 2", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseOne("<D:getcontentlength>" + text + "</D:getcontentlength>").contentLength, expected) << text;
    }
}

TEST(WebDAVParserTest, ReadsTheThreeDateForms) {
    // Offsets are subtracted to reach UTC: 10:00 at +0100 is 09:00, and 12:00 at +02:00 is 10:00.
    // Impossible days such as 30 February are absent, not rolled over, and years out of range are
    // absent, not wrapped, while the end of 2261 still has to parse.
    const std::pair<std::string, std::optional<Date>> cases[] = {
        {"Mon, 01 Jan 2024 10:00:00 GMT", utc(2024, 1, 1, 10, 0, 0)},
        {"Sun, 29 Feb 2004 23:59:59 UTC", utc(2004, 2, 29, 23, 59, 59)},
        {"Mon, 01 Jan 2024 10:00:00 +0100", utc(2024, 1, 1, 9, 0, 0)},
        {"2024-01-01T10:00:00.250Z", utc(2024, 1, 1, 10, 0, 0, 250)},
        {"2024-01-01T10:00:00Z", utc(2024, 1, 1, 10, 0, 0)},
        {"2024-01-01T12:00:00+02:00", utc(2024, 1, 1, 10, 0, 0)},
        {"2024-01-01", std::nullopt},
        {"Mon, 30 Feb 2024 10:00:00 GMT", std::nullopt},
        {"Mon, 01 Foo 2024 10:00:00 GMT", std::nullopt},
        {"yesterday", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},  // beyond what a Date holds
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"Sat, 31 Dec 2261 23:59:59 GMT", utc(2261, 12, 31, 23, 59, 59)},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The same text goes into both elements, so each one must accept every form, whichever
        // form servers normally send there.
        auto r = parseOne("<D:getlastmodified>" + text + "</D:getlastmodified><D:creationdate>" + text +
                          "</D:creationdate>");
        EXPECT_EQ(r.lastModified, expected) << text;
        EXPECT_EQ(r.creationDate, expected) << text;
    }
}

TEST(WebDAVParserTest, EmptyEtagAndDisplayNameAreAbsent) {
    auto r = parseOne("<D:getetag></D:getetag><D:displayname>  </D:displayname>");
    EXPECT_EQ(r.etag, std::nullopt);
    EXPECT_EQ(r.displayName, std::nullopt);
}

TEST(WebDAVParserTest, TheLaterOfTwoEqualElementsWins) {
    // An empty later element also wins: the length 5 goes back to 0 and the date that was read
    // becomes absent.
    auto r = parseOne(
        "<D:getetag>\"a\"</D:getetag><D:getetag>\"b\"</D:getetag>"
        "<D:getcontentlength>5</D:getcontentlength><D:getcontentlength/>"
        "<D:getlastmodified>Mon, 01 Jan 2024 10:00:00 GMT</D:getlastmodified><D:getlastmodified/>"
        "<D:displayname>one</D:displayname><D:displayname>two</D:displayname>");
    EXPECT_EQ(r.etag, "\"b\"");
    EXPECT_EQ(r.contentLength, 0);
    EXPECT_EQ(r.lastModified, std::nullopt);
    EXPECT_EQ(r.displayName, "two");
}

TEST(WebDAVParserTest, CharacterReferencesResolveAndCDataAndCommentsAddNothing) {
    auto r = parseOne("<D:displayname>a&amp;b&#x20;c<!-- note --><![CDATA[ignored]]></D:displayname>",
                      "/dav/a%20b&amp;c");
    EXPECT_EQ(r.displayName, "a&b c");
    EXPECT_EQ(r.href, "/dav/a%20b&c");
}

TEST(WebDAVParserTest, HostileOrBrokenDocumentsThrowAndReturnNothing) {
    // The last two rows pass an explicit length because they contain zero bytes, at which a plain
    // C string would end. The final one is a UTF-16 byte order mark followed by "<" and "D" at two
    // bytes each, then nothing.
    const std::pair<const char*, std::string> cases[] = {
        {"not XML", "this is not xml"},
        {"empty", ""},
        {"cut off in a response", fixture("truncated.xml")},
        {"entity bomb", fixture("entity-bomb.xml")},
        {"external entity", fixture("external-entity.xml")},
        {"external DTD", "<?xml version=\"1.0\"?><!DOCTYPE m SYSTEM \"http://127.0.0.1:1/x.dtd\"><m/>"},
        {"undeclared entity", oneResponse("<D:displayname>&nope;</D:displayname>")},
        {"mismatched tags", "<D:multistatus xmlns:D=\"DAV:\"><D:response></D:multistatus>"},
        {"nesting too deep", repeated("<a>", 100000)},
        {"bad encoding in the first bytes", std::string("\0\0<\0\x80", 5)},
        {"UTF-16 text cut in half", std::string("\xff\xfe<\0D\0", 6)},
    };
    for (const auto& [what, xml] : cases) {
        // Written out instead of EXPECT_THROW so that a failure can name the row and the number of
        // resources returned, and so the message can be checked.
        try {
            auto r = parse(xml);
            ADD_FAILURE() << what << ": parsed " << r.size() << " resources";
        } catch (const WebDAVParseError& e) {
            EXPECT_FALSE(std::string(e.what()).empty()) << what;
        }
    }
    // The table already requires this fixture to throw. This second pass checks the reason: the
    // message must name the document type.
    try {
        parse(fixture("entity-bomb.xml"));
    } catch (const WebDAVParseError& e) {
        EXPECT_NE(std::string(e.what()).find("document type"), std::string::npos) << e.what();
    }
}

TEST(WebDAVParserTest, HrefBecomesAPathBelowTheBaseURL) {
    struct Case {
        std::string base, href;
        std::optional<std::string> displayName;
        std::string path, name;
    };
    const Case cases[] = {
        {"http://h/dav/", "/dav/", std::nullopt, "/", "dav"},
        {"http://h/dav/", "/dav/", "Shared", "/", "Shared"},
        {"http://h/dav", "/dav/a%20b/c.txt", std::nullopt, "/a b/c.txt", "c.txt"},
        {"http://h/dav/", "/dav/My%20Docs/", std::nullopt, "/My Docs", "My Docs"},
        {"http://h/dav/", "http://other:81/dav/x", std::nullopt, "/x", "x"},
        {"http://h/dav/", "/dav", std::nullopt, "/dav", "dav"},
        {"http://h/dav/", "/other/y/", std::nullopt, "/other/y", "y"},
        {"http://h/My%20Files/", "/My%20Files/z", std::nullopt, "/z", "z"},
        {"http://h:8080", "/a/b", std::nullopt, "/a/b", "b"},
        {"http://h/dav/", "/dav/bad%zz", std::nullopt, "/bad%zz", "bad%zz"},
    };
    for (const auto& c : cases) {
        WebDAVResource r;
        r.href = c.href;
        r.displayName = c.displayName;
        r.isCollection = true;
        r.contentLength = 7;
        r.etag = "\"e\"";
        r.lastModified = utc(2024, 1, 1, 0, 0, 0);
        auto m = r.toItemMetadata(c.base);
        EXPECT_EQ(m.path.description(), c.path) << c.base << " " << c.href;
        EXPECT_EQ(m.name, c.name) << c.base << " " << c.href;
        EXPECT_TRUE(m.isDirectory);
        EXPECT_EQ(m.size, 7);
        // The extra parentheses keep the commas inside the braces from being read as macro
        // argument separators.
        EXPECT_EQ(m.version, (QMVersion{"\"e\"", utc(2024, 1, 1, 0, 0, 0)}));
        EXPECT_EQ(m.modifiedAt, m.version.modifiedAt);
        EXPECT_FALSE(m.symlinkTarget);
    }
}

TEST(WebDAVParserTest, ComponentsUnderTellHrefsOutsideTheBase) {
    // User, host and port are dropped, escapes are decoded and a trailing slash is guaranteed.
    const std::string base = webDAVBasePath("http://u:p@h:1/dav/");
    ASSERT_EQ(base, "/dav/");
    EXPECT_EQ(webDAVBasePath("http://h"), "/");
    EXPECT_EQ(webDAVBasePath("http://h/a%20b"), "/a b/");
    using V = std::vector<std::string>;
    // An empty list means the base itself, while nullopt means outside it. Matching goes by whole
    // components, so "/davx/y" is outside. "%2F" is decoded before splitting, which turns "b%2Fc"
    // into two components, and ".." is returned as it stands, not resolved.
    const std::pair<std::string, std::optional<V>> cases[] = {
        {"/dav/", V{}},
        {"/dav", V{}},
        {"http://h:1/dav", V{}},
        {"/dav/a/b%2Fc", V{"a", "b", "c"}},
        {"https://elsewhere/dav/x/", V{"x"}},
        {"/dav/../etc/passwd", V{"..", "etc", "passwd"}},
        {"/other/x", std::nullopt},
        {"/davx/y", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [href, expected] : cases) {
        WebDAVResource r;
        r.href = href;
        EXPECT_EQ(r.componentsUnder(base), expected) << href;
    }
}

TEST(WebDAVParserTest, ReadingInPiecesGivesTheSameResult) {
    const std::string xml = fixture("apache-listing.xml");
    // One-byte pieces split every tag, reference and value, so nothing may depend on a token
    // arriving whole.
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        WebDAVXMLParser parser;
        // substr() shortens the last piece when fewer than pieceSize bytes remain.
        for (std::size_t at = 0; at < xml.size(); at += pieceSize) {
            ASSERT_TRUE(parser.feed(std::string_view(xml).substr(at, pieceSize)));
        }
        auto r = parser.finish();
        ASSERT_EQ(r.size(), 3u) << pieceSize;
        EXPECT_EQ(r[1].href, "/dav/docs/My%20Notes.txt");
        EXPECT_EQ(r[1].contentLength, 1234);
    }
    WebDAVXMLParser bad;
    EXPECT_TRUE(bad.feed("<?xml version=\"1.0\"?>"));
    // Once a piece is refused the parser stays failed: later pieces are refused too, and the error
    // surfaces as an exception in finish().
    EXPECT_FALSE(bad.feed("<!DOCTYPE x [<!ENTITY a \"b\">]><x/>"));
    EXPECT_FALSE(bad.feed("<more/>"));
    EXPECT_THROW(bad.finish(), WebDAVParseError);
}
