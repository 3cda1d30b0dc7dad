#include "smb/SMBTestSupport.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace qm::test {
namespace fs = std::filesystem;

namespace {

// libsmbclient reads $HOME/.smb/smb.conf (else the system's configuration) and the Kerberos
// settings when the first session is made; point all of it at a private, minimal configuration.
class SMBClientEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qm-smbclient-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        home_ = tmpl;
        fs::create_directories(home_ / ".smb");
        writeFile(home_ / ".smb/smb.conf", "[global]\n  client min protocol = SMB2_10\n");
        setenv("HOME", home_.c_str(), 1);
        setenv("KRB5_CONFIG", "/dev/null", 1);
        setenv("KRB5CCNAME", "MEMORY:", 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

private:
    fs::path home_;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new SMBClientEnvironment);

void chownToUser(const fs::path& p) {
    const SMBServer& s = SMBServer::get();
    if (passwd* pw = getpwnam(s.user.c_str())) {
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed: " + p.string());
    }
}

}  // namespace

const SMBServer& SMBServer::get() {
    static const SMBServer server = [] {
        auto env = serverEnv("smb");
        SMBServer s;
        s.host = env.at("SMB_HOST");
        s.port = std::stoll(env.at("SMB_PORT"));
        s.share = env.at("SMB_SHARE");
        s.user = env.at("SMB_USER");
        s.password = env.at("SMB_PASSWORD");
        s.shareDir = env.at("SMB_SHARE_DIR");
        std::stringstream extra(env.at("SMB_EXTRA_SHARES"));
        for (std::string name; std::getline(extra, name, ',');) s.extraShares.push_back(name);
        return s;
    }();
    return server;
}

SMBAdapterConfig SMBServer::config() const { return config(share); }

SMBAdapterConfig SMBServer::config(const std::string& otherShare) const {
    return SMBAdapterConfig{host, port, otherShare, user, password, "WORKGROUP", 10};
}

void writeServerFile(const fs::path& file, const std::string& contents) {
    if (!fs::exists(file.parent_path())) {
        fs::create_directories(file.parent_path());
        for (auto p = file.parent_path(); p != SMBServer::get().shareDir && p.has_relative_path(); p = p.parent_path())
            chownToUser(p);
    }
    writeFile(file, contents);
    chownToUser(file);
}

void makeServerFolder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    chownToUser(folder);
}

}  // namespace qm::test
