// The mount settings sheet over the real mount store and group suite in a private home: what it
// loads, what "Save" writes, when it is dirty, the autostart entry, the credential reveal (real
// keyring) and the SFTP host-key reset.

#include "ui/MountsUITestSupport.hpp"
#include "profiles/BusStandIn.hpp"

#include "Platform/Biometrics.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/LoginItem.hpp"
#include "Platform/TaskPool.hpp"
#include "QuillmereCore/BandwidthGate.hpp"
#include "QuillmereCore/CredentialStore.hpp"
#include "QuillmereCore/MountStore.hpp"
#include "QuillmereCore/TouchIDManager.hpp"
#include "QuillmereProtocols/SFTP/HostKeyTrust.hpp"
#include "QuillmereProtocols/SFTP/SFTPAdapter.hpp"
#include "QuillmereUI/settings/BandwidthScheduleView.hpp"
#include "QuillmereUI/kit/LoginItemRule.hpp"
#include "QuillmereUI/settings/MountSettingsView.hpp"
#include "QuillmereUI/kit/Sheet.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

namespace qm::ui::test {
namespace {

// The group suite that the tests fill beforehand and read back after a save.
std::shared_ptr<platform::Defaults> suite() { return platform::Defaults::suite(BandwidthGate::appGroupSuite); }

// Fixture that opens the sheet for one mount at a time. Tests seed the store and the suite first,
// call open, act on the returned view, then close it through dialog_.
class MountSettingsTest : public MountsUITest {
protected:
    // Values left by an earlier test would be loaded or counted as written: the "nothing stored"
    // case and the check for an empty suite after a failed save both rely on this clearing.
    void SetUp() override {
        MountsUITest::SetUp();
        auto s = suite();
        for (const auto& k : s->keys()) s->remove(k);
    }

    // The sheet as the application shows it: in a window-modal dialog, its stored values loaded.
    MountSettingsView* open(const Mount& m, MountSettingsServices services = MountSettingsServices::standard()) {
        // Replacing owner_ destroys the window of an earlier open, so a test can call this
        // repeatedly.
        owner_ = std::make_unique<QWidget>();
        owner_->show();
        view_ = new MountSettingsView(m, nullptr, std::move(services));
        // Connected before the dialog opens, so the signal is caught however soon the stored
        // values arrive. On return the view shows them, and edits made by the test cannot race
        // with the load.
        QSignalSpy loaded(view_, &MountSettingsView::loaded);
        dialog_ = makeSheet(owner_.get(), view_, QSize(520, 480), QStringLiteral("settingsSheet"));
        dialog_->open();
        EXPECT_TRUE(waitFor(loaded));
        return view_;
    }
    // The tests read "dirty" from the Save button, as the user would.
    bool saveEnabled() const { return view_->saveButton()->isEnabled(); }
    // The prefix brings its own underscore: "maxRetries_" followed by the mount's UUID.
    std::string key(const char* prefix, const Mount& m) const { return prefix + m.uuid.uuidString(); }

    std::unique_ptr<QWidget> owner_;
    // A QPointer turns null when the dialog is deleted; view_ is a plain pointer and does not, so
    // it counts only for the sheet opened last.
    QPointer<QDialog> dialog_;
    MountSettingsView* view_ = nullptr;
};

// What the sheet opens with for what is stored, and whether "Save" is on at once.
TEST_F(MountSettingsTest, LoadsTypedValuesOnly) {
    struct Case {
        const char* name;
        std::function<void(platform::Defaults&, const std::string& uuid)> store;
        std::int64_t timeout, retries;
        bool scheduleHasWindow;
        bool dirty;
    };
    // One window, so a schedule that was decoded can be told from the empty default by its windows
    // alone.
    const std::string scheduleJSON =
        R"({"schedule_version":1,"windows":[{"days":["mon"],"up_kbps":1,"down_kbps":2}],"metered_pause":false})";
    // A stored value counts if its type fits. The integer 60 is loaded and turns Save on, whereas
    // the text "7" under maxRetries_ leaves the default 3 and Save off, and so do bytes that do
    // not decode. A timeout of 1000 is loaded as it is, without being brought into the stepper's
    // range.
    const Case cases[] = {
        {"nothing stored", [](auto&, auto&) {}, 30, 3, false, false},
        {"timeout 60", [](auto& s, auto& u) { s.setInteger("connectionTimeout_" + u, 60); }, 60, 3, false, true},
        {"text under maxRetries_", [](auto& s, auto& u) { s.setString("maxRetries_" + u, "7"); }, 30, 3, false, false},
        {"schedule that does not decode",
         [](auto& s, auto& u) {
             s.setData("bandwidthSchedule_" + u, {'{', 'x'});
         },
         30, 3, false, false},
        {"timeout 1000 kept", [](auto& s, auto& u) { s.setInteger("connectionTimeout_" + u, 1000); }, 1000, 3, false,
         true},
        {"a schedule",
         [&](auto& s, auto& u) {
             s.setData("bandwidthSchedule_" + u, {scheduleJSON.begin(), scheduleJSON.end()});
         },
         30, 3, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mount m = store(makeMount("Office"));
        // The suite is not emptied between cases; the mount's UUID in the key is what keeps them
        // apart.
        c.store(*suite(), m.uuid.uuidString());
        auto* view = open(m);
        const auto& e = view->model().edits();
        EXPECT_EQ(e.connectionTimeout, c.timeout);
        EXPECT_EQ(e.maxRetries, c.retries);
        // These four have no stored value in the cases, so they must show their defaults whatever
        // else was loaded.
        EXPECT_EQ(e.cacheSizeGB, 1.0);
        EXPECT_FALSE(e.prefetchEnabled);
        EXPECT_EQ(e.concurrentConnections, 4);
        EXPECT_EQ(e.initialBackoffSec, 2);
        EXPECT_EQ(!e.bandwidthSchedule.windows.empty(), c.scheduleHasWindow);
        EXPECT_EQ(saveEnabled(), c.dirty);
        auto* stepper = view->findChild<QAbstractSpinBox*>(QStringLiteral("connectionTimeout"));
        EXPECT_EQ(stepper->text(), QStringLiteral("Connection timeout: %1s").arg(c.timeout));
        // The sheet is closed and the pending events are run before the next case opens its own.
        dialog_->reject();
        settle();
    }
}

// The first save writes every tuning value, the allowance and the schedule; the record keeps what
// the sheet does not edit, its encryption and its use of TLS included.
TEST_F(MountSettingsTest, SaveWritesRecordAndKeysKeepingEncryptionAndTLS) {
    // Encryption, TLS and the enabled flag are given values this test does not touch in the sheet,
    // so a save that rebuilt the record from the edited fields alone would be noticed.
    Mount m = makeMount("Vault", "webdav", "dav.example.org");
    m.encryption = MountEncryption::cryptomator;
    m.useTLS = true;
    m.isEnabled = false;
    store(m);
    // Text where an integer belongs: it is passed over on loading, so the sheet opens clean, and
    // the save must then put an integer in its place.
    suite()->setString(key("maxRetries_", m), "seven");
    auto* view = open(m);
    ASSERT_FALSE(saveEnabled());
    auto* name = view->findChild<QLineEdit*>(QStringLiteral("displayName"));
    // The name is cleared by key press because QLineEdit emits textEdited for typing but not for
    // setText.
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Backspace);  // an empty name is saved as it is
    view->findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->click();
    // isHidden asks for the widget's own flag. isVisible would also be false for a warning on a
    // tab that is not in front.
    EXPECT_FALSE(view->findChild<QWidget*>(QStringLiteral("tlsWarning"))->isHidden());
    ASSERT_TRUE(saveEnabled());
    // A successful save closes the dialog by itself, so the test waits for finished and checks
    // that its result code is Accepted, not that of a cancel.
    QSignalSpy closed(dialog_.data(), &QDialog::finished);
    view->saveButton()->click();
    ASSERT_TRUE(waitFor(closed));
    EXPECT_EQ(closed.at(0).at(0).toInt(), QDialog::Accepted);

    auto stored = MountStore::shared().fetchByUUID(m.uuid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->displayName, "");
    EXPECT_EQ(stored->encryption, MountEncryption::cryptomator);
    EXPECT_TRUE(stored->useTLS);
    EXPECT_FALSE(stored->isEnabled);
    EXPECT_EQ(stored->host, "dav.example.org");
    auto s = suite();
    // Of the tuning values just the TLS allowance was changed, yet the untouched ones are stored
    // too, with the defaults the sheet was showing.
    EXPECT_EQ(s->doubleValue(key("cacheSizeGB_", m)), 1.0);
    EXPECT_EQ(s->boolValue(key("prefetchEnabled_", m)), false);
    EXPECT_EQ(s->integer(key("concurrentConnections_", m)), 4);
    EXPECT_EQ(s->integer(key("connectionTimeout_", m)), 30);
    EXPECT_EQ(s->integer(key("maxRetries_", m)), 3);  // the text is replaced by the integer
    EXPECT_EQ(s->integer(key("initialBackoffSec_", m)), 2);
    EXPECT_EQ(s->boolValue(key("allowSelfSignedTLS_", m)), true);
    auto schedule = s->data(key("bandwidthSchedule_", m));
    ASSERT_TRUE(schedule);
    // The schedule was not edited, so what is written must parse back to the unlimited one. It is
    // compared after parsing, which leaves the layout of the JSON text free.
    EXPECT_EQ(BandwidthSchedule::parse(std::string(schedule->begin(), schedule->end())),
              BandwidthSchedule::unlimited());
    // Opened again, the allowance is back on with its warning.
    auto* again = open(*stored);
    EXPECT_TRUE(again->findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->isChecked());
    EXPECT_FALSE(again->findChild<QWidget*>(QStringLiteral("tlsWarning"))->isHidden());
}

// A store that is not open: "Save Failed" with its text, nothing written, the edits and the sheet stay.
TEST_F(MountSettingsTest, SaveFailsWhenStoreIsNotOpen) {
    Mount m = store(makeMount("Office"));
    auto unopened = std::make_shared<MountStore>();  // never opened
    auto services = MountSettingsServices::standard();
    // The view asks for its store through this function. The captured pointer keeps the unopened
    // store alive for as long as the services are held.
    services.store = [unopened]() -> MountStore& { return *unopened; };
    auto* view = open(m, services);
    view->findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->click();
    QSignalSpy failed(view, &MountSettingsView::saveFailed);
    view->saveButton()->click();
    ASSERT_TRUE(waitFor(failed));
    auto* box = view->findChild<QMessageBox*>(QStringLiteral("saveFailedAlert"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), "Save Failed");
    // The alert, the signal and the store's own error must carry the same text, so the reason
    // reaches the user unaltered.
    EXPECT_EQ(box->informativeText(), failed.at(0).at(0).toString());
    EXPECT_EQ(box->informativeText(), QString::fromStdString(MountStoreError::notOpen().what()));
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_TRUE(saveEnabled());
    EXPECT_TRUE(view->model().edits().allowSelfSignedTLS);
    // The suite was emptied in SetUp, so a single key here would mean that settings were written
    // although the record could not be saved.
    EXPECT_TRUE(suite()->keys().empty());
}

// What makes the sheet dirty and what does not.
TEST_F(MountSettingsTest, DirtyTracking) {
    struct Case {
        const char* name;
        std::function<void(MountSettingsView&)> act;
        bool dirty;
    };
    const Case cases[] = {
        {"switching every tab", [](MountSettingsView& v) {
             // The tags in use are 0, 1, 2, 3 and 5. Passing through them and back to the first
             // must not count as an edit.
             for (int tag : {1, 2, 3, 5, 0}) v.selectTab(tag);
         }, false},
        {"Restore Defaults changing nothing", [](MountSettingsView& v) { v.restoreDefaults(); }, false},
        {"a timeout step", [](MountSettingsView& v) {
             v.findChild<QAbstractSpinBox*>(QStringLiteral("connectionTimeout"))->stepUp();
         }, true},
        {"a timeout step and back: still dirty", [](MountSettingsView& v) {
             auto* s = v.findChild<QAbstractSpinBox*>(QStringLiteral("connectionTimeout"));
             // 30 goes to 35 and back to 30, yet Save stays on: dirty records that an edit took
             // place, not that a value differs from the stored one.
             s->stepUp();
             s->stepDown();
         }, true},
        {"a schedule preset", [](MountSettingsView& v) { v.findChild<BandwidthScheduleView*>()->throttled(); }, true},
        {"typing a name", [](MountSettingsView& v) {
             QTest::keyClicks(v.findChild<QLineEdit*>(QStringLiteral("displayName")), "x");
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mount m = store(makeMount("Office"));
        auto* view = open(m);
        c.act(*view);
        EXPECT_EQ(saveEnabled(), c.dirty);
        dialog_->reject();
        settle();
    }
    // The tags stay apart from the positions: the fifth tab is tag 5.
    Mount m = store(makeMount("Office"));
    auto* view = open(m);
    EXPECT_EQ(view->selectedTab(), MountSettingsView::general);
    // Tag 5 selects position 4, because tag 4 is not in use; code that took the tag for a position
    // would go wrong here.
    view->selectTab(MountSettingsView::advanced);
    EXPECT_EQ(view->tabs()->currentIndex(), 4);
    EXPECT_EQ(view->tabs()->tabText(4), "Advanced");
    // An unknown tag leaves the selection where it was.
    view->selectTab(4);  // no such tag
    EXPECT_EQ(view->selectedTab(), MountSettingsView::advanced);
}

// The timeout stepper keeps to 5…120 in steps of 5; a stored value outside is shown unchanged.
TEST_F(MountSettingsTest, TimeoutStepper) {
    struct Case {
        std::int64_t stored;
        // The sign gives the direction and the size gives the number of steps; 0 checks the stored
        // value as loaded.
        int steps;
        std::int64_t expected;
    };
    // Traced: 115 steps to 120, and 120 stays there. Three steps down from 10 reach 5 and stop.
    // Two steps up from 30 give 40. One step down from 1000 lands on 120, not 995, while no step
    // at all leaves 1000 standing.
    const Case cases[] = {{115, 1, 120}, {120, 1, 120}, {10, -3, 5}, {30, 2, 40}, {1000, -1, 120}, {1000, 0, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Mount m = store(makeMount("Office"));
        suite()->setInteger(key("connectionTimeout_", m), c.stored);
        auto* view = open(m);
        auto* stepper = view->findChild<QAbstractSpinBox*>(QStringLiteral("connectionTimeout"));
        for (int i = 0; i < std::abs(c.steps); ++i) c.steps > 0 ? stepper->stepUp() : stepper->stepDown();
        EXPECT_EQ(view->model().edits().connectionTimeout, c.expected);
        EXPECT_EQ(stepper->text(), QStringLiteral("Connection timeout: %1s").arg(c.expected));
        dialog_->reject();
        settle();
    }
    // Restore Defaults: 30 again and the TLS allowance off; the name and the flag stay.
    Mount m = store(makeMount("Office"));
    suite()->setInteger(key("connectionTimeout_", m), 60);
    suite()->setBool(key("allowSelfSignedTLS_", m), true);
    auto* view = open(m);
    // The stored 60 and the stored allowance were loaded when the sheet opened, so both have a
    // default to return to: 30 and off.
    view->restoreDefaults();
    EXPECT_EQ(view->model().edits().connectionTimeout, 30);
    EXPECT_FALSE(view->findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->isChecked());
    EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("tlsWarning"))->isHidden());
    EXPECT_EQ(view->model().edits().displayName, "Office");
}

// Values changed while the stored ones were still being read keep the user's value; the others show
// what is stored.
TEST_F(MountSettingsTest, ALateLoadKeepsWhatTheUserChanged) {
    // The stored values differ from what the user will choose: 60 against 35 and off against on. A
    // load that wrote over the edits would therefore show up in either field. The retries are left
    // alone and must become the stored 7.
    Mount m = store(makeMount("Office"));
    suite()->setInteger(key("connectionTimeout_", m), 60);
    suite()->setInteger(key("maxRetries_", m), 7);
    suite()->setBool(key("allowSelfSignedTLS_", m), false);
    // The read of the stored values waits on its worker until the user has made the edits.
    auto release = std::make_shared<std::promise<void>>();
    // A shared future can be copied, which a closure kept in a std::function must be, and several
    // calls may wait on it.
    std::shared_future<void> gate = release->get_future().share();
    auto services = MountSettingsServices::standard();
    services.suite = [gate] {
        // Only calls from other threads are held back. The promise is fulfilled further down by
        // this very GUI thread, so waiting here on that thread would hang the test.
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) gate.wait();
        return suite();
    };
    // The sheet is built by hand because open waits for loaded, which cannot come before the gate
    // is released.
    owner_ = std::make_unique<QWidget>();
    owner_->show();
    view_ = new MountSettingsView(m, nullptr, std::move(services));
    QSignalSpy loaded(view_, &MountSettingsView::loaded);
    dialog_ = makeSheet(owner_.get(), view_, QSize(520, 480), QStringLiteral("settingsSheet"));
    dialog_->open();
    settle();
    auto* stepper = view_->findChild<QAbstractSpinBox*>(QStringLiteral("connectionTimeout"));
    // The step starts from the default 30, as the stored 60 has not been read yet; after the load
    // it would have given 65.
    stepper->stepUp();  // 30 -> 35
    view_->findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->click();
    // Lets the read go on, now that both edits are in place.
    release->set_value();
    ASSERT_TRUE(waitFor(loaded));
    const auto& e = view_->model().edits();
    EXPECT_EQ(e.connectionTimeout, 35);
    EXPECT_EQ(stepper->text(), QStringLiteral("Connection timeout: 35s"));
    EXPECT_TRUE(e.allowSelfSignedTLS);
    EXPECT_TRUE(view_->findChild<QCheckBox*>(QStringLiteral("allowSelfSignedTLS"))->isChecked());
    EXPECT_EQ(e.maxRetries, 7);
    EXPECT_TRUE(saveEnabled());
}

// The autostart entry exists while any stored mount is enabled (or "Launch at login" is on); an
// unsaved switch counts until the sheet closes.
TEST_F(MountSettingsTest, LoginItemFollowsTheRule) {
    struct Case {
        const char* name;
        bool mountEnabled;
        bool otherEnabled;
        // Whether the entry exists after the click while the sheet is still open, and below
        // whether it exists once the sheet has closed.
        bool afterSwitch;
        bool save;
        bool afterClose;
    };
    // In the first case the switch removes the entry, and cancelling brings it back because the
    // stored mount is still enabled. In the second the other mount holds the entry throughout. In
    // the fourth the unsaved switch adds an entry, and cancelling takes it away again.
    const Case cases[] = {
        {"off, alone, cancelled", true, false, false, false, true},
        {"off, another enabled, cancelled", true, true, true, false, true},
        {"off, alone, saved", true, false, false, true, false},
        {"on, alone, cancelled", false, false, true, false, false},
        {"on, alone, saved", false, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule looks at the stored mounts together, so an enabled one left by the case before
        // would keep the entry alive.
        for (const auto& old : MountStore::shared().all()) MountStore::shared().deleteMount(old.uuid);
        Mount m = makeMount("Office");
        m.isEnabled = c.mountEnabled;
        store(m);
        Mount other = makeMount("Other");
        other.isEnabled = c.otherEnabled;
        store(other);
        // Brings the entry into line with the two new records, so the click below starts from a
        // known state.
        syncLoginItem();
        ASSERT_EQ(platform::LoginItem::isRegistered(), c.mountEnabled || c.otherEnabled);
        auto* view = open(m);
        QSignalSpy updated(view, &MountSettingsView::loginItemUpdated);
        view->findChild<QCheckBox*>(QStringLiteral("autoMount"))->click();
        // The entry is not updated within the click itself, so it is read after the view reports
        // the update.
        ASSERT_TRUE(waitFor(updated));
        EXPECT_EQ(platform::LoginItem::isRegistered(), c.afterSwitch);
        EXPECT_TRUE(saveEnabled());
        if (c.save) {
            QSignalSpy saved(view, &MountSettingsView::saved);
            view->saveButton()->click();
            ASSERT_TRUE(waitFor(saved));
        } else {
            view->cancelButton()->click();
        }
        settle();
        // Closing can leave events and pool work behind. The events run first, since they may hand
        // work to the pool, and then the pool is drained; reading the entry earlier could show the
        // state before the close.
        platform::TaskPool::shared().waitIdle();
        EXPECT_EQ(platform::LoginItem::isRegistered(), c.afterClose);
    }
}

// A stand-in fingerprint reader: a fixed answer, and the reasons it was shown.
struct Reader : platform::BiometricContext {
    bool available;
    bool pass;
    // Shared with the test, so the list outlives the readers that the factory makes.
    std::shared_ptr<std::vector<std::string>> reasons;
    bool canEvaluatePolicy() override { return available; }
    Reply evaluatePolicy(const std::string& reason) override {
        // Noted before the answer is given, so a refused prompt counts as shown too.
        reasons->push_back(reason);
        return pass ? Reply{true, std::nullopt} : Reply{false, std::string("no match")};
    }
};

// Reveal: refused or without a reader nothing happens; an absent item gives the alert; an empty or a
// stored secret opens the masked sheet; "Copy" puts it on the clipboard marked as a secret.
TEST_F(MountSettingsTest, RevealStoredCredential) {
    auto reasons = std::make_shared<std::vector<std::string>>();
    // Installs a factory that builds a reader with the given answers. The inner closure copies its
    // values because it is kept by the manager and runs after this lambda has returned.
    auto reader = [&](bool available, bool pass) {
        TouchIDManager::shared().setContextFactory([=] {
            auto r = std::make_unique<Reader>();
            r->available = available;
            r->pass = pass;
            r->reasons = reasons;
            return r;
        });
    };
    struct Case {
        const char* name;
        bool available, pass;
        // No value means that no item is stored, which is not the same as an item holding an empty
        // secret: the first gives the alert, the second the sheet.
        std::optional<std::string> secret;
        const char* outcome;  // "nothing", "alert", "sheet"
    };
    const Case cases[] = {
        {"no reader", false, true, "pw", "nothing"},
        {"refused", true, false, "pw", "nothing"},
        {"item absent", true, true, std::nullopt, "alert"},
        {"empty secret", true, true, "", "sheet"},
        {"secret", true, true, "s3cr\xC3\xA9t", "sheet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mount m = store(makeMount("Office", "smb", "files.example.org"));
        if (c.secret) {
            ASSERT_TRUE(CredentialStore::setPassword(*c.secret, m.uuid));
        }
        // The factory is replaced before the click, so the prompt that "Reveal" sets off gets this
        // case's answers.
        reader(c.available, c.pass);
        auto* view = open(m);
        view->selectTab(MountSettingsView::credentials);
        QSignalSpy finished(view, &MountSettingsView::revealFinished);
        view->findChild<QPushButton*>(QStringLiteral("reveal"))->click();
        // revealFinished arrives for each of these outcomes, "nothing" included, so the absence of
        // an alert and a sheet is checked after the attempt has ended and not while it is under
        // way.
        ASSERT_TRUE(waitFor(finished));
        auto* alert = view->findChild<QMessageBox*>(QStringLiteral("revealErrorAlert"));
        // Turned into a std::string because comparing two char pointers would compare addresses.
        EXPECT_EQ(alert != nullptr, std::string(c.outcome) == "alert");
        EXPECT_EQ(view->revealSheet() != nullptr, std::string(c.outcome) == "sheet");
        if (alert) {
            EXPECT_EQ(alert->windowTitle(), "Error");
            EXPECT_EQ(alert->text(), "Error");
            EXPECT_EQ(alert->informativeText(), "No credential found in the keyring for files.example.org");
        }
        if (auto* sheet = view->revealSheet()) {
            auto* field = sheet->findChild<QLineEdit*>(QStringLiteral("credential"));
            // Compared as UTF-8 bytes. The last case has a character outside ASCII, so a
            // conversion through a narrower encoding would fail here and again on the clipboard.
            EXPECT_EQ(field->text().toStdString(), *c.secret);
            EXPECT_EQ(field->echoMode(), QLineEdit::Password);
            EXPECT_FALSE(field->isEnabled());
            // Other text is put there first: with the empty secret, an empty clipboard would look
            // the same as a "Copy" that worked.
            QApplication::clipboard()->setText("earlier");
            sheet->findChild<QAbstractButton*>(QStringLiteral("copy"))->click();
            const QMimeData* mime = QApplication::clipboard()->mimeData();
            EXPECT_EQ(mime->text().toStdString(), *c.secret);
            // Clipboard managers that know this hint leave the entry out of their history.
            EXPECT_EQ(mime->data("x-kde-passwordManagerHint"), "secret");
            sheet->findChild<QPushButton*>(QStringLiteral("done"))->click();
            settle();
            EXPECT_EQ(view->revealSheet(), nullptr);
        }
        // The keyring is a real one and would keep the item after the case; the call is made for
        // the case without an item too.
        CredentialStore::deletePassword(m.uuid);
        dialog_->reject();
        settle();
    }
    // Five cases less the one without a reader, which must not prompt, make four. The refused case
    // is among them, and the text names the mount's host.
    EXPECT_EQ(std::count(reasons->begin(), reasons->end(), "Reveal credentials for files.example.org in Quillmere"), 4);
    // The manager is shared by the whole program, so the factory with canned answers must not stay
    // behind for later tests.
    TouchIDManager::shared().setContextFactory([] { return platform::makeFprintdContext(); });
}

// The same through fprintd (a stand-in on a private system bus; the keyring stays on the session
// bus): a matching finger reveals the secret, another finger or no reader leaves everything as it was.
TEST_F(MountSettingsTest, RevealThroughFprintd) {
    // Read before the private bus is created and set again after it, so the keyring is still
    // reached on the session bus. An unset variable becomes an empty string, since a std::string
    // may not be built from a null pointer.
    const std::string sessionBus =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    qm::test::PrivateBus bus;
    qm::test::ScopedEnv keyringBus("DBUS_SESSION_BUS_ADDRESS", sessionBus);
    qm::test::BusService service{bus.address()};
    qm::test::FprintdStandIn fprintd;
    fprintd.serveOn(service);
    service.start();
    TouchIDManager::shared().setContextFactory([] { return platform::makeFprintdContext({std::chrono::seconds(5)}); });
    // One mount and one stored secret serve the three cases, so the reader's answer is the only
    // thing that changes between them.
    Mount m = store(makeMount("Office", "sftp", "sftp.example.org"));
    ASSERT_TRUE(CredentialStore::setPassword("hunter2", m.uuid));
    struct Case {
        const char* name;
        std::function<void(qm::test::FprintdStandIn&)> reader;
        bool revealed;
    };
    const Case cases[] = {
        {"another finger", [](auto& f) { f.verifyScript = {{"verify-no-match", true}}; }, false},
        {"no reader", [](auto& f) { f.hasDevice = false; }, false},
        {"matching finger", [](auto& f) { f.hasDevice = true; f.verifyScript = {{"verify-match", true}}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fprintd.configure(c.reader);
        auto* view = open(m);
        QSignalSpy finished(view, &MountSettingsView::revealFinished);
        view->reveal();
        ASSERT_TRUE(waitFor(finished));
        EXPECT_EQ(view->revealSheet() != nullptr, c.revealed);
        // No alert in any of the three: a finger that does not match and a missing reader pass
        // silently, and the secret does exist.
        EXPECT_EQ(view->findChild<QMessageBox*>(QStringLiteral("revealErrorAlert")), nullptr);
        if (auto* sheet = view->revealSheet()) {
            EXPECT_EQ(sheet->findChild<QLineEdit*>(QStringLiteral("credential"))->text(), "hunter2");
        }
        dialog_->reject();
        settle();
    }
    CredentialStore::deletePassword(m.uuid);
    // Puts back the factory without the option used here, as the manager lives on after the test.
    TouchIDManager::shared().setContextFactory([] { return platform::makeFprintdContext(); });
}

// "Reset known_hosts": only for "sftp"; forgets host:port, 22 when the mount has no port.
TEST_F(MountSettingsTest, ResetKnownHosts) {
    struct Case {
        const char* protocol;
        std::optional<std::int64_t> port;
        bool shown;
    };
    // The protocol is matched by exact spelling: "SFTP" in capitals gets no button, just like the
    // protocols that have no host keys.
    const Case cases[] = {{"sftp", std::nullopt, true}, {"sftp", 2222, true},   {"SFTP", std::nullopt, false},
                          {"smb", std::nullopt, false}, {"webdav", std::nullopt, false}, {"s3", std::nullopt, false}};
    // Two ports of one host and a second host on port 22, so forgetting too much by host or by
    // port would be seen.
    const std::string lines = "h:22 ssh-ed25519 SHA256:a\nh:2222 ssh-ed25519 SHA256:b\nother:22 ssh-ed25519 SHA256:c\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.port.value_or(0)));
        std::filesystem::create_directories(SFTPAdapter::knownHostsURL().parent_path());
        // Written afresh for each case, because a reset in the case before has taken a line out.
        qm::test::writeFile(SFTPAdapter::knownHostsURL(), lines);
        Mount m = store(makeMount("Host", c.protocol, "h", c.port));
        auto* view = open(m);
        auto* reset = view->findChild<QPushButton*>(QStringLiteral("resetKnownHosts"));
        ASSERT_EQ(reset != nullptr, c.shown);
        if (reset) {
            QSignalSpy done(view, &MountSettingsView::knownHostsReset);
            reset->click();
            ASSERT_TRUE(waitFor(done));
            EXPECT_TRUE(done.at(0).at(0).toBool());
            // A mount without a port forgets h:22 and must keep h:2222; the mount on 2222 does the
            // reverse. The entry for the other host stays in both.
            const int port = static_cast<int>(c.port.value_or(22));
            EXPECT_FALSE(QMKnownHosts::hasEntry("h", port));
            EXPECT_TRUE(QMKnownHosts::hasEntry("h", port == 22 ? 2222 : 22));
            EXPECT_TRUE(QMKnownHosts::hasEntry("other", 22));
        }
        dialog_->reject();
        settle();
    }
}

}  // namespace
}  // namespace qm::ui::test
