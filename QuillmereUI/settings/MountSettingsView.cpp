/*
 * Builds the tabbed settings sheet and moves values between its widgets, a MountSettingsModel and
 * the storage services. Controls write into the model and then call edited(), while
 * refreshFromModel() carries values back to the widgets after a load or a restore. The first show
 * starts a background load, whose result is merged with whatever the user changed in the meantime.
 * Background tasks work on copies of the mount, model or services and leave the widgets to their
 * completion callbacks; a successful save closes the sheet, a failed one leaves it open.
 */
#include "QuillmereUI/settings/MountSettingsView.hpp"

#include "Platform/ErrorText.hpp"
#include "QuillmereCore/BandwidthGate.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/TouchIDManager.hpp"
#include "QuillmereProtocols/SFTP/HostKeyTrust.hpp"
#include "QuillmereProtocols/TLSPins.hpp"
#include "QuillmereUI/settings/BandwidthScheduleView.hpp"
#include "QuillmereUI/kit/LoginItemRule.hpp"
#include "QuillmereUI/kit/Sheet.hpp"
#include "QuillmereUI/kit/QMDesign.hpp"
#include "QuillmereUI/kit/SymbolIcon.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qm::ui {

// The services are functions rather than objects, so the shared store is reached only when a task
// calls it, and a caller can pass replacements to the constructor.
MountSettingsServices MountSettingsServices::standard() {
    MountSettingsServices s;
    s.store = [] () -> MountStore& { return MountStore::shared(); };
    s.suite = [] { return platform::Defaults::suite(BandwidthGate::appGroupSuite); };
    // The two optionals carry three outcomes: an empty outer one means the reveal was not
    // authorised, an empty inner one means it was authorised but no credential could be read, and
    // a full one holds the secret. reveal() stays silent for the first and shows an alert for the
    // second.
    s.revealSecret = [](const Mount& m) -> std::optional<std::optional<std::string>> {
        if (!TouchIDManager::shared().authorizeCredentialReveal(m.host)) return std::nullopt;
        try {
            return CredentialStore::passwordOrThrow(m.uuid);
        } catch (...) {
            return std::optional<std::string>{};
        }
    };
    return s;
}

// ---- The view ----

namespace {

constexpr std::int64_t kTimeoutMin = 5, kTimeoutMax = 120, kTimeoutStep = 5;

// The connection-timeout stepper: 5 to 120 in steps of 5. A loaded value outside that range is shown
// as it is; only a step brings it into the range.
class TimeoutStepper : public QAbstractSpinBox {
public:
    TimeoutStepper(std::function<void(std::int64_t)> onStep, QWidget* parent)
        : QAbstractSpinBox(parent), onStep_(std::move(onStep)) {
        setObjectName(QStringLiteral("connectionTimeout"));
        // The line shows a whole sentence, not a bare number, so typing is turned off and value_
        // remains the only source of the value.
        lineEdit()->setReadOnly(true);
        setMinimumWidth(240);
    }
    std::int64_t value() const { return value_; }
    // Sets the value without calling onStep_, so refreshFromModel() can use it without writing
    // back into the model. It hides QWidget::show() for callers that hold a TimeoutStepper.
    void show(std::int64_t v) {
        value_ = v;
        lineEdit()->setText(QObject::tr("Connection timeout: %1s").arg(v));
        // The repaint asks stepEnabled() again, so the arrows match the new value.
        update();
    }
    void stepBy(int steps) override {
        // Clamping happens after the step: 118 up gives 123 and so 120, while a loaded 300 stepped
        // down gives 295 and also lands on 120. From 120 the next step down is 115.
        const std::int64_t next = std::clamp(value_ + steps * kTimeoutStep, kTimeoutMin, kTimeoutMax);
        // A step that is clamped back to the same value reports nothing, so the model is not
        // edited for it.
        if (next == value_) return;
        show(next);
        onStep_(next);
    }

protected:
    StepEnabled stepEnabled() const override {
        StepEnabled e = StepNone;
        // Outside the range only the arrow leading back is enabled: down for 300, up for 3.
        if (value_ < kTimeoutMax) e |= StepUpEnabled;
        if (value_ > kTimeoutMin) e |= StepDownEnabled;
        return e;
    }

private:
    std::function<void(std::int64_t)> onStep_;
    std::int64_t value_ = 30;
};

QGroupBox* section(const QString& title, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    // A layout constructed with a widget as its parent installs itself there, so callers reach it
    // through box->layout().
    new QVBoxLayout(box);
    return box;
}

// Makes an empty tab page with the common margins. The tab builders cast page->layout() to
// QVBoxLayout, so the layout created here has to stay of that type.
QWidget* form(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    return page;
}

QMessageBox* alert(QWidget* parent, const QString& title, const QString& message, const QString& objectName) {
    // The title heads the alert (a sheet shows no title bar); the message below it is outside text.
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::Ok, parent);
    box->setObjectName(objectName);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message);
    // QMessageBox offers no accessor for this label, so it is looked up by the name Qt gives it.
    // The label exists only once an informative text is set, hence the order; plain text makes
    // markup in an error message show literally.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
    }
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once and the box deletes itself when closed, so the returned pointer is
    // good only while the alert is up.
    box->open();
    return box;
}

// Autostart updates run in the order they were asked for: an older one that starts late is skipped.
void updateLoginItemInOrder(QObject* receiver, std::function<void()> update, std::function<void()> done) {
    // These statics are shared by all sheets in the process, so requests from two open sheets are
    // ordered against each other as well.
    static std::atomic<unsigned> requested{0};
    static std::mutex mutex;
    static unsigned applied = 0;
    // The ticket is drawn at the call, before the task is queued, so it records the order of the
    // requests and not the order in which tasks happen to start.
    const unsigned ticket = ++requested;
    runInBackground(
        receiver,
        [ticket, update = std::move(update)] {
            // Held through update() as well, so two updates cannot overlap and an older one cannot
            // finish after a newer one.
            std::lock_guard lock(mutex);
            // With tickets 1 and 2, if 2 starts first it sets applied to 2, and 1 then returns
            // without running its update. If 1 starts first, both run in order.
            if (ticket < applied) return;
            applied = ticket;
            update();
        },
        std::move(done));
}

// The cast is unchecked and holds because advancedTab() puts nothing but a TimeoutStepper into
// timeout_, whose concrete type is local to this source file.
TimeoutStepper* stepper(QAbstractSpinBox* box) { return static_cast<TimeoutStepper*>(box); }

}  // namespace

// Builds the tabs from the mount alone; the stored tuning values arrive later, through the load
// that the first show starts.
MountSettingsView::MountSettingsView(Mount mount, QWidget* parent, MountSettingsServices services)
    : QWidget(parent), services_(std::move(services)), model_(std::move(mount)) {
    setObjectName(QStringLiteral("MountSettingsView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->setMinimumSize(480, 380);
    auto addTab = [this](QWidget* page, const QString& title, const char* symbol, Tag tag) {
        const int index = tabs_->addTab(page, symbolIcon(symbol, palette().color(QPalette::WindowText)), title);
        // The tag travels with the tab, so selectedTab() and selectTab() work with tags and do not
        // depend on the position of a tab.
        tabs_->tabBar()->setTabData(index, static_cast<int>(tag));
    };
    addTab(generalTab(), tr("General"), "gearshape", general);
    auto* syncPage = form(this);
    syncPage->setObjectName(QStringLiteral("syncTab"));
    static_cast<QVBoxLayout*>(syncPage->layout())->addStretch();
    addTab(syncPage, tr("Sync"), "arrow.triangle.2.circlepath", sync);
    // The editor holds no schedule of its own: it reads the model's through the first function and
    // hands changed ones back through the second, which also updates the Save button.
    schedule_ = new BandwidthScheduleView(
        [this] { return model_.edits().bandwidthSchedule; },
        [this](BandwidthSchedule s) {
            model_.edit([&s](MountSettingsModel::Edits& e) { e.bandwidthSchedule = std::move(s); });
            edited();
        },
        model_.mount().uuid.uuidString(), services_.suite ? services_.suite() : nullptr, this);
    addTab(schedule_, tr("Bandwidth"), "speedometer", bandwidth);
    addTab(credentialsTab(), tr("Credentials"), "key", credentials);
    addTab(advancedTab(), tr("Advanced"), "wrench.and.screwdriver", advanced);
    outer->addWidget(tabs_, 1);

    auto* toolbar = new QHBoxLayout;
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    save_ = new QPushButton(tr("Save"), this);
    save_->setObjectName(QStringLiteral("save"));
    static_cast<QPushButton*>(save_)->setDefault(true);
    toolbar->addStretch();
    toolbar->addWidget(cancel_);
    toolbar->addWidget(save_);
    outer->addLayout(toolbar);
    connect(cancel_, &QPushButton::clicked, this, [this] { dismiss(false); });
    connect(save_, &QPushButton::clicked, this, &MountSettingsView::save);
    // Has to come last, since it touches widgets from several tabs as well as the Save button
    // created just above.
    refreshFromModel();
}

MountSettingsView::~MountSettingsView() {
    // After a switch the entry follows the stored mounts again, saved or not.
    if (model_.loginItemSwitched()) updateLoginItemInOrder(nullptr, [] { syncLoginItem(); }, [] {});
}

QWidget* MountSettingsView::generalTab() {
    auto* page = form(this);
    page->setObjectName(QStringLiteral("generalTab"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    auto* identity = section(tr("Identity"), page);
    auto* nameLabel = new QLabel(tr("Display name"), identity);
    displayName_ = new QLineEdit(identity);
    displayName_->setObjectName(QStringLiteral("displayName"));
    displayName_->setText(QString::fromStdString(model_.edits().displayName));
    nameLabel->setBuddy(displayName_);
    identity->layout()->addWidget(nameLabel);
    identity->layout()->addWidget(displayName_);
    // textEdited fires for typing only, not for setText(), so a refresh of the field does not come
    // back as an edit.
    connect(displayName_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.edit([&text](MountSettingsModel::Edits& e) { e.displayName = text.toStdString(); });
        edited();
    });
    auto* behaviour = section(tr("Behaviour"), page);
    autoMount_ = new QCheckBox(tr("Auto-mount on login"), behaviour);
    autoMount_->setObjectName(QStringLiteral("autoMount"));
    // Set before the signal is connected, so opening the sheet does not count as a switch.
    autoMount_->setChecked(model_.autoMountOnLogin());
    behaviour->layout()->addWidget(autoMount_);
    connect(autoMount_, &QCheckBox::toggled, this, [this](bool on) {
        if (!model_.setAutoMountOnLogin(on)) return;
        edited();
        // The login entry follows the switch at once, without waiting for Save; if the sheet is
        // then cancelled, the destructor aligns the entry with the stored mounts.
        applyLoginItemChange(on);
    });
    layout->addWidget(identity);
    layout->addWidget(behaviour);
    layout->addStretch();
    return page;
}

QWidget* MountSettingsView::credentialsTab() {
    auto* page = form(this);
    page->setObjectName(QStringLiteral("credentialsTab"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    auto* stored = new QGroupBox(page);
    auto* storedRow = new QHBoxLayout(stored);
    auto* lock = new QLabel(stored);
    lock->setPixmap(symbolIcon("lock.fill", QMDesign::textSecondary()).pixmap(16, 16));
    auto* storedText = new QLabel(tr("Credentials stored in the keyring"), stored);
    storedText->setForegroundRole(QPalette::PlaceholderText);
    storedRow->addWidget(lock);
    storedRow->addWidget(storedText, 1);
    layout->addWidget(stored);

    auto* actions = section(tr("Actions"), page);
    auto button = [&](const QString& title, const char* name) {
        auto* b = new QPushButton(title, actions);
        b->setObjectName(QLatin1String(name));
        // Push buttons in a dialog are auto-default, so a focused one would take the Enter key
        // away from Save.
        b->setAutoDefault(false);
        actions->layout()->addWidget(b);
        actions->layout()->setAlignment(b, Qt::AlignLeft);
        return b;
    };
    connect(button(tr("Reveal\u2026"), "reveal"), &QPushButton::clicked, this, &MountSettingsView::reveal);
    connect(button(tr("Re-authenticate"), "reauthenticate"), &QPushButton::clicked, this, [this] {
        auto* box = new QMessageBox(QMessageBox::Information, tr("Re-authentication not yet implemented"),
                                    tr("Re-authentication not yet implemented"), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("reauthAlert"));
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    // Known host keys belong to SSH, so the reset is offered for SFTP mounts only.
    if (model_.mount().protocolType == "sftp") {
        auto* reset = button(tr("Reset known_hosts"), "resetKnownHosts");
        QPalette p = reset->palette();
        p.setColor(QPalette::ButtonText, QMDesign::red());
        reset->setPalette(p);
        connect(reset, &QPushButton::clicked, this, &MountSettingsView::resetKnownHosts);
    }
    layout->addWidget(actions);
    layout->addStretch();
    return page;
}

QWidget* MountSettingsView::advancedTab() {
    auto* page = form(this);
    page->setObjectName(QStringLiteral("advancedTab"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    auto* connection = section(tr("Connection"), page);
    // The callback runs for steps only; values put in by refreshFromModel() go through show() and
    // do not reach it.
    timeout_ = new TimeoutStepper(
        [this](std::int64_t v) {
            model_.edit([v](MountSettingsModel::Edits& e) { e.connectionTimeout = v; });
            edited();
        },
        connection);
    connection->layout()->addWidget(timeout_);
    connection->layout()->setAlignment(timeout_, Qt::AlignLeft);
    auto* security = section(tr("Security"), page);
    allowSelfSigned_ = new QCheckBox(tr("Allow self-signed TLS certificates"), security);
    allowSelfSigned_->setObjectName(QStringLiteral("allowSelfSignedTLS"));
    tlsWarning_ = new QLabel(
        tr("Warning: disabling certificate validation makes the connection vulnerable to man-in-the-middle attacks."),
        security);
    tlsWarning_->setObjectName(QStringLiteral("tlsWarning"));
    tlsWarning_->setWordWrap(true);
    tlsWarning_->setFont(QMDesign::Typography::caption());
    QPalette warn = tlsWarning_->palette();
    warn.setColor(QPalette::WindowText, QMDesign::red());
    tlsWarning_->setPalette(warn);
    pinnedKey_ = new QLabel(security);
    pinnedKey_->setObjectName(QStringLiteral("pinnedKey"));
    // The label shows stored text, so it is never interpreted as markup; it can be selected with
    // the mouse for comparing or copying.
    pinnedKey_->setTextFormat(Qt::PlainText);
    pinnedKey_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pinnedKey_->setFont(QMDesign::Typography::caption());
    pinnedKey_->setForegroundRole(QPalette::PlaceholderText);
    pinnedKey_->setWordWrap(true);
    security->layout()->addWidget(allowSelfSigned_);
    security->layout()->addWidget(tlsWarning_);
    security->layout()->addWidget(pinnedKey_);
    // clicked, unlike toggled, is not emitted by setChecked(), so refreshFromModel() can set the
    // box without causing another edit.
    connect(allowSelfSigned_, &QCheckBox::clicked, this, [this](bool on) {
        model_.edit([on](MountSettingsModel::Edits& e) { e.allowSelfSignedTLS = on; });
        edited();
    });
    auto* restore = new QPushButton(tr("Restore Defaults"), page);
    restore->setObjectName(QStringLiteral("restoreDefaults"));
    restore->setAutoDefault(false);
    connect(restore, &QPushButton::clicked, this, &MountSettingsView::restoreDefaults);
    layout->addWidget(connection);
    layout->addWidget(security);
    layout->addWidget(restore, 0, Qt::AlignLeft);
    layout->addStretch();
    return page;
}

int MountSettingsView::selectedTab() const { return tabs_->tabBar()->tabData(tabs_->currentIndex()).toInt(); }

// A tag that no tab carries leaves the current tab selected.
void MountSettingsView::selectTab(int tag) {
    for (int i = 0; i < tabs_->count(); ++i) {
        if (tabs_->tabBar()->tabData(i).toInt() == tag) tabs_->setCurrentIndex(i);
    }
}

QDialog* MountSettingsView::revealSheet() const { return revealSheet_; }

void MountSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again, for instance after the window was hidden, and the stored values must
    // not be loaded a second time over the user's edits.
    if (loadedOnce_) return;
    loadedOnce_ = true;
    runInBackground(
        this,
        [mount = model_.mount(), suiteOf = services_.suite] {
            // Loads into a model of its own, so the task never touches model_, which the user may
            // be editing meanwhile.
            MountSettingsModel stored(mount);
            if (suiteOf) stored.load(suiteOf().get());
            std::optional<std::string> pin;
            // The fingerprint is read whether or not self-signed certificates are allowed, so
            // ticking the box later can show it without another lookup.
            if (auto url = stored.pinnedServerURL()) pin = QMTLSPins::fingerprint(*url);
            return std::make_pair(stored.edits(), pin);
        },
        [this, before = model_.edits()](std::pair<MountSettingsModel::Edits, std::optional<std::string>> read) {
            auto& stored = read.first;
            pinnedFingerprint_ = read.second;
            if (pinnedFingerprint_)
                pinnedKey_->setText(tr("Pinned server key: ") + QString::fromStdString(*pinnedFingerprint_));
            // Keeps what the user changed meanwhile: a field edited before the load ended keeps the
            // user's value, the others show what is stored.
            const auto& now = model_.edits();
            // A three-way choice per field. With 30 at the start and 60 stored, a user who has
            // stepped to 35 keeps 35, and an untouched field becomes 60. A value changed and then
            // put back to 30 counts as untouched.
            auto keepEdited = [](auto& loaded, const auto& was, const auto& current) {
                if (!(current == was)) loaded = current;
            };
            // The suite holds no name, so the loaded copy carries only the one from the mount
            // record and the field's current text always wins.
            stored.displayName = now.displayName;
            keepEdited(stored.allowSelfSignedTLS, before.allowSelfSignedTLS, now.allowSelfSignedTLS);
            keepEdited(stored.prefetchEnabled, before.prefetchEnabled, now.prefetchEnabled);
            keepEdited(stored.cacheSizeGB, before.cacheSizeGB, now.cacheSizeGB);
            keepEdited(stored.concurrentConnections, before.concurrentConnections, now.concurrentConnections);
            keepEdited(stored.connectionTimeout, before.connectionTimeout, now.connectionTimeout);
            keepEdited(stored.maxRetries, before.maxRetries, now.maxRetries);
            keepEdited(stored.initialBackoffSec, before.initialBackoffSec, now.initialBackoffSec);
            keepEdited(stored.bandwidthSchedule, before.bandwidthSchedule, now.bandwidthSchedule);
            model_.edit([&stored](MountSettingsModel::Edits& e) { e = std::move(stored); });
            refreshFromModel();
            emit loaded();
        },
        [this](std::exception_ptr) { emit loaded(); });
}

// Brings everything that depends on the model's state up to date, so each handler calls it after
// its change. The pinned key appears only when self-signed certificates are allowed and a
// fingerprint was found.
void MountSettingsView::edited() {
    save_->setEnabled(model_.isDirty());
    tlsWarning_->setVisible(model_.edits().allowSelfSignedTLS);
    pinnedKey_->setVisible(model_.edits().allowSelfSignedTLS && pinnedFingerprint_.has_value());
}

void MountSettingsView::refreshFromModel() {
    const auto& e = model_.edits();
    // setText() moves the cursor to the end and drops the selection and undo history, so the field
    // is left alone when its text already matches.
    if (displayName_->text().toStdString() != e.displayName)
        displayName_->setText(QString::fromStdString(e.displayName));
    allowSelfSigned_->setChecked(e.allowSelfSignedTLS);
    stepper(timeout_)->show(e.connectionTimeout);
    // The auto-mount box is not refreshed here, because neither a load nor a restore changes that
    // flag.
    schedule_->refresh();
    edited();
}

void MountSettingsView::restoreDefaults() {
    // Changes the model only; nothing is stored until the sheet is saved.
    model_.restoreDefaults();
    refreshFromModel();
}

void MountSettingsView::applyLoginItemChange(bool enabled) {
    updateLoginItemInOrder(
        this, [uuid = model_.mount().uuid, enabled] { syncLoginItem(uuid, enabled); },
        [this] { emit loginItemUpdated(); });
}

void MountSettingsView::save() {
    runInBackground(
        this,
        [model = model_, services = services_] {
            auto suite = services.suite ? services.suite() : nullptr;
            model.save(services.store(), suite.get());
        },
        [this] {
            // Set before saved() and the dismissal, so code that reacts to either already sees the
            // result.
            savedOk_ = true;
            emit saved();
            dismiss(true);
        },
        [this](std::exception_ptr error) {
            // On failure the sheet is not dismissed: the edits stay in the model and the user can
            // try again after the alert.
            const QString message = QString::fromStdString(platform::errorDescription(error));
            alert(this, tr("Save Failed"), message, QStringLiteral("saveFailedAlert"));
            emit saveFailed(message);
        });
}

void MountSettingsView::dismiss(bool accepted) {
    // window() is the top-level ancestor. Inside a dialog the outcome is passed on as accept or
    // reject; in any other window only this widget closes.
    if (auto* dialog = qobject_cast<QDialog*>(window())) {
        accepted ? dialog->accept() : dialog->reject();
    } else {
        QWidget::close();
    }
}

void MountSettingsView::reveal() {
    runInBackground(
        this, [mount = model_.mount(), revealSecret = services_.revealSecret] { return revealSecret(mount); },
        [this](std::optional<std::optional<std::string>> result) {
            // Without authorisation nothing is shown, but revealFinished() is still emitted below,
            // as it is for the other two outcomes.
            if (result) {
                if (*result) {
                    showRevealSheet(QString::fromStdString(**result));
                } else {
                    alert(this, tr("Error"),
                          tr("No credential found in the keyring for ") + QString::fromStdString(model_.mount().host),
                          QStringLiteral("revealErrorAlert"));
                }
            }
            emit revealFinished();
        });
}

void MountSettingsView::showRevealSheet(const QString& secret) {
    // copyRevealed() takes the secret from this member, so it has to be set before the copy button
    // can be clicked.
    revealedCredential_ = secret;
    // A sheet from an earlier reveal is closed first, so two are not left open side by side.
    if (revealSheet_) revealSheet_->close();
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(32, 32, 32, 32);
    stack->setSpacing(24);
    auto* title = new QLabel(tr("Stored Credential"), content);
    title->setFont(QMDesign::Typography::title3());
    stack->addWidget(title, 0, Qt::AlignHCenter);
    auto* row = new QHBoxLayout;
    auto* field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("credential"));
    field->setPlaceholderText(tr("Credential"));
    field->setEchoMode(QLineEdit::Password);
    field->setText(secret);
    // Disabled, the masked field can be neither edited nor selected; the button beside it is the
    // way to copy the value.
    field->setEnabled(false);
    auto* copy = new QToolButton(content);
    copy->setObjectName(QStringLiteral("copy"));
    copy->setIcon(symbolIcon("doc.on.clipboard", palette().color(QPalette::ButtonText)));
    copy->setAccessibleName(tr("Copy to clipboard"));
    copy->setToolTip(tr("Copy to clipboard"));
    connect(copy, &QToolButton::clicked, this, &MountSettingsView::copyRevealed);
    row->addWidget(field, 1);
    row->addWidget(copy);
    stack->addLayout(row);
    auto* done = new QPushButton(tr("Done"), content);
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    stack->addWidget(done, 0, Qt::AlignHCenter);
    // The height comes from the content's size hint, so the sheet is made after all the children
    // are laid out; the Done button can be connected only once the sheet exists.
    revealSheet_ = makeSheet(this, content, QSize(380, content->sizeHint().height()), QStringLiteral("revealSheet"));
    connect(done, &QPushButton::clicked, revealSheet_.data(), &QDialog::accept);
    revealSheet_->open();
}

void MountSettingsView::copyRevealed() {
    auto* clipboard = QApplication::clipboard();
    clipboard->clear();
    // The text and the hint have to travel in one QMimeData, since a second call on the clipboard
    // would replace the first. The clipboard takes ownership of the object.
    auto* mime = new QMimeData;
    mime->setText(revealedCredential_);
    // Clipboard managers keep no history of it.
    mime->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    clipboard->setMimeData(mime);
}

void MountSettingsView::resetKnownHosts() {
    const Mount& m = model_.mount();
    runInBackground(
        this,
        [host = m.host, port = static_cast<int>(m.port.value_or(22))] { return QMKnownHosts::forget(host, port); },
        [this](bool removed) { emit knownHostsReset(removed); });
}

}  // namespace qm::ui
