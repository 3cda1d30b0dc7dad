#include "QuillmereUI/wizard/MountWizardModel.hpp"

#include "Platform/ErrorText.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountRegistrar.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/LoginItemRule.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qm::ui {

namespace {

const QString kSMB = QStringLiteral("smb");
const QString kWebDAV = QStringLiteral("webdav");
const QString kSFTP = QStringLiteral("sftp");
const QString kS3 = QStringLiteral("s3");

std::string str(const QString& s) { return s.toStdString(); }

std::optional<std::string> nonEmpty(const QString& s) {
    if (s.isEmpty()) return std::nullopt;
    return s.toStdString();
}

// A save that ended without an exception: saved, or refused with a message.
struct SaveOutcome {
    std::optional<QString> refusal;
};

// Thrown when the secret could not be put into the keyring; the record written before is taken back.
class SecretNotStored : public std::runtime_error {
public:
    SecretNotStored()
        : std::runtime_error(MountWizardModel::tr("Could not store the password in the keyring.").toStdString()) {}
};

}  // namespace

const std::vector<MountWizardModel::ProtocolOption>& MountWizardModel::protocolOptions() {
    static const std::vector<ProtocolOption> options{
        {tr("SMB / Windows Share"), tr("Windows, macOS, Linux shares"), "pc", kSMB},
        {tr("WebDAV"), tr("Nextcloud, ownCloud, SharePoint"), "globe", kWebDAV},
        {tr("SFTP / SSH"), tr("Linux, Unix, NAS servers"), "terminal", kSFTP},
        {tr("S3 / R2 / B2"), tr("AWS, Cloudflare, Backblaze"), "cloud", kS3},
        {tr("Synology Drive"), tr("Synology NAS via SMB"), "externaldrive.connected.to.line.below",
         QStringLiteral("synology")},
        {tr("QNAP"), tr("QNAP NAS via SMB"), "externaldrive", QStringLiteral("qnap")},
        {tr("TrueNAS"), tr("TrueNAS SCALE/CORE via SMB"), "server.rack", QStringLiteral("truenas")},
        {tr("Tailscale Peer"), tr("Auto-detect protocol from port scan"), "network", QStringLiteral("tailscale")},
        {tr("Import from App"), tr("Mountain Duck, Transmit, Cyberduck"), "square.and.arrow.down",
         QStringLiteral("import")},
    };
    return options;
}

const std::vector<MountWizardModel::S3Preset>& MountWizardModel::s3Presets() {
    static const std::vector<S3Preset> presets{
        {QStringLiteral("aws"), tr("AWS S3"), QStringLiteral("https://s3.amazonaws.com")},
        {QStringLiteral("r2"), tr("Cloudflare R2"), QString()},
        {QStringLiteral("b2"), tr("Backblaze B2"), QStringLiteral("https://s3.us-west-004.backblazeb2.com")},
        {QStringLiteral("wasabi"), tr("Wasabi"), QStringLiteral("https://s3.wasabisys.com")},
        {QStringLiteral("minio"), tr("MinIO"), QStringLiteral("http://127.0.0.1:9000")},
        {QStringLiteral("idrive"), tr("IDrive e2"), QStringLiteral("https://s3.us-west-1.idrivee2.com")},
        {QStringLiteral("scaleway"), tr("Scaleway"), QStringLiteral("https://s3.fr-par.scw.cloud")},
    };
    return presets;
}

int MountWizardModel::defaultPort(const QString& protocolKey) {
    if (protocolKey == kSFTP) return 22;
    if (protocolKey == kWebDAV) return 443;
    return 445;
}

std::optional<std::int64_t> MountWizardModel::parsePort(const QString& text) {
    qsizetype i = 0;
    const bool negative = !text.isEmpty() && text[0] == u'-';
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) i = 1;
    if (i >= text.size()) return std::nullopt;
    // Accumulated towards the sign so that the smallest 64-bit value fits as well.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        if (negative) {
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
    }
    return value;
}

QString MountWizardModel::testFailureMessage(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const QMAdapterError& e) {
        const QString text = QString::fromStdString(e.text());
        switch (e.kind()) {
            case QMAdapterError::Case::notImplemented:
                return tr("Not supported by this protocol: ") + text;
            case QMAdapterError::Case::timeout: {
                const double s = e.seconds();
                // Whole seconds when they can be written as such; otherwise no number at all.
                if (!std::isfinite(s) || std::fabs(s) >= 9.2e18) return tr("Timed out — check the host and port.");
                return tr("Timed out after %1s — check the host and port.")
                    .arg(QString::number(static_cast<std::int64_t>(std::trunc(s))));
            }
            case QMAdapterError::Case::serverError:
                if (e.code() == 401 || e.code() == 403)
                    return tr("Authentication failed (%1) — check username and password.").arg(e.code());
                if (e.code() == 404) return tr("Connected, but the share path was not found (404).");
                if (e.code() >= 1) return tr("Server error %1: ").arg(e.code()) + text;
                return text;
            case QMAdapterError::Case::localIOError:
                return tr("Local error: ") + text;
            case QMAdapterError::Case::conflict:
                return tr("The server reported a version conflict.");
            case QMAdapterError::Case::unsupportedProtocol:
                return tr("Unsupported protocol: ") + text;
            case QMAdapterError::Case::invalidConfiguration:
                return tr("Invalid configuration: ") + text;
            case QMAdapterError::Case::notConnected:
                return tr("Could not establish a connection — check the host and port.");
        }
    } catch (...) {
    }
    return QString::fromStdString(platform::errorDescription(error));
}

std::optional<QString> MountWizardModel::urlHost(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    // The authority as typed: QUrl lower-cases the host it reports.
    const auto sep = text.indexOf(QLatin1String("//"));
    if (sep < 0) return url.host();
    QString authority = text.mid(sep + 2);
    const auto end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0) authority.truncate(end);
    if (const auto at = authority.lastIndexOf(u'@'); at >= 0) authority = authority.mid(at + 1);
    if (authority.startsWith(u'[')) {
        const auto close = authority.indexOf(u']');
        return close > 0 ? authority.mid(1, close - 1) : url.host();
    }
    if (const auto colon = authority.indexOf(u':'); colon >= 0) authority.truncate(colon);
    return authority.isEmpty() ? url.host() : authority;
}

MountWizardModel::MountWizardModel(OnboardingCoordinator& coordinator, int initialStep, QObject* parent)
    : QObject(parent), coordinator_(coordinator) {
    s_.s3Endpoint = s3Presets().front().endpoint;
    s_.wizardStep = std::clamp(initialStep, 0, 3);
    cardTimer_.setSingleShot(true);
    cardTimer_.setInterval(kCardDelayMs);
    connect(&cardTimer_, &QTimer::timeout, this, [this] { setStep(1); });
    successTimer_.setSingleShot(true);
    successTimer_.setInterval(kSuccessDelayMs);
    connect(&successTimer_, &QTimer::timeout, this, [this] { setStep(3); });
}

MountWizardModel::~MountWizardModel() = default;

void MountWizardModel::update() { emit changed(); }

void MountWizardModel::setStep(int step) {
    s_.wizardStep = step;
    update();
}

QString MountWizardModel::effectiveProtocol() const {
    const QString& p = s_.selectedProtocol;
    if (p == QLatin1String("synology") || p == QLatin1String("qnap") || p == QLatin1String("truenas")) return kSMB;
    if (p == QLatin1String("tailscale")) return s_.tailscaleProtocol;
    return p;
}

QString MountWizardModel::currentDisplayName() const {
    return s_.displayName.isEmpty() ? derivedName() : s_.displayName;
}

QString MountWizardModel::derivedName() const {
    const QString p = effectiveProtocol();
    auto hostOr = [this](const QString& fallback) { return s_.host.isEmpty() ? fallback : s_.host; };
    if (p == kSMB) return hostOr(tr("SMB Mount"));
    if (p == kWebDAV) {
        if (s_.webdavURL.isEmpty()) return tr("WebDAV Mount");
        return urlHost(s_.webdavURL).value_or(s_.webdavURL);
    }
    if (p == kSFTP) return hostOr(tr("SFTP Mount"));
    if (p == kS3) return s_.s3Bucket.isEmpty() ? tr("S3 Mount") : s_.s3Bucket;
    return hostOr(tr("Mount"));
}

bool MountWizardModel::canAdvanceFromDetails() const {
    const QString p = effectiveProtocol();
    if (p == kSMB) return !s_.host.isEmpty() && !s_.sharePath.isEmpty();
    if (p == kWebDAV) return !s_.webdavURL.isEmpty() && !webdavURLProblem();
    if (p == kSFTP) return !s_.host.isEmpty() && !s_.username.isEmpty();
    if (p == kS3) return !s_.s3AccessKey.isEmpty() && !s_.s3SecretVal.isEmpty() && !s_.s3Bucket.isEmpty();
    return false;
}

std::optional<QString> MountWizardModel::webdavURLProblem() const {
    // "https://user:password@host/dav": the URL becomes the record's host, shown in lists and
    // messages, so a password in it would be stored and shown in clear.
    const QString& text = s_.webdavURL;
    const auto sep = text.indexOf(QLatin1String("//"));
    QString authority = sep < 0 ? text : text.mid(sep + 2);
    const auto end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0) authority.truncate(end);
    const auto at = authority.lastIndexOf(u'@');
    if (at < 0 || !authority.left(at).contains(u':')) return std::nullopt;
    return tr("Put the password in the Passphrase field.");
}

bool MountWizardModel::hasTypedDetails() const {
    const State fresh;
    for (const QString* typed : {&s_.host, &s_.username, &s_.credential, &s_.webdavURL, &s_.sshKeyPath, &s_.s3Bucket,
                                 &s_.s3AccessKey, &s_.s3SecretVal, &s_.s3Region}) {
        if (!typed->isEmpty()) return true;
    }
    return (s_.displayNameWasManuallyEdited && !s_.displayName.isEmpty()) || s_.sharePath != fresh.sharePath;
}

int MountWizardModel::pickerPort() const {
    const QString key = s_.selectedProtocol == QLatin1String("tailscale") ? s_.tailscaleProtocol : effectiveProtocol();
    return defaultPort(key);
}

void MountWizardModel::chooseCard(const QString& protocolKey) {
    if (protocolKey == QLatin1String("import")) {
        emit importRequested();
        return;
    }
    s_.selectedProtocol = protocolKey;
    s_.port = QString::number(defaultPort(effectiveProtocol()));
    cardTimer_.start();
    update();
}

void MountWizardModel::typeDisplayName(const QString& v) {
    s_.displayNameWasManuallyEdited = true;
    s_.displayName = v;
    update();
}

void MountWizardModel::typeHost(const QString& v) {
    s_.host = v;
    if (!s_.displayNameWasManuallyEdited) s_.displayName = v;
    update();
}

void MountWizardModel::typeWebdavURL(const QString& v) {
    s_.webdavURL = v;
    if (!s_.displayNameWasManuallyEdited) s_.displayName = urlHost(v).value_or(v);
    update();
}

void MountWizardModel::typeS3Bucket(const QString& v) {
    s_.s3Bucket = v;
    if (!s_.displayNameWasManuallyEdited) s_.displayName = v;
    update();
}

void MountWizardModel::setField(Field field, const QString& v) {
    QString* target = nullptr;
    switch (field) {
        case Field::port: target = &s_.port; break;
        case Field::sharePath: target = &s_.sharePath; break;
        case Field::username: target = &s_.username; break;
        case Field::credential: target = &s_.credential; break;
        case Field::sshKeyPath: target = &s_.sshKeyPath; break;
        case Field::s3Endpoint: target = &s_.s3Endpoint; break;
        case Field::s3AccessKey: target = &s_.s3AccessKey; break;
        case Field::s3SecretVal: target = &s_.s3SecretVal; break;
        case Field::s3Region: target = &s_.s3Region; break;
    }
    *target = v;
    update();
}

void MountWizardModel::setUseTailscale(bool on) {
    s_.useTailscale = on;
    update();
}

void MountWizardModel::setTailscaleProtocol(const QString& key) {
    s_.tailscaleProtocol = key;
    update();
}

void MountWizardModel::setSftpAuth(SFTPAuth auth) {
    s_.sftpAuth = auth;
    update();
}

void MountWizardModel::chooseS3Preset(const QString& id) {
    if (id == s_.s3PresetID) return;
    s_.s3PresetID = id;
    const auto& presets = s3Presets();
    const auto it = std::find_if(presets.begin(), presets.end(), [&id](const S3Preset& p) { return p.id == id; });
    if (it != presets.end() && !it->endpoint.isEmpty()) s_.s3Endpoint = it->endpoint;
    update();
}

void MountWizardModel::pickPeer(const QString& address) {
    if (address == s_.tailscaleSelectedIP) return;
    s_.tailscaleSelectedIP = address;
    if (!address.isEmpty()) {
        if (effectiveProtocol() == kWebDAV) {
            // An IPv6 address (it holds colons) is bracketed in a URL.
            const bool v6 = address.contains(u':') && !address.startsWith(u'[');
            s_.webdavURL = QStringLiteral("https://") + (v6 ? u'[' + address + u']' : address);
        } else {
            s_.host = address;
        }
    }
    update();
}

void MountWizardModel::next() {
    if (!canAdvanceFromDetails()) return;
    // A success (or failure) belongs to the details it tested; changed details are tested afresh.
    if (s_.testState != TestState::idle() && testedSignature() != lastTested_) {
        ++testTicket_;
        successTimer_.stop();
        s_.testState = TestState::idle();
    }
    setStep(2);
}

void MountWizardModel::back() {
    if (s_.wizardStep < 1) return;
    // A success shown a moment ago no longer moves on: the user chose to go back.
    successTimer_.stop();
    s_.saveError.reset();
    s_.wizardStep -= 1;
    if (s_.wizardStep == 0) s_.displayNameWasManuallyEdited = false;
    update();
}

void MountWizardModel::cancel() { coordinator_.advance(); }

std::string MountWizardModel::testedSignature() const {
    Mount m = buildMount();
    const auto extras = buildExtras();
    const QString& secret = effectiveProtocol() == kS3 ? s_.s3SecretVal : s_.credential;
    nlohmann::json j = m;
    for (const char* volatileField : {"uuid", "createdAt", "displayName", "isEnabled"}) j.erase(volatileField);
    j["secret"] = str(secret);
    j["region"] = extras.s3Region;
    j["key"] = extras.sshKeyPath;
    return j.dump();
}

void MountWizardModel::startTest() {
    if (s_.testState.kind == TestState::Kind::running) return;
    s_.testState = TestState::running();
    update();
    const unsigned ticket = ++testTicket_;
    const std::string signature = testedSignature();
    Mount mount = buildMount();
    const std::string secret = str(effectiveProtocol() == kS3 ? s_.s3SecretVal : s_.credential);
    const auto extras = buildExtras();
    runInBackground(
        this,
        [mount, secret, extras] {
            auto adapter = MountAdapterFactory::makeAdapter(
                mount, secret, MountAdapterFactory::EncryptionDecision::disabled(), extras);
            try {
                adapter->connect();
                adapter->stat(QMPath::fromString("/"));
            } catch (...) {
                adapter->disconnect();
                throw;
            }
            adapter->disconnect();
        },
        [this, ticket, signature] {
            if (ticket != testTicket_) return;
            if (droppedAsLate(signature)) return;
            lastTested_ = signature;
            s_.testState = TestState::success(tr("Connected to ") + currentDisplayName());
            successTimer_.start();
            update();
            emit testFinished();
        },
        [this, ticket, signature](std::exception_ptr error) {
            if (ticket != testTicket_) return;
            if (droppedAsLate(signature)) return;
            lastTested_ = signature;
            s_.testState = TestState::failure(testFailureMessage(error));
            update();
            emit testFinished();
        });
}

bool MountWizardModel::droppedAsLate(const std::string& signature) {
    // The outcome belongs to the details it tested: when the user went back or changed them while it
    // ran, it says nothing about what is entered now.
    if (s_.wizardStep == 2 && signature == testedSignature()) return false;
    if (s_.testState.kind == TestState::Kind::running) s_.testState = TestState::idle();
    update();
    emit testFinished();
    return true;
}

void MountWizardModel::editDetails() {
    ++testTicket_;
    successTimer_.stop();
    s_.testState = TestState::idle();
    s_.saveError.reset();
    s_.wizardStep = 1;
    update();
}

void MountWizardModel::continueToOptions() {
    if (s_.testState.kind == TestState::Kind::success) setStep(3);
}

void MountWizardModel::presentTestState(const TestState& state) {
    ++testTicket_;
    s_.testState = state;
    update();
}

void MountWizardModel::setContentPolicy(ContentPolicy policy) {
    s_.contentPolicy = policy;
    update();
}

void MountWizardModel::setAutoMountOnLogin(bool on) {
    s_.autoMountOnLogin = on;
    update();
}

Mount MountWizardModel::buildMount() const {
    const QString p = effectiveProtocol();
    Mount m;
    m.uuid = UUID::random();
    m.displayName = str(currentDisplayName());
    m.createdAt = std::chrono::system_clock::now();
    m.encryption = MountEncryption::none;
    m.isEnabled = s_.autoMountOnLogin;
    m.useTLS = true;
    m.useTailscale = s_.useTailscale || s_.selectedProtocol == QLatin1String("tailscale");
    m.username = nonEmpty(s_.username);
    if (p == kWebDAV) {
        m.protocolType = "webdav";
        m.host = str(s_.webdavURL);
        m.sharePath = "/";
        m.useTLS = s_.webdavURL.startsWith(QLatin1String("https"));
    } else if (p == kSFTP) {
        m.protocolType = "sftp";
        m.host = str(s_.host);
        m.port = parsePort(s_.port).value_or(22);
        m.sharePath = "/";
    } else if (p == kS3) {
        m.protocolType = "s3";
        m.host = s_.s3Endpoint.isEmpty() ? std::string(MountAdapterFactory::defaultS3Host) : str(s_.s3Endpoint);
        m.sharePath = str(s_.s3Bucket);
        m.username = nonEmpty(s_.s3AccessKey);
        m.useTailscale = false;
    } else {
        m.protocolType = "smb";
        m.host = str(s_.host);
        m.port = parsePort(s_.port);
        m.sharePath = s_.sharePath.isEmpty() ? "/" : str(s_.sharePath);
        if (p != kSMB) m.useTailscale = false;
    }
    return m;
}

MountAdapterFactory::MountExtras MountWizardModel::buildExtras() const {
    MountAdapterFactory::MountExtras extras;
    const QString p = effectiveProtocol();
    if (p == kS3) extras.s3Region = str(s_.s3Region);
    if (p == kSFTP && s_.sftpAuth == SFTPAuth::authKey && !s_.sshKeyPath.isEmpty()) {
        QString path = s_.sshKeyPath;
        if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) path = QDir::homePath() + path.mid(1);
        extras.sshKeyPath = str(path);
    }
    return extras;
}

std::shared_ptr<QMProtocolAdapter> MountWizardModel::buildAdapter() const {
    const std::string secret = str(effectiveProtocol() == kS3 ? s_.s3SecretVal : s_.credential);
    return MountAdapterFactory::makeAdapter(buildMount(), secret, MountAdapterFactory::EncryptionDecision::disabled(),
                                            buildExtras());
}

void MountWizardModel::save(bool andMount) {
    if (s_.isSaving) return;
    s_.isSaving = true;
    s_.saveError.reset();
    update();
    const Mount mount = buildMount();
    const auto extras = buildExtras();
    const std::string secret = str(effectiveProtocol() == kS3 ? s_.s3SecretVal : s_.credential);
    const ContentPolicy policy = s_.contentPolicy;
    QPointer<MountWizardModel> self(this);
    auto* coordinator = &coordinator_;
    auto finish = [self](std::optional<QString> error) {
        if (!self) return;
        self->s_.isSaving = false;
        self->s_.saveError = std::move(error);
        self->update();
        emit self->saveFinished(!self->s_.saveError);
    };
    // The save belongs to the coordinator, not to this wizard: it runs to its end, and a finished save
    // advances the coordinator even after the wizard was cancelled or closed.
    runInBackground(
        coordinator,
        [mount, extras, secret, policy, andMount]() -> SaveOutcome {
            auto& store = MountStore::shared();
            store.open();
            for (const auto& stored : store.all()) {
                if (stored.host == mount.host && stored.sharePath == mount.sharePath &&
                    stored.protocolType == mount.protocolType) {
                    return {tr("A mount for %1%2 already exists (%3).")
                                .arg(QString::fromStdString(stored.host), QString::fromStdString(stored.sharePath),
                                     QString::fromStdString(stored.displayName))};
                }
            }
            store.upsert(mount);
            try {
                extras.store(mount.uuid);
                if (policy != ContentPolicy::onlineOnly) store.upsertSyncRule(SyncRule{"/", policy}, mount.uuid);
                if (!secret.empty() && !CredentialStore::setPassword(secret, mount.uuid)) throw SecretNotStored();
            } catch (...) {
                // Nothing half-stored: without its secret the mount could not sign in, and a retry
                // must not meet its own record as a duplicate.
                try {
                    store.deleteMount(mount.uuid);
                    MountAdapterFactory::MountExtras::remove(mount.uuid);
                } catch (...) {
                }
                throw;
            }
            try {
                if (andMount) MountRegistrar::shared().registerMount(mount);
            } catch (...) {
                syncLoginItem();
                throw;
            }
            syncLoginItem();
            return {};
        },
        [coordinator, finish](SaveOutcome outcome) {
            if (!outcome.refusal) coordinator->advance();
            finish(outcome.refusal);
        },
        [finish](std::exception_ptr error) { finish(QString::fromStdString(platform::errorDescription(error))); });
}

}  // namespace qm::ui
