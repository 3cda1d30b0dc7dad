#pragma once
// The mount wizard's state and rules, without widgets: the card and preset tables, the entered fields
// and how the name follows them, when "Next" is allowed, the connection test (through the adapter
// factory, from the record a save would store) and the save (store, keychain, domain registration).
// Blocking work runs on the task pool; results come back on the GUI thread while the model lives,
// except a save's end, which still advances the coordinator after the model is gone.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/MountAdapterFactory.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::ui {

class OnboardingCoordinator;

class MountWizardModel : public QObject {
    Q_OBJECT
public:
    // One card of the protocol grid.
    struct ProtocolOption {
        QString title;
        QString description;
        std::string icon;  // symbol name
        QString protocolKey;
    };
    // One S3 provider preset; an empty endpoint leaves the field as it is.
    struct S3Preset {
        QString id;
        QString label;
        QString endpoint;
    };
    enum class SFTPAuth { authPwd, authKey };

    struct TestState {
        enum class Kind { success, failure, idle, running };
        Kind kind = Kind::idle;
        QString message;
        static TestState idle() { return {}; }
        static TestState running() { return {Kind::running, {}}; }
        static TestState success(QString m) { return {Kind::success, std::move(m)}; }
        static TestState failure(QString m) { return {Kind::failure, std::move(m)}; }
        friend bool operator==(const TestState&, const TestState&) = default;
    };

    // The fields bound straight to an input (no rule runs when they change).
    enum class Field {
        port,
        sharePath,
        username,
        credential,
        sshKeyPath,
        s3Endpoint,
        s3AccessKey,
        s3SecretVal,
        s3Region
    };

    // Everything the wizard holds; texts exactly as typed.
    struct State {
        int wizardStep = 0;
        QString selectedProtocol = QStringLiteral("smb");
        QString displayName;
        bool displayNameWasManuallyEdited = false;
        QString host;
        QString port = QStringLiteral("445");
        QString sharePath = QStringLiteral("/");
        QString username;
        QString credential;
        bool useTailscale = false;
        QString tailscaleSelectedIP;
        QString tailscaleProtocol = QStringLiteral("smb");
        QString webdavURL;
        SFTPAuth sftpAuth = SFTPAuth::authPwd;
        QString sshKeyPath;
        QString s3PresetID = QStringLiteral("aws");
        QString s3Endpoint;  // set to the "aws" preset's endpoint at construction
        QString s3Bucket;
        QString s3AccessKey;
        QString s3SecretVal;
        QString s3Region;
        TestState testState;
        bool isSaving = false;
        std::optional<QString> saveError;
        ContentPolicy contentPolicy = ContentPolicy::onlineOnly;
        bool autoMountOnLogin = true;
    };

    static const std::vector<ProtocolOption>& protocolOptions();
    static const std::vector<S3Preset>& s3Presets();
    // The default port of a protocol key: "sftp" 22, "webdav" 443, every other 445.
    static int defaultPort(const QString& protocolKey);
    // A whole text of an optional sign and ASCII digits that fits 64 bits; nothing otherwise.
    static std::optional<std::int64_t> parsePort(const QString& text);
    // The user text for a failed test.
    static QString testFailureMessage(std::exception_ptr error);
    // The host part of a URL text as typed (not lower-cased), or nothing when it has none.
    static std::optional<QString> urlHost(const QString& text);

    // Delays of the card tap and of the move after a successful test.
    static constexpr int kCardDelayMs = 150;
    static constexpr int kSuccessDelayMs = 800;

    MountWizardModel(OnboardingCoordinator& coordinator, int initialStep, QObject* parent = nullptr);
    ~MountWizardModel() override;

    const State& state() const { return s_; }
    OnboardingCoordinator& coordinator() const { return coordinator_; }

    QString effectiveProtocol() const;
    QString currentDisplayName() const;
    QString derivedName() const;
    bool canAdvanceFromDetails() const;
    // Why the WebDAV URL cannot be used as typed (it carries a password), or nothing.
    std::optional<QString> webdavURLProblem() const;
    // Whether the user typed anything that cancelling would throw away.
    bool hasTypedDetails() const;
    // The port the peer picker probes for the protocol shown.
    int pickerPort() const;

    // Step 1: a card tap. "import" asks for the import sheet; any other key is selected, sets the port
    // and moves to the details after kCardDelayMs.
    void chooseCard(const QString& protocolKey);
    // Step 2: the name-following inputs, the plain fields, toggles and pickers.
    void typeDisplayName(const QString& v);
    void typeHost(const QString& v);
    void typeWebdavURL(const QString& v);
    void typeS3Bucket(const QString& v);
    void setField(Field field, const QString& v);
    void setUseTailscale(bool on);
    void setTailscaleProtocol(const QString& key);
    void setSftpAuth(SFTPAuth auth);
    void chooseS3Preset(const QString& id);
    // The picker wrote an address: fills the host (or the WebDAV URL) when it changed and is not empty.
    void pickPeer(const QString& address);
    // "Next": to the test; a success of other details than these is forgotten.
    void next();
    // Toolbar: "Back" and "Cancel".
    void back();
    void cancel();
    // Step 3.
    void startTest();
    void editDetails();
    // A success shown again: on to the options.
    void continueToOptions();
    // Shows an outcome without running a test (previews of the page).
    void presentTestState(const TestState& state);
    // Step 4.
    void setContentPolicy(ContentPolicy policy);
    void setAutoMountOnLogin(bool on);
    void save(bool andMount);

    // The record a save stores and the test connects to (fresh UUID and time on each call).
    Mount buildMount() const;
    // The per-mount settings the factory reads beside the record (S3 region, SSH key path).
    MountAdapterFactory::MountExtras buildExtras() const;
    // A new, unconnected adapter for the entered details, built as the stored mount will be.
    std::shared_ptr<QMProtocolAdapter> buildAdapter() const;

signals:
    // Any part of the state changed.
    void changed();
    void importRequested();
    // A test or a save ended (tests wait on these).
    void testFinished();
    void saveFinished(bool saved);

private:
    void setStep(int step);
    void update();
    // The details a test used, to tell whether a success still belongs to them.
    std::string testedSignature() const;
    // Drops a test outcome that came back for other details or after the user left the test page.
    bool droppedAsLate(const std::string& signature);

    OnboardingCoordinator& coordinator_;
    State s_;
    QTimer cardTimer_;
    QTimer successTimer_;
    unsigned testTicket_ = 0;
    std::string lastTested_;
};

}  // namespace qm::ui
