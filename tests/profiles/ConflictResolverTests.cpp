#include "BusStandIn.hpp"
#include "Platform/FileMove.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/UUID.hpp"
#include "Platform/UserNotifications.hpp"
#include "QuillmereCore/AuditLog.hpp"
#include "QuillmereCore/ConflictResolver.hpp"
#include "QuillmereCore/TextObjectJSON.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

using namespace qm;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 2024-03-05 14:07:09.750 UTC
const Date kMoment = sys_days{year{2024} / 3 / 5} + hours(14) + minutes(7) + seconds(9) + milliseconds(750);
const std::string kStamp = "20240305T140709";

std::string host() { return ConflictResolver::sanitisedHostname(); }

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct BundleIdentifier {
    explicit BundleIdentifier(std::optional<std::string> id) { platform::setMainBundleIdentifier(std::move(id)); }
    ~BundleIdentifier() { platform::setMainBundleIdentifier(std::nullopt); }
};

}  // namespace

TEST(ConflictResolverTest, SanitisedHostname) {
    const std::pair<std::optional<std::string>, std::string> table[] = {
        {"Build-Box 7", "BuildBox7"},
        {"Anna's MacBook Pro (2)", "AnnasMacBookPro2"},
        {" .-_'!? ", "unknown"},
        {"", "unknown"},
        {std::nullopt, "unknown"},
        {std::string(40, 'x'), std::string(32, 'x')},
        {"Bür\xC3\xB6-Rechner", "B\xC3\xBCr\xC3\xB6Rechner"},
        {"\xE6\x9D\xB1\xE4\xBA\xAC \xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90\xE3\x83\xBC",
         "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90\xE3\x83\xBC"},
        {"Caf\x65\xCC\x81\xC2\xB2", "Caf\x65\xCC\x81\xC2\xB2"},  // a combining mark and a superscript digit stay
        {"bad\xFFname", "badname"},
        // 31 letters and an "e" with a combining accent: the accent belongs to the 32nd character.
        {std::string(31, 'a') + "e\xCC\x81" + "zz", std::string(31, 'a') + "e\xCC\x81"},
    };
    for (const auto& [name, expected] : table)
        EXPECT_EQ(ConflictResolver::sanitisedHostname(name), expected) << name.value_or("(none)");

    std::string mine = host();
    EXPECT_FALSE(mine.empty());
    EXPECT_EQ(mine, ConflictResolver::sanitisedHostname(platform::computerName()));
}

TEST(ConflictResolverTest, ConflictNames) {
    test::ScopedEnv tz("TZ", "America/Los_Angeles");  // the stamp is UTC whatever the local zone
    const fs::path dir = "/data/Team Docs";
    const std::pair<const char*, std::string> table[] = {
        {"report.pdf", "report.sync-conflict-" + host() + "-" + kStamp + ".pdf"},
        {"archive.tar.gz", "archive.tar.sync-conflict-" + host() + "-" + kStamp + ".gz"},
        {"Makefile", "Makefile.sync-conflict-" + host() + "-" + kStamp},
        {"trailing.", "trailing..sync-conflict-" + host() + "-" + kStamp},
        {".profile", ".sync-conflict-" + host() + "-" + kStamp + ".profile"},
    };
    for (const auto& [name, expected] : table) {
        EXPECT_EQ(ConflictResolver::conflictURL(dir / name, kMoment), dir / expected) << name;
    }
    EXPECT_EQ(ConflictResolver::conflictURL(dir / "report.pdf",
                                            sys_days{year{1999} / 12 / 31} + hours(23) + minutes(59) + seconds(59))
                  .filename(),
              "report.sync-conflict-" + host() + "-19991231T235959.pdf");
}

TEST(ConflictResolverTest, MovesAsideUnderTheFirstFreeName) {
    test::TempDir dir;
    const fs::path file = dir.path() / "report.pdf";
    test::writeFile(file, "mine");
    EXPECT_EQ(ConflictResolver::conflictURL(file, kMoment), ConflictResolver::conflictURL(file, kMoment));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"report.pdf"}));  // naming touches nothing

    const fs::path first = ConflictResolver::resolve(file, kMoment);
    EXPECT_EQ(first.filename(), "report.sync-conflict-" + host() + "-" + kStamp + ".pdf");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(test::readFile(first), "mine");

    test::writeFile(file, "mine again");
    const fs::path second = ConflictResolver::resolve(file, kMoment);
    EXPECT_EQ(second.filename(), "report.sync-conflict-" + host() + "-" + kStamp + "-2.pdf");
    EXPECT_EQ(test::readFile(first), "mine");

    // Without an extension the number goes before the conflict part.
    const fs::path makefile = dir.path() / "Makefile";
    test::writeFile(makefile, "a");
    ConflictResolver::resolve(makefile, kMoment);
    test::writeFile(makefile, "b");
    EXPECT_EQ(ConflictResolver::resolve(makefile, kMoment).filename(),
              "Makefile-2.sync-conflict-" + host() + "-" + kStamp);
}

TEST(ConflictResolverTest, NinetyNineAndThenNoMore) {
    test::TempDir dir;
    const fs::path file = dir.path() / "notes.txt";
    const std::string base = "notes.sync-conflict-" + host() + "-" + kStamp;
    test::writeFile(dir.path() / (base + ".txt"), "taken");
    for (int i = 2; i <= 98; ++i) test::writeFile(dir.path() / (base + "-" + std::to_string(i) + ".txt"), "taken");
    test::writeFile(file, "mine");
    EXPECT_EQ(ConflictResolver::resolve(file, kMoment).filename(), base + "-99.txt");

    test::writeFile(file, "mine again");
    try {
        ConflictResolver::resolve(file, kMoment);
        FAIL() << "expected every name to be taken";
    } catch (const ConflictResolverError& e) {
        EXPECT_EQ(e.code(), ConflictResolverError::Code::fileExists);
        EXPECT_EQ(e.errorNumber(), 516);
    }
    EXPECT_EQ(test::readFile(file), "mine again");
}

// Copies made elsewhere than beside a local file (a mounted folder's) get the same names, in the
// same order, by what the caller says is taken.
TEST(ConflictResolverTest, FreeNamesInTheSameOrder) {
    const std::string h = host();
    struct Case {
        std::string name;
        int taken;  // the first n candidates are taken
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"report.pdf", 0, "report.sync-conflict-" + h + "-" + kStamp + ".pdf"},
        {"report.pdf", 1, "report.sync-conflict-" + h + "-" + kStamp + "-2.pdf"},
        {"Makefile", 1, "Makefile-2.sync-conflict-" + h + "-" + kStamp},
        {"report.pdf", 98, "report.sync-conflict-" + h + "-" + kStamp + "-99.pdf"},
        {"report.pdf", 99, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " with " + std::to_string(c.taken) + " taken");
        std::set<std::string> taken;
        const auto first = ConflictResolver::conflictURL(c.name, kMoment).filename().string();
        for (int i = 1; i <= c.taken; ++i) taken.insert(ConflictResolver::candidateName(first, i));
        EXPECT_EQ(ConflictResolver::freeConflictName(c.name, kMoment,
                                                     [&](const std::string& n) { return taken.count(n) > 0; }),
                  c.expected);
    }
}

TEST(ConflictResolverTest, NeverReplacesANameTakenMeanwhile) {
    test::TempDir dir;
    const fs::path file = dir.path() / "plan.md";
    test::writeFile(file, "mine");
    // Another writer takes each name between the free-name test and the move.
    int raced = 0;
    ConflictResolver::setBeforeMoveHookForTesting([&](const fs::path& target) {
        if (raced++ < 2) test::writeFile(target, "theirs");
    });
    const fs::path moved = ConflictResolver::resolve(file, kMoment);
    ConflictResolver::setBeforeMoveHookForTesting(nullptr);

    const std::string base = "plan.sync-conflict-" + host() + "-" + kStamp;
    EXPECT_EQ(moved.filename(), base + "-3.md");
    EXPECT_EQ(test::readFile(moved), "mine");
    EXPECT_EQ(test::readFile(dir.path() / (base + ".md")), "theirs");
    EXPECT_EQ(test::readFile(dir.path() / (base + "-2.md")), "theirs");

    // The move itself, and a dangling link, which counts as taken.
    test::writeFile(dir.path() / "a", "a");
    test::writeFile(dir.path() / "b", "b");
    EXPECT_EQ(platform::moveItemNoReplace(dir.path() / "a", dir.path() / "b"), EEXIST);
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "link");
    EXPECT_EQ(platform::moveItemNoReplace(dir.path() / "a", dir.path() / "link"), EEXIST);
    EXPECT_EQ(test::readFile(dir.path() / "a"), "a");
    EXPECT_EQ(platform::moveItemNoReplace(dir.path() / "a", dir.path() / "c"), 0);
}

// The shared audit log, opened over a storage root of the test's own.
struct OpenAuditLog {
    test::TempDir root;
    test::ScopedEnv env{"QUILLMERE_TEST_APPLICATION_SUPPORT_DIR", root.path().string()};
    OpenAuditLog() { AuditLog::shared().open(); }
    std::vector<AuditLog::AuditEvent> events() { return AuditLog::shared().recentEvents(-1); }
};

// An opened audit log and a desktop notification service, both the test's own.
class ConflictReportTest : public ::testing::Test {
protected:
    OpenAuditLog audit;
    test::PrivateBus bus;
    test::BusService service{bus.address()};
    test::NotificationsStandIn notifications;
    void SetUp() override {
        notifications.serveOn(service);
        service.start();
    }
};

TEST_F(ConflictReportTest, AFailedMoveLeavesTheFileAndTellsNobody) {
    BundleIdentifier bundle("com.quillmere.app");

    test::TempDir dir;
    try {
        ConflictResolver::resolveAsync(dir.path() / "missing.txt", UUID::random().uuidString(), "Docs", kMoment);
        FAIL() << "expected the move to fail";
    } catch (const ConflictResolverError& e) {
        EXPECT_EQ(e.code(), ConflictResolverError::Code::moveFailed);
        EXPECT_EQ(e.errorNumber(), ENOENT);
    }
    EXPECT_TRUE(notifications.shownSoFar().empty());
    EXPECT_TRUE(audit.events().empty());
}

TEST_F(ConflictReportTest, RecordsAndTellsTheOriginalName) {

    test::TempDir dir;
    const fs::path file = dir.path() / "budget.xlsx";
    test::writeFile(file, "v1");
    const std::string mountUUID = UUID::random().uuidString();
    {
        BundleIdentifier bundle("com.quillmere.app");
        auto moved = ConflictResolver::resolveAsync(file, mountUUID, "Finance", kMoment);
        EXPECT_EQ(moved, ConflictResolver::conflictURL(file, kMoment));
    }
    auto events = audit.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventType, "conflict_detected");
    EXPECT_EQ(events[0].mountUUID, mountUUID);
    ASSERT_TRUE(events[0].detailsJSON);
    EXPECT_EQ(decodeTextObject(*events[0].detailsJSON), (TextObject{{"path", "budget.xlsx"}}));

    auto shown = notifications.shownSoFar();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].appName, "Quillmere");
    EXPECT_EQ(shown[0].summary, "Sync Conflict in Finance");
    EXPECT_EQ(shown[0].body, "budget.xlsx \xE2\x80\x94 Quillmere kept both copies.");
    const std::string prefix = "quillmere.conflict.";
    ASSERT_EQ(shown[0].identifier.rfind(prefix, 0), 0u);
    auto uuid = UUID::parse(shown[0].identifier.substr(prefix.size()));
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), shown[0].identifier.substr(prefix.size()));

    // A program without a bundle identifier posts nothing.
    test::writeFile(file, "v2");
    ConflictResolver::resolveAsync(file, std::nullopt, "Finance", kMoment);
    EXPECT_EQ(notifications.shownSoFar().size(), 1u);
    events = audit.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return !e.mountUUID; }), 1);
}

TEST(UserNotificationsTest, FailuresAreIgnored) {
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-session-bus");
    EXPECT_FALSE(platform::UserNotifications::add({"id", "title", "body"}));
    platform::UserNotifications::close(7);

    test::PrivateBus bus;  // a bus without a notification service
    EXPECT_FALSE(platform::UserNotifications::add({"id", "title", "body"}));
}
