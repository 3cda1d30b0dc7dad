// The mount wizard on each page and in each test state, a save error, and the Tailscale peer picker
// in its states (over a stand-in "tailscale" tool).
#include "Quillmere/screenshots/Screenshots.hpp"
#include "QuillmereUI/wizard/MountWizardView.hpp"
#include "QuillmereUI/wizard/OnboardingCoordinator.hpp"
#include "QuillmereUI/wizard/TailscalePeerPickerView.hpp"

#include <QFile>

#include <filesystem>

namespace qm::shots {

namespace {

using ui::MountWizardModel;
using Field = MountWizardModel::Field;
using TestState = MountWizardModel::TestState;

ui::MountWizardView* wizard(Context& c, const QString& card, const std::function<void(MountWizardModel&)>& fill = {},
                            int step = 1) {
    auto* view = new ui::MountWizardView(ui::OnboardingCoordinator::shared(), 0);
    view->resize(680, 720);
    view->show();
    auto& m = view->model();
    if (!card.isEmpty()) {
        m.chooseCard(card);
        c.waitUntil([&m] { return m.state().wizardStep == 1; });
    }
    if (fill) fill(m);
    while (m.state().wizardStep < step) {
        if (m.state().wizardStep == 1) m.next();
        else m.continueToOptions();
        if (m.state().wizardStep == 2 && step > 2) m.presentTestState(TestState::success("Connected to nas.local"));
    }
    return view;
}

void smb(MountWizardModel& m) {
    m.typeHost("nas.local");
    m.setField(Field::sharePath, "/Media");
    m.setField(Field::username, "admin");
    m.setField(Field::credential, "secret");
}

const Scene grid("wizard-protocol", [](Context& c) -> QWidget* { return wizard(c, {}, {}, 0); });
const Scene detailsSmb("wizard-details-smb", [](Context& c) -> QWidget* { return wizard(c, "smb", smb); });
const Scene detailsWebdav("wizard-details-webdav", [](Context& c) -> QWidget* {
    return wizard(c, "webdav", [](MountWizardModel& m) {
        m.typeWebdavURL("https://cloud.example.com/remote.php/dav/files/ana");
        m.setField(Field::username, "ana");
    });
});
const Scene detailsSftp("wizard-details-sftp-key", [](Context& c) -> QWidget* {
    return wizard(c, "sftp", [](MountWizardModel& m) {
        m.typeHost("pi.local");
        m.setField(Field::username, "pi");
        m.setSftpAuth(MountWizardModel::SFTPAuth::authKey);
        m.setField(Field::sshKeyPath, "~/.ssh/id_ed25519");
    });
});
const Scene detailsS3("wizard-details-s3", [](Context& c) -> QWidget* {
    return wizard(c, "s3", [](MountWizardModel& m) {
        m.chooseS3Preset("minio");
        m.typeS3Bucket("photos");
        m.setField(Field::s3AccessKey, "minioadmin");
        m.setField(Field::s3SecretVal, "minioadmin");
    });
});
const Scene detailsTailscale("wizard-details-tailscale", [](Context& c) -> QWidget* {
    auto* view = wizard(c, "tailscale", [](MountWizardModel& m) { m.setTailscaleProtocol("sftp"); });
    auto* picker = view->findChild<ui::TailscalePeerPickerView*>();
    c.waitUntil([picker] { return !picker || picker->phase() != ui::TailscalePeerPickerView::Phase::detecting; });
    return view;
});
const Scene testIdle("wizard-test-idle", [](Context& c) -> QWidget* { return wizard(c, "smb", smb, 2); });
const Scene testRunning("wizard-test-running", [](Context& c) -> QWidget* {
    auto* view = wizard(c, "smb", smb, 2);
    view->model().presentTestState(TestState::running());
    return view;
});
const Scene testSuccess("wizard-test-success", [](Context& c) -> QWidget* {
    auto* view = wizard(c, "smb", smb, 2);
    view->model().presentTestState(TestState::success("Connected to nas.local"));
    return view;
});
const Scene testFailure("wizard-test-failure", [](Context& c) -> QWidget* {
    auto* view = wizard(c, "smb", smb, 2);
    view->model().presentTestState(
        TestState::failure("Authentication failed (401) — check username and password."));
    return view;
});
const Scene options("wizard-options", [](Context& c) -> QWidget* { return wizard(c, "smb", smb, 3); });
const Scene saveError("wizard-save-error", [](Context& c) -> QWidget* {
    // The first sample mount again: the duplicate rule refuses it.
    const Mount& existing = c.mounts.at(0);
    auto* view = wizard(c, QString::fromStdString(existing.protocolType), [&existing](MountWizardModel& m) {
        m.typeHost(QString::fromStdString(existing.host));
        m.typeWebdavURL(QString::fromStdString(existing.host));
        m.typeS3Bucket(QString::fromStdString(existing.sharePath));
        m.setField(Field::s3Endpoint, QString::fromStdString(existing.host));
        m.setField(Field::sharePath, QString::fromStdString(existing.sharePath));
        m.setField(Field::username, "u");
        m.setField(Field::s3AccessKey, "k");
        m.setField(Field::s3SecretVal, "s");
    }, 3);
    auto& m = view->model();
    m.save(false);
    c.waitUntil([&m] { return !m.state().isSaving; });
    return view;
});

// A picker over a stand-in tool printing `output` after `delay` seconds (kept for the process).
QWidget* picker(Context& c, const std::string& output, bool waitForProbes = true, const char* delay = "0") {
    const auto tool = std::filesystem::path(qEnvironmentVariable("HOME").toStdString()) / "tailscale-standin";
    QFile f(QString::fromStdString(tool.string()));
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\nsleep " + std::string(delay) + "\ncat <<'END'\n" + output + "\nEND\n").c_str());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    TailscaleDaemon::Environment env;
    if (!output.empty()) env.cliPaths = {tool};
    env.isApplicationRunning = [](const std::string&) { return false; };
    env.reachabilityTimeout = std::chrono::milliseconds(300);
    static std::vector<std::unique_ptr<TailscaleDaemon>> daemons;
    daemons.push_back(std::make_unique<TailscaleDaemon>(env));
    static QString selected = QStringLiteral("127.0.0.1");
    auto* view = new ui::TailscalePeerPickerView(
        22, [] { return selected; }, [](const QString& ip) { selected = ip; }, daemons.back().get());
    view->resize(440, 180);
    view->show();
    if (waitForProbes) {
        int probes = 0;
        QObject::connect(view, &ui::TailscalePeerPickerView::probed, [&probes] { ++probes; });
        c.waitUntil([view, &probes] {
            return view->phase() != ui::TailscalePeerPickerView::Phase::detecting &&
                   (view->phase() != ui::TailscalePeerPickerView::Phase::loaded ||
                    probes == static_cast<int>(view->peers().size()));
        });
    }
    return view;
}

const Scene pickerPeers("picker-peers", [](Context& c) {
    return picker(c, R"({"Peer": {
        "a": {"HostName": "nas", "TailscaleIPs": ["127.0.0.1"], "Online": true},
        "b": {"HostName": "office-pi", "TailscaleIPs": ["127.0.0.2"], "Online": true, "Relay": "fra"},
        "c": {"HostName": "laptop <work>", "TailscaleIPs": ["127.0.0.3"], "Online": false}}})");
});
const Scene pickerEmpty("picker-no-peers", [](Context& c) { return picker(c, "{}"); });
const Scene pickerError("picker-error", [](Context& c) { return picker(c, "this is not JSON"); });
const Scene pickerNotRunning("picker-not-running", [](Context& c) { return picker(c, ""); });
const Scene pickerDetecting("picker-detecting", [](Context& c) { return picker(c, "{}", false, "5"); });

}  // namespace

}  // namespace qm::shots
