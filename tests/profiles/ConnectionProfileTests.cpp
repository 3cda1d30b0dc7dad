#include "QuillmereCore/ConnectionProfile.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace qm;
using nlohmann::json;

namespace {

Mount mount(const std::string& name, std::optional<std::int64_t> port, std::optional<std::string> user) {
    Mount m;
    m.uuid = UUID::random();
    m.displayName = name;
    m.protocolType = "sftp";
    m.host = "files.example";
    m.port = port;
    m.sharePath = "/srv/data";
    m.username = std::move(user);
    m.useTailscale = true;
    m.useTLS = false;
    m.isEnabled = false;
    m.createdAt = std::chrono::system_clock::now() - std::chrono::hours(24 * 400);
    m.encryption = MountEncryption::age;
    m.syncRules = {{"/docs", ContentPolicy::pinned}};
    return m;
}

const char* kEntry = R"({"displayName":"NAS","protocolType":"smb","host":"nas.local","sharePath":"share",
                         "useTailscale":false,"useTLS":true)";

std::string document(const std::string& version, const std::string& entryTail) {
    return "{" + version + R"("mounts":[)" + kEntry + entryTail + "}]}";
}

}  // namespace

TEST(ConnectionProfileTest, ExportCarriesOnlyHowToReachEachMount) {
    auto profile = ConnectionProfile::from({mount("Build", 22, std::nullopt), mount("Home", std::nullopt, "alice")});
    auto doc = profile.toJSON();

    // Keys in the documented order; absent optionals are left out, never null.
    EXPECT_EQ(doc.dump(), R"({"quillmereProfileVersion":1,"mounts":[)"
                          R"({"displayName":"Build","protocolType":"sftp","host":"files.example","port":22,)"
                          R"("sharePath":"/srv/data","useTailscale":true,"useTLS":false},)"
                          R"({"displayName":"Home","protocolType":"sftp","host":"files.example",)"
                          R"("sharePath":"/srv/data","username":"alice","useTailscale":true,"useTLS":false}]})");
    for (const char* never : {"uuid", "isEnabled", "createdAt", "encryption", "syncRules", "password"}) {
        EXPECT_EQ(profile.encode().find(never), std::string::npos) << never;
    }

    auto empty = ConnectionProfile::from({});
    EXPECT_EQ(empty.toJSON().dump(), R"({"quillmereProfileVersion":1,"mounts":[]})");
    EXPECT_TRUE(ConnectionProfile::decode(empty.encode()).toMounts().empty());
}

TEST(ConnectionProfileTest, ImportMakesNewEnabledUnencryptedMounts) {
    const Mount original = mount("Build", std::nullopt, std::nullopt);
    auto profile = ConnectionProfile::decode(ConnectionProfile::from({original}).encode());
    const auto before = std::chrono::system_clock::now();
    auto first = profile.toMounts();
    auto second = profile.toMounts();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);

    const Mount& m = first[0];
    EXPECT_NE(m.uuid, original.uuid);
    EXPECT_NE(m.uuid, second[0].uuid);
    EXPECT_EQ(m.displayName, "Build");
    EXPECT_EQ(m.protocolType, "sftp");
    EXPECT_EQ(m.host, "files.example");
    EXPECT_EQ(m.port, std::nullopt);
    EXPECT_EQ(m.sharePath, "/srv/data");
    EXPECT_EQ(m.username, std::nullopt);
    EXPECT_TRUE(m.useTailscale);
    EXPECT_FALSE(m.useTLS);
    EXPECT_TRUE(m.isEnabled);
    EXPECT_EQ(m.encryption, MountEncryption::none);
    EXPECT_TRUE(m.syncRules.empty());
    EXPECT_GE(m.createdAt, before);
    EXPECT_LE(m.createdAt, second[0].createdAt);
}

TEST(ConnectionProfileTest, DecodingAcceptsWhatTheFormatAllows) {
    struct Case {
        std::string doc;
        std::int64_t version;
        std::optional<std::int64_t> port;
        std::optional<std::string> username;
    };
    const Case cases[] = {
        {document(R"("quillmereProfileVersion":1,)", ""), 1, std::nullopt, std::nullopt},
        {document(R"("quillmereProfileVersion":2,)", R"(,"port":null,"username":null)"), 2, std::nullopt, std::nullopt},
        {document(R"("quillmereProfileVersion":-7,)", R"(,"port":445,"username":"")"), -7, 445, ""},
        {document(R"("quillmereProfileVersion":0,"extra":{"x":1},)", R"(,"uuid":"ABC","isEnabled":false)"), 0,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = ConnectionProfile::decode(c.doc);
        EXPECT_EQ(p.quillmereProfileVersion(), c.version) << c.doc;
        ASSERT_EQ(p.mounts().size(), 1u);
        const auto& e = p.mounts()[0];
        EXPECT_EQ(e.displayName(), "NAS");
        EXPECT_EQ(e.protocolType(), "smb");
        EXPECT_EQ(e.host(), "nas.local");
        EXPECT_EQ(e.sharePath(), "share");
        EXPECT_FALSE(e.useTailscale());
        EXPECT_TRUE(e.useTLS());
        EXPECT_EQ(e.port(), c.port) << c.doc;
        EXPECT_EQ(e.username(), c.username) << c.doc;
        EXPECT_TRUE(p.toMounts()[0].isEnabled);
    }

    // An unknown protocol text is carried through unchanged.
    auto ftp = ConnectionProfile::decode(
        R"({"quillmereProfileVersion":1,"mounts":[{"displayName":"F","protocolType":"ftp","host":"h",)"
        R"("sharePath":"/","useTailscale":false,"useTLS":false}]})");
    EXPECT_EQ(ftp.toMounts()[0].protocolType, "ftp");
}

TEST(ConnectionProfileTest, AnyFaultFailsTheWholeDocument) {
    const std::string v = R"("quillmereProfileVersion":1,)";
    const std::string bad[] = {
        "",
        "not json",
        "[]",
        R"({"mounts":[]})",
        R"({"quillmereProfileVersion":"1","mounts":[]})",
        R"({"quillmereProfileVersion":1.5,"mounts":[]})",
        R"({"quillmereProfileVersion":18446744073709551615,"mounts":[]})",
        R"({"quillmereProfileVersion":1})",
        R"({"quillmereProfileVersion":1,"mounts":null})",
        R"({"quillmereProfileVersion":1,"mounts":{}})",
        R"({"quillmereProfileVersion":1,"mounts":[5]})",
        document(v, R"(,"port":"445")"),
        document(v, R"(,"port":445.5)"),
        document(v, R"(,"username":7)"),
        document(v, R"(,"host":null)"),
        document(v, R"(,"useTLS":"yes")"),
        "{" + v + R"("mounts":[{"displayName":"a","protocolType":"smb","host":"h","sharePath":"/","useTLS":true}]})",
        "{" + v + R"("mounts":[)" + kEntry + "}," + R"({"displayName":"b"}]})",
    };
    for (const auto& doc : bad) EXPECT_THROW(ConnectionProfile::decode(doc), DecodingError) << doc;
}
