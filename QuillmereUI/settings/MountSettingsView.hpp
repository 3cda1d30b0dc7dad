#pragma once
// The per-mount settings sheet: General, Sync, Bandwidth, Credentials and Advanced tabs over copies of
// the mount's editable fields and its tuning values in the group suite. "Save" writes the record,
// then the tuning values; "Cancel" writes nothing. The auto-mount toggle updates the autostart entry
// at once; the Credentials tab reveals the stored secret after a fingerprint check.

#include "Platform/Defaults.hpp"
#include "QuillmereCore/Mount.hpp"
#include "QuillmereUI/settings/MountSettingsModel.hpp"

#include <QPointer>
#include <QWidget>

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
