/*
 * Lists a mount's folder and reads its policy rules in background jobs, then serves both as a list
 * model. A folder change runs through setCurrentPath into loadItems, whose job fetches the pages,
 * sorts them and hands the result back to be swapped in under a model reset. Rules are read
 * separately, indexed by normalized path and looked up whenever a row is described. Listings and
 * rule reads have separate tickets, so starting one kind does not make the other stale.
 */
#include "QuillmereUI/files/FileBrowserModel.hpp"

#include "QuillmereCore/MountStore.hpp"
#include "QuillmereUI/kit/PlainToolTip.hpp"
#include "QuillmereUI/files/FileBrowserRow.hpp"
#include "QuillmereUI/kit/Formatters.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <QCollator>

#include <algorithm>
#include <stdexcept>

namespace qm::ui {

namespace {
// Composes accents, so "e" followed by a combining accent and the single accented letter give the
// same key; case is left alone. Inserting and looking up must both go through here, or a rule and
// its item could miss each other.
QString canonical(const std::string& path) {
    return QString::fromStdString(path).normalized(QString::NormalizationForm_C);
}
}  // namespace

std::vector<QMItemMetadata> listFolder(QMProtocolAdapter& adapter, const QMPath& path,
                                       const LoadTickets::Ticket& ticket) {
    std::vector<QMItemMetadata> items;
    std::optional<QMCursor> cursor;
    for (;;) {
        // Checked before the first request as well, so a job that was overtaken while waiting asks
        // the server for nothing.
        if (!ticket.isCurrent()) throw JobOvertaken();
        QMEnumeration page = adapter.enumerate(path, cursor);
        std::move(page.items.begin(), page.items.end(), std::back_inserter(items));
        // Either sign ends the listing. Going on without a next cursor would ask for the first
        // page again, because an empty cursor is what the first request passes.
        if (!page.hasMore || !page.nextCursor) break;
        if (cursor && *page.nextCursor == *cursor) {
            throw std::runtime_error("the server sent the same page of the folder again");
        }
        cursor = std::move(page.nextCursor);
    }
    return items;
}

// Sorts small keys rather than the items themselves, so each name's collation key is computed once
// instead of at every comparison.
void sortForBrowsing(std::vector<QMItemMetadata>& items) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    struct Keyed {
        bool folder;
        QCollatorSortKey key;
        // The item's position in the unsorted vector, used to fetch it once the keys are in order.
        std::size_t at;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        keyed.push_back(Keyed{items[i].isDirectory, collator.sortKey(QString::fromStdString(items[i].name)), i});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.folder != b.folder) return a.folder;
        return a.key.compare(b.key) < 0;
    });
    std::vector<QMItemMetadata> sorted;
    sorted.reserve(items.size());
    // Each position occurs once among the keys, so no item is moved from twice.
    for (const auto& k : keyed) sorted.push_back(std::move(items[k.at]));
    items = std::move(sorted);
}

// The root has no components and gives an empty result; the caller adds the root crumb itself.
std::vector<QMPath> crumbPaths(const QMPath& path) {
    std::vector<QMPath> out;
    QMPath p;
    for (const auto& name : path.components) {
        p = p.appending(name);
        out.push_back(p);
    }
    return out;
}

FileBrowserModel::FileBrowserModel(Mount mount, AdapterSource source, QObject* parent)
    : QAbstractListModel(parent), mount_(std::move(mount)), source_(std::move(source)) {}

// Makes the tickets of running listings stale, so listFolder stops at its next check instead of
// reading the rest of a folder for a model that is gone.
FileBrowserModel::~FileBrowserModel() { listings_.cancelAll(); }

void FileBrowserModel::start() {
    loadItems();
    loadSyncRules();
}

void FileBrowserModel::setCurrentPath(const QMPath& path) {
    if (path.description() == currentPath_.description()) return;
    // Set before loadItems, which copies it into the job. The previous folder's items stay in the
    // model until the new listing ends.
    currentPath_ = path;
    emit stateChanged();
    loadItems();
}

void FileBrowserModel::activate(int row) {
    if (row < 0 || row >= rowCount()) return;
    const auto& item = items_[static_cast<std::size_t>(row)];
    if (item.isDirectory) setCurrentPath(item.path);
}

void FileBrowserModel::loadItems() {
    const auto ticket = listings_.begin();
    isLoading_ = true;
    errorMessage_.reset();
    emit stateChanged();
    // Shared by success and failure. A failure leaves an empty list, and every field is set before
    // the signals go out, so listeners read a finished state.
    auto finish = [this, ticket](std::optional<std::vector<QMItemMetadata>> listed, std::optional<QString> error) {
        if (!ticket.isCurrent()) return;  // a newer listing owns the state
        beginResetModel();
        items_ = listed ? std::move(*listed) : std::vector<QMItemMetadata>();
        endResetModel();
        errorMessage_ = std::move(error);
        isLoading_ = false;
        emit stateChanged();
        emit listingFinished();
    };
    // The job works on copies, so browsing elsewhere meanwhile cannot change the folder it reads.
    runInBackground(
        this,
        [source = source_, mount = mount_, path = currentPath_, ticket] {
            std::vector<QMItemMetadata> items;
            {
                // The lease ends with this block, so the adapter is not held during the sort.
                AdapterLease adapter(source, mount);
                items = listFolder(*adapter, path, ticket);
            }
            sortForBrowsing(items);
            return items;
        },
        [finish](std::vector<QMItemMetadata> items) { finish(std::move(items), std::nullopt); },
        [finish](std::exception_ptr error) {
            finish(std::nullopt, tr("Could not load folder: ") + errorText(error));
        });
}

void FileBrowserModel::loadSyncRules() {
    const auto ticket = ruleReads_.begin();
    auto apply = [this, ticket](std::vector<SyncRule> rules) {
        if (!ruleReads_.admit(ticket)) return;
        syncRules_ = std::move(rules);
        rulesByPath_.clear();
        for (const auto& rule : syncRules_) {
            const QString key = canonical(rule.path);
            // When two rules normalize to the same key, the first one in the list wins.
            if (!rulesByPath_.contains(key)) rulesByPath_.insert(key, rule);
        }
        // Badges depend on the rules, so all rows are announced as changed. An empty model has no
        // valid first and last index to send.
        if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1));
        emit rulesLoaded();
    };
    // A failed read is published as an empty rule list, so the rows then look as if they had no
    // rules.
    runInBackground(
        this, [uuid = mount_.uuid] { return MountStore::shared().syncRules(uuid); }, apply,
        [apply](std::exception_ptr) { apply({}); });
}

std::optional<SyncRule> FileBrowserModel::ruleFor(const QMItemMetadata& item) const {
    auto it = rulesByPath_.constFind(canonical(item.path.description()));
    if (it == rulesByPath_.constEnd()) return std::nullopt;
    return *it;
}

void FileBrowserModel::setPolicy(const QMItemMetadata& item, ContentPolicy policy) {
    // Runs after a failed write too, so the rows return to what the store really holds.
    auto reload = [this] {
        emit policyWritten();
        loadSyncRules();
    };
    // One mount's choices are written one after the other, so the last choice is the one that stays.
    runInOrder(
        *OrderedQueue::named("sync-rules." + mount_.uuid.uuidString()), this,
        [rule = SyncRule{item.path.description(), policy}, uuid = mount_.uuid] {
            MountStore::shared().upsertSyncRule(rule, uuid);
        },
        reload, [reload](std::exception_ptr) { reload(); });
}

int FileBrowserModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant FileBrowserModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& item = items_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return QString::fromStdString(item.name);
    if (role == Qt::ToolTipRole) return plainToolTip(QString::fromStdString(item.path.description()));
    if (role == Qt::AccessibleTextRole) {
        // What the row shows: name, kind or size, and the policy badge without its symbol.
        const QString badge = policyBadge(ruleFor(item)).text;
        QString text = QString::fromStdString(item.name) + QStringLiteral(", ");
        text += item.isDirectory ? tr("Folder") : (item.size >= 1 ? fileByteCount(item.size) : tr("File"));
        // Drops everything up to the first space, so a symbol followed by " Online" is read as
        // "Online". Without a space indexOf gives -1, the start becomes 0 and the whole text is
        // kept.
        return text + QStringLiteral(", ") + badge.mid(badge.indexOf(QLatin1Char(' ')) + 1);
    }
    return {};
}

}  // namespace qm::ui
