#include "QuillmereCore/HostValidation.hpp"
#include "QuillmereCore/Importers.hpp"
#include "support/TestPaths.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>

using namespace qm;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(test::sourceDir()) / "tests/profiles/fixtures";

// What a candidate looks like, in one comparable line.
std::string describe(const QMImportCandidate& c) {
    std::string s = c.displayName + "|" + c.protocolType + "|" + c.host + "|";
    s += c.port ? std::to_string(*c.port) : "-";
    s += "|" + c.sharePath + "|";
    s += c.username ? "u:" + *c.username : "-";
    return s;
}

std::vector<std::string> describeAll(const std::vector<QMImportCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(describe(c));
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bool anyReasonMentions(const std::vector<QMImportSkip>& skipped, const std::string& fileName,
                       const std::string& words) {
    return std::any_of(skipped.begin(), skipped.end(), [&](const QMImportSkip& s) {
        return s.file.filename() == fileName && s.reason.find(words) != std::string::npos;
    });
}

// A private home folder with the fixture home of one importer copied in (or nothing copied).
struct ImportHome {
    test::ScopedHome home;
    explicit ImportHome(const char* fixture = nullptr) {
        if (fixture) fs::copy(kFixtures / fixture / "home", home.root(), fs::copy_options::recursive);
    }
    fs::path operator/(const fs::path& p) const { return home.root() / p; }
};

}  // namespace

TEST(HostValidationTest, RefusesWhatWouldChangeAURL) {
    const std::pair<std::string, bool> hosts[] = {
        {"nas.local", true}, {"192.168.1.20", true}, {"[fe80::1]", true}, {"fe80::1", true},
        {"bücher.example", true}, {"under_score.example", true}, {"", false}, {"a b", false},
        {"evil.com/x", false}, {"user@host", false}, {"host?x", false}, {"host#x", false}, {"host\\x", false},
        {"host\tx", false}, {"host\r\nX-Injected: 1", false}, {std::string("ho\0st", 5), false},
        {"host\xC2\xA0x", false},                      // no-break space
        {"evil.com\xEF\xBC\x8Fpath", false},           // full-width solidus
        {"a\xEF\xBC\xA0" "b", false},                   // full-width commercial at
        {"bad\xFFutf8", false}, {"\xC0\xAF", false}};  // malformed and overlong UTF-8
    for (const auto& [host, ok] : hosts) EXPECT_EQ(isSafeHost(host), ok) << host;

    const std::pair<std::string, bool> paths[] = {
        {"", true}, {"/", true}, {"/My Documents/2024", true}, {"/ünïcode/路径", true}, {"share", true},
        {"/a?b", false}, {"/a#b", false}, {"@evil.example/x", false}, {"\\\\server\\share", false},
        {"/a\nb", false}, {"/a\xEF\xBC\x9F" "b", false}};
    for (const auto& [path, ok] : paths) EXPECT_EQ(isSafeRemotePath(path), ok) << path;
}

TEST(MountainDuckImporterTest, ReadsEveryDuckBookmark) {
    ImportHome home("mountainduck");
    std::vector<QMImportSkip> skipped;
    auto found = MountainDuckImporter::importCandidates(&skipped);
    ASSERT_TRUE(found);
    // The listing order is the file system's; compare as sets.
    EXPECT_EQ(sorted(describeAll(*found)),
              sorted({"Office NAS|smb|nas.local|445|/share|u:alice",
                      "Files|webdav|dav.example.com|443|/remote.php/webdav|-",  // binary property list
                      "s3.amazonaws.com|s3|s3.amazonaws.com|-|/media-bucket|u:",
                      "ftp.example.com|smb|ftp.example.com|-|/|-",  // unknown protocol; port and name of the wrong kind
                      "plain.example|smb|plain.example|-|/|-"}));
    EXPECT_TRUE(anyReasonMentions(skipped, "no-host.duck", "no host"));
    EXPECT_TRUE(anyReasonMentions(skipped, "redirect.duck", "host"));
    EXPECT_TRUE(anyReasonMentions(skipped, "query-path.duck", "path"));
    EXPECT_TRUE(anyReasonMentions(skipped, "list.duck", "not a dictionary"));
    EXPECT_TRUE(anyReasonMentions(skipped, "damaged.duck", "not a property list"));
    for (const auto& s : skipped) EXPECT_NE(s.file.filename(), "SHOUTING.DUCK");
}

TEST(MountainDuckImporterTest, AbsentFolderEmptyFolderAndUnreadableFiles) {
    ImportHome home;
    EXPECT_FALSE(MountainDuckImporter::importCandidates());
    EXPECT_EQ(MountainDuckImporter::bookmarkFolder(),
              home / "Library/Group Containers/G69SCX94XU.duck/Library/Application Support/duck/Bookmarks");

    fs::create_directories(MountainDuckImporter::bookmarkFolder());
    auto empty = MountainDuckImporter::importCandidates();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A folder and a pipe named like bookmarks are passed over without blocking.
    fs::create_directory(MountainDuckImporter::bookmarkFolder() / "folder.duck");
    ASSERT_EQ(mkfifo((MountainDuckImporter::bookmarkFolder() / "pipe.duck").c_str(), 0600), 0);
    std::vector<QMImportSkip> skipped;
    auto found = MountainDuckImporter::importCandidates(&skipped);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    EXPECT_TRUE(anyReasonMentions(skipped, "pipe.duck", "not a regular file"));
    EXPECT_TRUE(anyReasonMentions(skipped, "folder.duck", "not a regular file"));
}

TEST(MountainDuckImporterTest, ProtocolTable) {
    const std::pair<const char*, const char*> table[] = {
        {"sftp", "sftp"}, {"SSH", "sftp"}, {"s3", "s3"}, {"S3 (amazon S3)", "s3"}, {"dav", "webdav"},
        {"davs", "webdav"}, {"WebDAV", "webdav"}, {"webdavs", "webdav"}, {"smb", "smb"}, {"ftp", "smb"},
        {"", "smb"}, {"s3 (amazon s3) ", "smb"}};
    for (auto [source, expected] : table) {
        std::string plist = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                        "<key>Hostname</key><string>h.example</string><key>Protocol</key><string>") +
                            source + "</string></dict></plist>";
        auto c = MountainDuckImporter::parseBookmark(plist, "x.duck");
        ASSERT_TRUE(c) << source;
        EXPECT_EQ(c->protocolType, expected) << source;
    }
}

namespace {

// A binary property list of the given objects (each its marker byte and 2-byte references), the
// first being the root.
std::string binaryPlist(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const std::size_t table = out.size();
    auto be = [&](std::uint64_t v, int n) {
        for (int k = n - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    for (auto off : offsets) be(off, 4);
    out += std::string(6, '\0');
    out += static_cast<char>(4);  // offset size
    out += static_cast<char>(2);  // reference size
    be(objects.size(), 8);
    be(0, 8);
    be(table, 8);
    return out;
}

std::string ref(int n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }
std::string ascii(const std::string& s) { return static_cast<char>(0x50 | s.size()) + s; }

// A bookmark dictionary {Hostname: h.example, x: <object 3>} followed by `tail` (objects 3...).
std::string bookmarkWith(const std::vector<std::string>& tail) {
    std::vector<std::string> objects{"\xD2" + ref(1) + ref(2) + ref(3) + ref(4), ascii("Hostname"), ascii("x"),
                                     ascii("h.example")};
    objects.insert(objects.end(), tail.begin(), tail.end());
    return binaryPlist(objects);
}

}  // namespace

TEST(MountainDuckImporterTest, RefusesPropertyListsThatWouldExhaustTheParser) {
    auto nestedXML = [](int depth) {
        std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Hostname</key><string>h.example"
                        "</string><key>x</key>";
        for (int i = 0; i < depth; ++i) s += "<array>";
        for (int i = 0; i < depth; ++i) s += "</array>";
        return s + "</dict></plist>";
    };
    EXPECT_TRUE(MountainDuckImporter::parseBookmark(nestedXML(60), "ok.duck"));
    std::vector<QMImportSkip> skipped;
    EXPECT_FALSE(MountainDuckImporter::parseBookmark(nestedXML(100000), "deep.duck", &skipped));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].reason.find("nested too deeply"), std::string::npos);

    // Binary: objects 4... are arrays each holding the next; the last is empty.
    auto chain = [](int depth, int refsPerLevel) {
        std::vector<std::string> tail;
        for (int i = 0; i < depth; ++i) {
            std::string o(1, static_cast<char>(0xA0 | refsPerLevel));
            for (int k = 0; k < refsPerLevel; ++k) o += ref(5 + i);
            tail.push_back(o);
        }
        tail.push_back("\xA0");
        return bookmarkWith(tail);
    };
    auto ok = MountainDuckImporter::parseBookmark(chain(60, 1), "ok.duck");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->host, "h.example");

    const std::pair<std::string, const char*> refused[] = {
        {chain(20000, 1), "nested too deeply"},
        {chain(60, 2), "too many values"},  // 2^60 values once shared references are unfolded
        {bookmarkWith({"\xA1" + ref(4)}), "contains itself"},
        {bookmarkWith({"\xA1" + ref(99)}), "damaged object"},
        {bookmarkWith({"\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}), "damaged object"},
        {binaryPlist({"\xA0"}).substr(0, 20), "too short"},
    };
    for (const auto& [bytes, words] : refused) {
        std::vector<QMImportSkip> why;
        EXPECT_FALSE(MountainDuckImporter::parseBookmark(bytes, "x.duck", &why)) << words;
        ASSERT_EQ(why.size(), 1u) << words;
        EXPECT_NE(why[0].reason.find(words), std::string::npos) << why[0].reason;
    }
}

TEST(TransmitImporterTest, ReadsFavoriteElementsAtAnyDepth) {
    ImportHome home("transmit");
    std::vector<QMImportSkip> skipped;
    auto found = TransmitImporter::importCandidates(&skipped);
    ASSERT_TRUE(found);
    EXPECT_EQ(describeAll(*found), (std::vector<std::string>{
                                       "only.example|sftp|only.example|-|/|-",
                                       "Web|webdav|dav.example|8443|/remote.php/dav|u:bob",
                                       "Old FTP|sftp|ftp.example|-|/|-",  // unknown protocol; "21x" is no port
                                       "Bucket|s3|s3.example|-|/|u:",     // empty port attribute
                                       "Share|smb|192.168.1.20|445|/Public|-",
                                   }));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].reason.find("favorite 5: the host"), std::string::npos) << skipped[0].reason;
}

TEST(TransmitImporterTest, PortAttribute) {
    const std::pair<const char*, std::optional<std::int64_t>> table[] = {
        {"2222", 2222}, {"+2222", 2222}, {"-1", -1}, {"22x", std::nullopt}, {"", std::nullopt}, {" 22", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"+", std::nullopt}, {"0x16", std::nullopt}};
    for (auto [text, expected] : table) {
        std::string xml = std::string("<Favorites><Favorite server=\"h\" port=\"") + text + "\"/></Favorites>";
        auto found = TransmitImporter::parseFavorites(xml, "Favorites.xml");
        ASSERT_EQ(found.size(), 1u) << text;
        EXPECT_EQ(found[0].port, expected) << text;
    }
}

TEST(TransmitImporterTest, BrokenAndHostileDocuments) {
    const fs::path f = "Favorites.xml";
    // Breaks off inside the third start tag: the two before it still count.
    auto truncated = TransmitImporter::parseFavorites(
        "<Favorites><Favorite server=\"a\"/><Favorite server=\"b\"><Favorite serv", f);
    EXPECT_EQ(describeAll(truncated),
              (std::vector<std::string>{"a|sftp|a|-|/|-", "b|sftp|b|-|/|-"}));

    // Declared entities are never expanded: the document stops at the first reference.
    const char* laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE F [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
        "<F><Favorite server=\"before.example\"/><Favorite server=\"&d;\" name=\"&d;\"/></F>";
    std::vector<QMImportSkip> skipped;
    auto expanded = TransmitImporter::parseFavorites(laughs, f, &skipped);
    EXPECT_EQ(describeAll(expanded), (std::vector<std::string>{"before.example|sftp|before.example|-|/|-"}));
    EXPECT_FALSE(skipped.empty());

    // External entities are neither loaded nor expanded.
    test::TempDir dir;
    test::writeFile(dir.path() / "secret.txt", "secret.example");
    std::string external = "<?xml version=\"1.0\"?><!DOCTYPE F [<!ENTITY x SYSTEM \"file://" +
                           (dir.path() / "secret.txt").string() + "\">]><F><Favorite server=\"&x;\"/></F>";
    EXPECT_TRUE(TransmitImporter::parseFavorites(external, f).empty());

    // Character references are decoded before the host is checked.
    auto encoded =
        TransmitImporter::parseFavorites("<F><Favorite server=\"a&#47;b\"/><Favorite server=\"a&#x40;b\"/></F>", f);
    EXPECT_TRUE(encoded.empty());

    // Undecodable text in a declared encoding ends the document quietly: nothing reaches standard error.
    testing::internal::CaptureStderr();
    for (const char* encoding : {"UTF-16", "SHIFT_JIS", "EBCDIC-US"}) {
        std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                          "\"?><F><Favorite server=\"\xFF\xFE\x80\"/></F>";
        EXPECT_TRUE(TransmitImporter::parseFavorites(doc, f).empty());
        EXPECT_FALSE(MountainDuckImporter::parseBookmark(doc, "x.duck"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (std::string_view junk : {std::string_view(""), std::string_view("\0\0\0\0", 4), std::string_view("not xml"),
                                  std::string_view("<Favorite server=\"x\"")}) {
        EXPECT_TRUE(TransmitImporter::parseFavorites(junk, f).empty());
    }
}

TEST(TransmitImporterTest, AbsentAndUnreadable) {
    ImportHome home;
    EXPECT_FALSE(TransmitImporter::importCandidates());
    fs::create_directories(TransmitImporter::favoritesFile());  // a folder where the file belongs
    std::vector<QMImportSkip> skipped;
    auto found = TransmitImporter::importCandidates(&skipped);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    ASSERT_EQ(skipped.size(), 1u);
}

TEST(ExpanDriveImporterTest, ReadsDrivesJsonOnly) {
    ImportHome home("expandrive");
    std::vector<QMImportSkip> skipped;
    auto found = ExpanDriveImporter::importCandidates(&skipped);
    ASSERT_TRUE(found);
    EXPECT_EQ(describeAll(*found), (std::vector<std::string>{
                                       "Build box|sftp|build.example|2222|/srv|u:ci",
                                       "plain.example|sftp|plain.example|-|/|-",
                                       "Photos|s3|s3.eu-west-1.amazonaws.com|-|/|-",  // text port, numeric path
                                       "Dropbox|sftp|api.dropbox.com|443|/|-",
                                   }));
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_NE(skipped[0].reason.find("drive 4: no host"), std::string::npos);
    EXPECT_NE(skipped[1].reason.find("drive 5: the host"), std::string::npos);

    // drives.json wins even when it yields nothing.
    test::writeFile(home / "Library/Application Support/ExpanDrive/drives.json", "[]");
    auto none = ExpanDriveImporter::importCandidates();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    fs::remove(home / "Library/Application Support/ExpanDrive/drives.json");
    auto fallback = ExpanDriveImporter::importCandidates();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(describeAll(*fallback), (std::vector<std::string>{"never-read.example|sftp|never-read.example|-|/|-"}));

    fs::remove(home / "Library/Application Support/ExpanDrive/connections.json");
    EXPECT_FALSE(ExpanDriveImporter::importCandidates());
}

TEST(ExpanDriveImporterTest, WrongShapesGiveAnEmptyList) {
    for (std::string_view doc : {"{\"host\":\"a\"}", "[{\"host\":\"a\"}, 5]", "[{\"host\":\"a\"},", "\"text\"", "",
                                 "[[{\"host\":\"a\"}]]", "[{\"host\":\"\xFF\"}]"}) {
        std::vector<QMImportSkip> skipped;
        EXPECT_TRUE(ExpanDriveImporter::parseDrives(doc, "drives.json", &skipped).empty()) << doc;
        EXPECT_EQ(skipped.size(), 1u) << doc;
    }
    std::vector<QMImportSkip> skipped;
    const std::string deep = "[{\"host\":\"a\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]";
    EXPECT_TRUE(ExpanDriveImporter::parseDrives(deep, "drives.json", &skipped).empty());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].reason.find("nested too deeply"), std::string::npos);
    const std::string fine = "[{\"host\":\"a\",\"x\":" + std::string(30, '[') + std::string(30, ']') + "}]";
    EXPECT_EQ(ExpanDriveImporter::parseDrives(fine, "drives.json").size(), 1u);

    auto ports = ExpanDriveImporter::parseDrives(
        "[{\"host\":\"a\",\"port\":true},{\"host\":\"b\",\"port\":22.5},{\"host\":\"c\",\"port\":18446744073709551615},"
        "{\"host\":\"d\",\"port\":-2}]",
        "drives.json");
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].port, std::nullopt);
    EXPECT_EQ(ports[1].port, std::nullopt);
    EXPECT_EQ(ports[2].port, std::nullopt);
    EXPECT_EQ(ports[3].port, -2);
}

TEST(CloudMounterImporterTest, ReadsTheFirstExistingPreferences) {
    ImportHome home("cloudmounter");
    std::vector<QMImportSkip> skipped;
    auto found = CloudMounterImporter::importCandidates(&skipped);
    ASSERT_TRUE(found);
    EXPECT_EQ(describeAll(*found), (std::vector<std::string>{
                                       "Team DAV|webdav|dav.team.example|8443|/dav|u:carol",
                                       "default.example|webdav|default.example|-|/|-",
                                       "Bucket|s3|s3.example|-|/|-",
                                       "Share|smb|fileserver|-|/Public|-",
                                   }));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].reason.find("connection 4: the path"), std::string::npos);

    // The set-up edition's file comes first in the list.
    const auto files = CloudMounterImporter::settingsFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], home / "Library/Preferences/com.eltima.cloudmounter-setapp.plist");
    test::writeFile(files[0],
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Other</key><true/></dict></plist>");
    auto noConnections = CloudMounterImporter::importCandidates();
    ASSERT_TRUE(noConnections);
    EXPECT_TRUE(noConnections->empty());

    for (const auto& f : files) fs::remove(f);
    EXPECT_FALSE(CloudMounterImporter::importCandidates());
}

TEST(CloudMounterImporterTest, WrongShapesGiveAnEmptyList) {
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
    };
    for (const std::string& doc :
         {plist("<dict/>"), plist("<array><dict/></array>"), plist("<dict><key>Connections</key><dict/></dict>"),
          plist("<dict><key>Connections</key><array><dict><key>host</key><string>a</string></dict><string>x</string></"
                "array></dict>"),
          std::string("garbage"), std::string()}) {
        std::vector<QMImportSkip> skipped;
        EXPECT_TRUE(CloudMounterImporter::parseSettings(doc, "x.plist", &skipped).empty()) << doc;
        EXPECT_EQ(skipped.size(), 1u) << doc;
    }
}

TEST(ImportersTest, ProtocolTableOfTheOtherThree) {
    const std::pair<const char*, const char*> table[] = {
        {"sftp", "sftp"}, {"SSH", "sftp"}, {"S3", "s3"}, {"webdav", "webdav"}, {"WebDAVs", "webdav"},
        {"smb", "smb"}, {"dav", "sftp"}, {"ftp", "sftp"}, {"", "sftp"}, {"s3 (amazon s3)", "sftp"}};
    for (auto [source, expected] : table) {
        std::string json = std::string("[{\"host\":\"h\",\"type\":\"") + source + "\"}]";
        auto e = ExpanDriveImporter::parseDrives(json, "drives.json");
        ASSERT_EQ(e.size(), 1u) << source;
        EXPECT_EQ(e[0].protocolType, expected) << source;
        std::string xml = std::string("<F><Favorite server=\"h\" protocol=\"") + source + "\"/></F>";
        auto t = TransmitImporter::parseFavorites(xml, "Favorites.xml");
        ASSERT_EQ(t.size(), 1u) << source;
        EXPECT_EQ(t[0].protocolType, expected) << source;
    }
}
