#pragma once
// The state and rules of the file browser, apart from its widgets: the folder being browsed and its
// listing (read page by page over a connection of its own), the mount's content-policy rules and the
// writing of a policy. Listings and rule reads that were overtaken publish nothing.

#include "QuillmereCore/Mount.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"
#include "QuillmereUI/kit/LoadTickets.hpp"
#include "QuillmereUI/kit/RemoteJobs.hpp"

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace qm::ui {

// Reads a whole folder, page by page: stops with JobOvertaken between pages once `ticket` is no longer
// current, and fails when a page hands back the cursor it was asked with (the listing would never end).
std::vector<QMItemMetadata> listFolder(QMProtocolAdapter& adapter, const QMPath& path,
                                       const LoadTickets::Ticket& ticket);
// Folders first, then by name in the user's locale, case-insensitively; equal names keep their order.
void sortForBrowsing(std::vector<QMItemMetadata>& items);
// The paths of the crumbs after the root crumb: "/a", "/a/b", ... up to the folder itself.
std::vector<QMPath> crumbPaths(const QMPath& path);

class FileBrowserModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit FileBrowserModel(Mount mount, AdapterSource source = factoryAdapterSource(), QObject* parent = nullptr);
    ~FileBrowserModel() override;

    const Mount& mount() const { return mount_; }
    const AdapterSource& adapterSource() const { return source_; }
    const std::vector<QMItemMetadata>& items() const { return items_; }
    const QMPath& currentPath() const { return currentPath_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::vector<SyncRule>& syncRules() const { return syncRules_; }

    // The view came on screen: lists the current folder and reads the rules.
    void start();
    // Browses another folder; a path with the same text as the current one starts nothing.
    void setCurrentPath(const QMPath& path);
    // A click on the row: a folder is entered, a file is left alone.
    void activate(int row);
    void loadItems();
    void loadSyncRules();
    // The rule whose path is the item's path text (canonically equivalent, case counts), if any.
    std::optional<SyncRule> ruleFor(const QMItemMetadata& item) const;
    // Writes the policy for the item's path (in the background), then reads the rules again.
    void setPolicy(const QMItemMetadata& item, ContentPolicy policy);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

signals:
    // currentPath, isLoading, errorMessage or items changed.
    void stateChanged();
    // A listing published its outcome (success or failure).
    void listingFinished();
    // A rule read published its outcome.
    void rulesLoaded();
    // A policy write ended (before the reload that follows it).
    void policyWritten();

private:
    Mount mount_;
    AdapterSource source_;
    std::vector<QMItemMetadata> items_;
    QMPath currentPath_;
    bool isLoading_ = false;
    std::optional<QString> errorMessage_;
    std::vector<SyncRule> syncRules_;
    QHash<QString, SyncRule> rulesByPath_;  // keyed by the path in canonical composed form
    LoadTickets listings_;
    LoadTickets ruleReads_;
};

}  // namespace qm::ui
