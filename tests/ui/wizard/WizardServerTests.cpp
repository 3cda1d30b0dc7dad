// The wizard over the real core and a real server of each protocol (QM_WIZARD_PROTOCOL): cards,
// typing, a failed and a passing test, "Mount Now"; then the stored record, the keyring item, and the
// mount's folder under ~/Quillmere listing a file put on the server. SFTP also signs in with a key file.
#include "Platform/Defaults.hpp"
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereProtocols/S3/S3Client.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/kit/QMField.hpp"
#include "support/TestPaths.hpp"
#include "support/TestSupport.hpp"
#include "WizardTestSupport.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace qm;
using namespace qm::ui;
using namespace qm::ui::test;
namespace fs = std::filesystem;
using Kind = MountWizardModel::TestState::Kind;
using Step = OnboardingCoordinator::OnboardingStep;

namespace {

// With the variable unset the suite runs against SFTP, so a plain run needs only the sshd server.
std::string protocol() {
    const char* p = std::getenv("QM_WIZARD_PROTOCOL");
    return p ? p : "sftp";
}

// Runs a shell command and returns what it wrote to standard output, less its trailing newlines.
// The exit status is not looked at and a failed popen gives an empty string, so callers judge a
// command by its text alone.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// What the user types for the server, and how the test puts a file on it.
struct Server {
    // Completes the object name of the card button: "sftp" here makes fillDetails() click
    // "card.sftp".
    QString card;
    std::vector<std::pair<QString, QString>> fields;  // field label -> text
    QString passwordField = QStringLiteral("Passphrase");
    std::string password;
    std::function<void(const std::string& name, const std::string& data)> put;
    // Stays empty where the file lies directly in the mount's folder; only SFTP sets it.
    std::string folderInMount;  // where the file shows below the mount's folder
};

Server makeServer() {
    Server s;
    // The root is copied into put, because that closure is called long after this function has
    // returned. Writing straight to the server's directory on disk keeps the mount under test out
    // of the preparation.
    const auto local = [&s](const fs::path& root) {
        s.put = [root](const std::string& name, const std::string& data) { qm::test::writeFile(root / name, data); };
    };
    if (protocol() == "sftp") {
        auto env = qm::test::serverEnv("sshd");
        s.card = "sftp";
        s.fields = {{"Host", "127.0.0.1"}, {"Port", QString::fromStdString(env.at("PORT"))},
                    {"Username", QString::fromStdString(env.at("USER"))}};
        s.password = env.at("PASSWORD");
        // The SFTP mount shows the server's file system from its root, so the file appears under
        // the whole path of ROOT. The leading slash is cut because joining an absolute path would
        // replace the mount point: "/srv/data" becomes "srv/data", which gives
        // mountPoint/srv/data.
        s.folderInMount = env.at("ROOT").substr(1);
        local(env.at("ROOT"));
    } else if (protocol() == "webdav") {
        auto env = qm::test::serverEnv("webdav");
        s.card = "webdav";
        s.fields = {{"URL", QString::fromStdString("http://127.0.0.1:" + env.at("port") + "/dav")},
                    {"Username", QString::fromStdString(env.at("user"))}};
        s.password = env.at("password");
        local(env.at("data_dir"));
    } else if (protocol() == "smb") {
        auto env = qm::test::serverEnv("smb");
        s.card = "smb";
        s.fields = {{"Host", "127.0.0.1"}, {"Port", QString::fromStdString(env.at("SMB_PORT"))},
                    {"Share path", QString::fromStdString(env.at("SMB_SHARE"))},
                    {"Username", QString::fromStdString(env.at("SMB_USER"))}};
        s.password = env.at("SMB_PASSWORD");
        local(env.at("SMB_SHARE_DIR"));
    } else {
        auto env = qm::test::serverEnv("s3");
        std::string bucket = "qm-wizard-" + UUID::random().uuidString().substr(0, 8);
        // S3 bucket names allow no capital letters, and the UUID text may hold some. The cast to
        // unsigned char is needed because tolower is undefined for negative values.
        for (auto& c : bucket) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto admin = std::make_shared<s3::S3Client>(s3::ClientConfig{
            env.at("REGION"), env.at("ENDPOINT"), false, {env.at("ACCESS_KEY"), env.at("SECRET_KEY")}});
        s3::Call create;
        create.method = "PUT";
        create.bucket = bucket;
        // The bucket has to exist before the wizard tests the connection and before put stores an
        // object in it.
        admin->send(create);
        s.card = "s3";
        s.fields = {{"Endpoint URL", QString::fromStdString(env.at("ENDPOINT"))},
                    {"Bucket", QString::fromStdString(bucket)},
                    {"Access Key ID", QString::fromStdString(env.at("ACCESS_KEY"))},
                    {"Region (optional)", QString::fromStdString(env.at("REGION"))}};
        s.passwordField = "Secret Key";
        s.password = env.at("SECRET_KEY");
        // The closure shares ownership of the client, so it stays alive as long as the Server that
        // holds put.
        s.put = [admin, bucket](const std::string& name, const std::string& data) {
            s3::Call put;
            put.method = "PUT";
            put.bucket = bucket;
            put.key = name;
            put.body.data = data;
            admin->send(put);
        };
    }
    return s;
}

class WizardServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before the first test of the suite, so that processes started later inherit both
        // values; the final 1 replaces a value already in the environment.
        setenv("QUILLMERE_FILEPROVIDER_PATH", qm::test::fileProviderBinary(), 1);
        setenv("QUILLMERE_FP_LISTING_TTL_MS", "300", 1);
    }

    void SetUp() override {
        server = makeServer();
        coordinator.setCurrentStep(Step::mountWizard);
        view = std::make_unique<MountWizardView>(coordinator, 0);
        view->resize(700, 720);
        // The view must really be shown: children of a hidden window report isVisible() as false,
        // and click() would then refuse every button.
        view->show();
    }

    // Every domain this test may have added goes, mounted or not (the home is the test's own).
    void TearDown() override {
        // The wizard goes first, so no view is left watching while the mounts are taken away.
        view.reset();
        for (const auto& m : MountStore::shared().all()) {
            try {
                MountRegistrar::shared().unregister(m);
            } catch (...) {
                // When unregistering throws, the record is still deleted, so the next test does
                // not start with this one's mounts.
                MountStore::shared().deleteMount(m.uuid);
            }
        }
    }

    MountWizardModel& model() { return view->model(); }

    // Fields are found by label within the group of the current protocol, because labels such as
    // "Host" and "Username" are used by more than one protocol. "Mount Name" is looked up from the
    // view itself instead. An unknown label gives null, which type() reports.
    QMField* field(const QString& label) {
        const char* group = protocol() == "s3" ? "s3Fields" : protocol() == "webdav" ? "webdavFields"
                            : protocol() == "sftp"                                   ? "sftpFields"
                                                                                     : "smbFields";
        if (label == "Mount Name") return view->findChild<QMField*>(label);
        return view->findChild<QWidget*>(group)->findChild<QMField*>(label);
    }

    void type(const QString& label, const QString& text) {
        auto* f = field(label);
        ASSERT_TRUE(f) << label.toStdString();
        // Selecting all and pressing Backspace empties the field first, so a second call replaces
        // the text instead of adding to it; an empty text just leaves the field cleared. The
        // ASSERT above ends only this helper, and the calling test carries on.
        f->input()->selectAll();
        QTest::keyClick(f->input(), Qt::Key_Backspace);
        QTest::keyClicks(f->input(), text);
    }

    void click(const char* name) {
        auto* b = view->findChild<QAbstractButton*>(name);
        ASSERT_TRUE(b) << name;
        // Checked first because QAbstractButton::click() silently does nothing on a disabled
        // button, yet would work on a hidden one that no user could press.
        ASSERT_TRUE(b->isVisible() && b->isEnabled()) << name;
        b->click();
    }

    // Fills the details of the server (name and password as given) up to the test page.
    void fillDetails(const QString& name, const std::string& password) {
        click(("card." + server.card).toUtf8().constData());
        // Choosing a card does not have to change the page at once, so the step is awaited; "next"
        // below is expected to move on immediately.
        EXPECT_TRUE(waitUntil([&] { return model().state().wizardStep == 1; }, 5000));
        type("Mount Name", name);
        for (const auto& [label, text] : server.fields) type(label, text);
        type(server.passwordField, QString::fromStdString(password));
        click("next");
        ASSERT_EQ(model().state().wizardStep, 2);
    }

    MountWizardModel::TestState test() {
        // The spy is attached before the click so that no answer can be missed. The button depends
        // on the state: after a failure still on show it is "tryAgain", otherwise "test". The
        // running state is checked before wait() starts the event loop, which is what lets the
        // answer in.
        QSignalSpy finished(&model(), &MountWizardModel::testFinished);
        click(model().state().testState.kind == Kind::failure ? "tryAgain" : "test");
        EXPECT_EQ(model().state().testState.kind, Kind::running);
        EXPECT_EQ(view->findChild<QLabel*>("testHeading")->text(), "Testing…");
        EXPECT_TRUE(finished.wait(90000));
        return model().state().testState;
    }

    std::optional<Mount> stored(const std::string& name) {
        for (const auto& m : MountStore::shared().all()) {
            if (m.displayName == name) return m;
        }
        return std::nullopt;
    }

    qm::test::TempDir scratch;
    // Member order matters: the defaults file lies in scratch, the coordinator uses the defaults
    // and the view uses the coordinator. Destruction runs in reverse, so each outlives what
    // depends on it.
    std::shared_ptr<platform::Defaults> defaults =
        platform::Defaults::atPath(scratch.path() / "standard.db", "com.quillmere.test.wizard");
    OnboardingCoordinator coordinator{defaults};
    Server server;
    std::unique_ptr<MountWizardView> view;
};

TEST_F(WizardServerTest, TestsStoresAndMounts) {
    // Root is let through without the check; other users need read and write access to the device.
    if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "FUSE is not available";
    // The random part keeps the name, and so the record and the folder, distinct from those of
    // other runs; stored() returns the first mount with a matching name.
    const std::string name = "Wizard " + protocol() + " " + UUID::random().uuidString().substr(0, 6);
    const std::string file = "from-server-" + UUID::random().uuidString().substr(0, 6) + ".txt";
    server.put(file, "hello from the server");

    // A wrong password first: the failure text, then back to the details.
    fillDetails(QString::fromStdString(name), server.password + "-wrong");
    auto failed = test();
    ASSERT_EQ(failed.kind, Kind::failure);
    // SFTP has no HTTP status but shares the 401 text with WebDAV, while S3 answers a wrong secret
    // key with 403. For SMB only the presence of a message is required.
    if (protocol() == "sftp" || protocol() == "webdav") {
        EXPECT_EQ(failed.message, "Authentication failed (401) — check username and password.");
    } else if (protocol() == "s3") {
        EXPECT_EQ(failed.message, "Authentication failed (403) — check username and password.");
    } else {
        EXPECT_FALSE(failed.message.isEmpty());
    }
    click("editDetails");
    EXPECT_EQ(model().state().wizardStep, 1);
    // Only the password is typed again, so the passing test below also shows that the other fields
    // kept their text on the way back.
    type(server.passwordField, QString::fromStdString(server.password));
    click("next");

    const auto passed = test();
    ASSERT_EQ(passed.kind, Kind::success) << passed.message.toStdString();
    EXPECT_EQ(view->findChild<QLabel*>("testMessage")->text(), QString::fromStdString("Connected to " + name));
    // A passed test moves on to the last page by itself, without a click.
    EXPECT_TRUE(waitUntil([&] { return model().state().wizardStep == 3; }, 5000));

    QSignalSpy saved(&model(), &MountWizardModel::saveFinished);
    click("mountNow");
    ASSERT_TRUE(saved.wait(60000));
    // The signal's first argument tells whether the save succeeded; the model's error text is
    // printed if it did not.
    ASSERT_EQ(saved.at(0).at(0).toBool(), true) << model().state().saveError.value_or("").toStdString();
    EXPECT_EQ(coordinator.currentStep(), Step::tryIt);

    auto mount = stored(name);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->protocolType, protocol());
    // The secret is read back with a separate program, which shows that it is in the keyring under
    // this service and account and not merely known to this process.
    EXPECT_EQ(run("secret-tool lookup service com.quillmere.mounts account " + mount->uuid.uuidString()),
              server.password);
    auto reg = fp::FuseDomainRegistry().find(MountRegistrar::domainIdentifier(mount->uuid));
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->mountPoint, fs::path(std::getenv("HOME")) / "Quillmere" / name);
    const fs::path folder = reg->mountPoint / server.folderInMount;
    bool listed = false;
    // The mount comes up in its own time, so the listing is polled up to 300 times with 100 ms
    // between tries, about 30 seconds when ls returns at once. The timeout keeps a hanging mount
    // from blocking a try for more than 10 seconds.
    for (int i = 0; i < 300 && !listed; ++i) {
        listed = run("timeout 10 ls '" + folder.string() + "' 2>/dev/null").find(file) != std::string::npos;
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(listed) << "the mount's folder does not list " << file;
    EXPECT_EQ(run("timeout 10 cat '" + (folder / file).string() + "'"), "hello from the server");
}

TEST_F(WizardServerTest, SignsInWithAnSSHKeyFile) {
    if (protocol() != "sftp") GTEST_SKIP() << "SFTP only";
    auto env = qm::test::serverEnv("sshd");
    const auto key = scratch.path() / "id_ed25519";
    const auto locked = scratch.path() / "locked";
    // Both public keys are added to the server's authorized keys, so the locked one can fail only
    // because of its passphrase, not because the server does not know it. The commands are
    // chained, so the result is 0 only if every one succeeded.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key.string() + "' && ssh-keygen -q -t ed25519 -N "
                           "secret -f '" + locked.string() + "' && cat '" + key.string() + ".pub' '" + locked.string() +
                           ".pub' >> '" + env.at("STATE") + "/authorized_keys'")
                              .c_str()),
              0);
    const std::string name = "Wizard key " + UUID::random().uuidString().substr(0, 6);
    fillDetails(QString::fromStdString(name), "");
    // fillDetails() ends on the test page, so one step back is needed to switch the sign-in method
    // to a key file.
    click("back");
    click("sftpAuth.1");
    EXPECT_FALSE(field("Passphrase")->isVisible());
    // A key with a passphrase cannot be used: said plainly, nothing asked.
    type("SSH Key path", QString::fromStdString(locked.string()));
    click("next");
    auto refused = test();
    ASSERT_EQ(refused.kind, Kind::failure);
    // Only the prefix is fixed: the failure must be reported as a configuration problem, not as a
    // refused sign-in.
    EXPECT_TRUE(refused.message.startsWith("Invalid configuration: ")) << refused.message.toStdString();
    click("editDetails");
    type("SSH Key path", QString::fromStdString(key.string()));
    click("next");
    auto passed = test();
    ASSERT_EQ(passed.kind, Kind::success) << passed.message.toStdString();
    EXPECT_TRUE(waitUntil([&] { return model().state().wizardStep == 3; }, 5000));

    QSignalSpy saved(&model(), &MountWizardModel::saveFinished);
    click("saveOnly");
    ASSERT_TRUE(saved.wait(60000));
    auto mount = stored(name);
    ASSERT_TRUE(mount);
    EXPECT_EQ(MountAdapterFactory::MountExtras::stored(mount->uuid).sshKeyPath, key.string());
    EXPECT_FALSE(CredentialStore::password(mount->uuid));  // no password, no item
    // The stored mount signs in with the key as the test did.
    auto adapter = MountAdapterFactory::connectedAdapter(*mount, MountAdapterFactory::EncryptionDecision::disabled());
    EXPECT_NO_THROW(adapter->stat(QMPath::fromString("/")));
    adapter->disconnect();
    MountStore::shared().deleteMount(mount->uuid);
}

}  // namespace
