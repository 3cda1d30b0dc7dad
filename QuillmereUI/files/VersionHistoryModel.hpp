#pragma once
// The state and rules of a file's version history, apart from its widgets: listing the server-side
// versions, comparing one with the current file and restoring one. Each action is a job that owns its
// connection and its temporary files: it finishes when the view has gone, and reports only to a live
// model. Of two comparisons the one pressed last wins.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/RemoteJobs.hpp"

#include <QAbstractListModel>
#include <QString>

#include <optional>
#include <vector>

namespace qm::ui {

// The two texts of an open comparison.
struct DiffTexts {
    QString old;
    QString current;
};

class VersionHistoryModel : public QAbstractListModel {
    Q_OBJECT
public:
    // A side of a comparison larger than this is not loaded.
    static constexpr std::int64_t maxCompareBytes = 64ll << 20;

    VersionHistoryModel(Mount mount, QMPath path, AdapterSource source = factoryAdapterSource(),
                        QObject* parent = nullptr);
    ~VersionHistoryModel() override;

    const Mount& mount() const { return mount_; }
    const QMPath& path() const { return path_; }
    const std::vector<QMFileVersion>& versions() const { return versions_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<QMFileVersion>& showRestoreConfirm() const { return showRestoreConfirm_; }
    const std::optional<DiffTexts>& showDiff() const { return showDiff_; }
    // The empty state's hint: only for SMB and SFTP mounts.
    bool showsProtocolHint() const;
    // The comparison sheet's file name: the path's last name, "/" for the root.
    QString filename() const;

    void loadVersions();
    // A row's "Compare": loads the version and the current file for the comparison sheet.
    void compare(const QMFileVersion& version);
    // A row's "Restore": asks for confirmation first.
    void requestRestore(const QMFileVersion& version);
    // The confirmation's answers.
    void confirmRestore();
    void cancelRestore();
    // The comparison sheet was closed.
    void closeDiff();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    void stateChanged();
    void versionsLoaded();
    void restoreConfirmationRequested();
    // A comparison finished (showDiff is set) or failed (errorMessage is set).
    void diffFinished();
    // A comparison finished and showDiff holds its texts.
    void diffReady();
    void restoreFinished();

private:
    void restore(const QMFileVersion& version);
    void setVersions(std::vector<QMFileVersion> versions);

    Mount mount_;
    QMPath path_;
    AdapterSource source_;
    std::vector<QMFileVersion> versions_;
    bool isLoading_ = false;
    std::optional<QString> errorMessage_;
    std::optional<QMFileVersion> showRestoreConfirm_;
    std::optional<DiffTexts> showDiff_;
    LoadTickets listings_;
    LoadTickets comparisons_;
};

}  // namespace qm::ui
