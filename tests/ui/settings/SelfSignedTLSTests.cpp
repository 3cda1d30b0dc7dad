// "Allow self-signed TLS certificates" against Apache over https with a self-signed certificate: off,
// the server is refused; on, its key is pinned at the first connection and required afterwards; the
// mount keeps https throughout; saving with the allowance off forgets the pin.

#include "ui/MountsUITestSupport.hpp"

#include "Platform/Defaults.hpp"
#include "Platform/HttpClient.hpp"
#include "QuillmereCore/BandwidthGate.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereProtocols/TLSPins.hpp"
#include "QuillmereUI/settings/MountSettingsView.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qm::ui::test {
namespace {

class SelfSignedTLSTest : public MountsUITest {
protected:
    void SetUp() override {
        MountsUITest::SetUp();
        env = qm::test::serverEnv("webdav");
        std::filesystem::remove(QMTLSPins::fileURL());
        mount = makeMount("Secure DAV", "webdav", env.at("host"), std::stoll(env.at("https_port")), env.at("user"));
        mount.sharePath = "/dav";
        mount.useTLS = true;
        store(mount);
        suite = platform::Defaults::suite(BandwidthGate::appGroupSuite);
        suite->remove("allowSelfSignedTLS_" + mount.uuid.uuidString());
    }
    // Connects and reads the root; the adapter's error text on failure.
    std::optional<std::string> connectError() {
        try {
            auto adapter = MountAdapterFactory::makeAdapter(mount, env.at("password"),
                                                            MountAdapterFactory::EncryptionDecision::disabled());
            adapter->connect();
            adapter->stat(QMPath{});
            adapter->disconnect();
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
    std::string certificateFingerprint() const {
        auto fp = http::publicKeyFingerprint(
            qm::test::readFile(std::filesystem::path(env.at("data_dir")).parent_path() / "tls.crt"));
        EXPECT_TRUE(fp);
        return fp.value_or("");
    }
    std::map<std::string, std::string> env;
    Mount mount;
    std::shared_ptr<platform::Defaults> suite;
};

TEST_F(SelfSignedTLSTest, PinsOnFirstUseAndRefusesAChangedKey) {
    const std::string url = MountAdapterFactory::webDAVBaseURL(mount);
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    const std::string hostPort = env.at("host") + ":" + env.at("https_port");

    // Not allowed: the certificate does not verify, nothing is pinned.
    EXPECT_TRUE(connectError());
    EXPECT_FALSE(QMTLSPins::fingerprint(url));

    // Allowed: the first connection pins the server's key; later ones pass against it.
    suite->setBool("allowSelfSignedTLS_" + mount.uuid.uuidString(), true);
    EXPECT_EQ(connectError(), std::nullopt);
    EXPECT_EQ(QMTLSPins::fingerprint(url), certificateFingerprint());
    EXPECT_EQ(qm::test::readFile(QMTLSPins::fileURL()), hostPort + " " + certificateFingerprint() + "\n");
    EXPECT_EQ(connectError(), std::nullopt);

    // Another key than the pinned one: refused, naming the pin file.
    qm::test::writeFile(QMTLSPins::fileURL(), hostPort + " SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n");
    auto refused = connectError();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(QMTLSPins::fileURL().string()), std::string::npos) << *refused;
}

// The sheet shows the pinned key under the warning; a save with the allowance off forgets it, and the
// record keeps https.
TEST_F(SelfSignedTLSTest, SheetShowsAndForgetsThePin) {
    suite->setBool("allowSelfSignedTLS_" + mount.uuid.uuidString(), true);
    ASSERT_EQ(connectError(), std::nullopt);
    const std::string url = MountAdapterFactory::webDAVBaseURL(mount);
    ASSERT_TRUE(QMTLSPins::fingerprint(url));

    MountSettingsView view(mount);
    QSignalSpy loaded(&view, &MountSettingsView::loaded);
    view.show();
    ASSERT_TRUE(waitFor(loaded));
    auto* pin = view.findChild<QLabel*>(QStringLiteral("pinnedKey"));
    EXPECT_FALSE(pin->isHidden());
    EXPECT_EQ(pin->text().toStdString(), "Pinned server key: " + certificateFingerprint());
    view.findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->click();
    EXPECT_TRUE(pin->isHidden());
    QSignalSpy saved(&view, &MountSettingsView::saved);
    view.save();
    ASSERT_TRUE(waitFor(saved));
    EXPECT_FALSE(QMTLSPins::fingerprint(url));
    EXPECT_EQ(suite->boolValue("allowSelfSignedTLS_" + mount.uuid.uuidString()), false);
    EXPECT_TRUE(MountStore::shared().fetchByUUID(mount.uuid)->useTLS);
    EXPECT_TRUE(connectError());  // refused again, never sent in the clear
}

}  // namespace
}  // namespace qm::ui::test
