#pragma once
// The per-mount settings sheet: General, Sync, Bandwidth, Credentials and Advanced tabs over copies of
// the mount's editable fields and its tuning values in the group suite. "Save" writes the record,
// then the tuning values; "Cancel" writes nothing. The auto-mount toggle updates the autostart entry
// at once; the Credentials tab reveals the stored secret after a fingerprint check.

#include "Platform/Defaults.hpp"
#include "QuillmereCore/BandwidthSchedule.hpp"
#include "QuillmereCore/Mount.hpp"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QAbstractSpinBox;
class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QTabWidget;

namespace qm {
class MountStore;
}

namespace qm::ui {

class BandwidthScheduleView;

// The sheet's values and rules, without widgets.
class MountSettingsModel {
public:
    // The values the dirty check watches, in the order they are hashed.
    struct Edits {
        std::string displayName;
        bool allowSelfSignedTLS = false;
        bool prefetchEnabled = false;
        double cacheSizeGB = 1.0;
        std::int64_t concurrentConnections = 4;
        std::int64_t connectionTimeout = 30;
        std::int64_t maxRetries = 3;
        std::int64_t initialBackoffSec = 2;
        BandwidthSchedule bandwidthSchedule = BandwidthSchedule::unlimited();
    };

    // Key prefixes in the group suite; each is followed by the mount's UUID text.
    static constexpr const char* kCacheSizeGB = "cacheSizeGB_";
    static constexpr const char* kPrefetchEnabled = "prefetchEnabled_";
    static constexpr const char* kConcurrentConnections = "concurrentConnections_";
    static constexpr const char* kConnectionTimeout = "connectionTimeout_";
    static constexpr const char* kMaxRetries = "maxRetries_";
    static constexpr const char* kInitialBackoffSec = "initialBackoffSec_";
    static constexpr const char* kAllowSelfSignedTLS = "allowSelfSignedTLS_";

    explicit MountSettingsModel(Mount mount);

    const Mount& mount() const { return mount_; }
    std::string key(const char* prefix) const;
    const Edits& edits() const { return edits_; }
    bool autoMountOnLogin() const { return autoMountOnLogin_; }
    bool isDirty() const { return isDirty_; }
    // Whether the auto-mount flag was switched since the sheet opened.
    bool loginItemSwitched() const { return loginItemSwitched_; }

    // Applies a change to the edited values; the sheet becomes dirty when they differ afterwards.
    void edit(const std::function<void(Edits&)>& change);
    // Switches the auto-mount flag: always dirties the sheet. False when the flag already had that value.
    bool setAutoMountOnLogin(bool on);
    // The Advanced tab's defaults; the name, the flag and the schedule stay.
    void restoreDefaults();

    // Reads the stored tuning values (each only when it has the expected type) and the schedule
    // (only when it decodes). No suite: nothing changes.
    void load(const platform::Defaults* suite);
    // The record that "Save" writes: the edited fields over the loaded mount, whose other fields
    // (encryption and TLS use among them) are kept.
    Mount record() const;
    // Upserts the record (the store is not opened here), then writes every tuning value and the
    // schedule; with self-signed certificates not allowed, the server's pinned key is forgotten.
    // Throws the store's error before anything is written.
    void save(MountStore& store, platform::Defaults* suite) const;
    // The https address whose key is pinned when self-signed certificates are allowed (WebDAV and S3
    // servers), or nothing.
    std::optional<std::string> pinnedServerURL() const;

private:
    std::size_t hash() const;

    Mount mount_;
    Edits edits_;
    bool autoMountOnLogin_;
    bool isDirty_ = false;
    bool loginItemSwitched_ = false;
    std::size_t lastHash_;
};

// Where the sheet reaches the core; the application uses the shared instances, tests their own.
struct MountSettingsServices {
    std::function<MountStore&()> store;
    std::function<std::shared_ptr<platform::Defaults>()> suite;
    // Fingerprint check, then the keyring read: refused gives nothing; an absent item or a failed
    // read gives an empty optional inside. Runs on a worker.
    std::function<std::optional<std::optional<std::string>>(const Mount&)> revealSecret;

    static MountSettingsServices standard();
};

class MountSettingsView : public QWidget {
    Q_OBJECT
public:
    // Tab tags, apart from the tabs' positions.
    enum Tag { general = 0, sync = 1, bandwidth = 2, credentials = 3, advanced = 5 };

    explicit MountSettingsView(Mount mount, QWidget* parent = nullptr,
                               MountSettingsServices services = MountSettingsServices::standard());
    ~MountSettingsView() override;

    MountSettingsModel& model() { return model_; }
    int selectedTab() const;
    void selectTab(int tag);
    QTabWidget* tabs() const { return tabs_; }
    QAbstractButton* saveButton() const { return save_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    // The reveal sheet while shown.
    QDialog* revealSheet() const;

    // "Save": upsert, tuning values, then the sheet closes; a failure shows "Save Failed".
    void save();
    void reveal();
    void resetKnownHosts();
    void copyRevealed();
    void restoreDefaults();

signals:
    void loaded();
    void saved();
    void saveFailed(const QString& message);
    // The reveal ended: refused, shown, or the "Error" alert.
    void revealFinished();
    void knownHostsReset(bool removed);
    void loginItemUpdated();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* generalTab();
    QWidget* credentialsTab();
    QWidget* advancedTab();
    void edited();
    void applyLoginItemChange(bool enabled);
    void refreshFromModel();
    void dismiss(bool accepted);
    void showRevealSheet(const QString& secret);

    MountSettingsServices services_;
    MountSettingsModel model_;
    bool loadedOnce_ = false;
    bool savedOk_ = false;
    QString revealedCredential_;
    QTabWidget* tabs_ = nullptr;
    QAbstractButton* save_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QLineEdit* displayName_ = nullptr;
    QCheckBox* autoMount_ = nullptr;
    QCheckBox* allowSelfSigned_ = nullptr;
    QLabel* tlsWarning_ = nullptr;
    QLabel* pinnedKey_ = nullptr;
    std::optional<std::string> pinnedFingerprint_;
    QAbstractSpinBox* timeout_ = nullptr;
    BandwidthScheduleView* schedule_ = nullptr;
    QPointer<QDialog> revealSheet_;
};

}  // namespace qm::ui
