/*
 * Lists, compares and restores versions in background jobs and publishes the outcome through the
 * model's fields and signals. The jobs work on copies of the source, mount and path, so they touch
 * no member of the model; the callbacks that receive their results write its state. Listings and
 * comparisons carry a ticket, and a callback whose ticket has been overtaken leaves the state
 * alone. Fields are set before the signals go out, because listeners read them back through the
 * getters.
 */
#include "QuillmereUI/files/VersionHistoryModel.hpp"
#include "QuillmereUI/kit/Formatters.hpp"

#include "Platform/TempFile.hpp"
#include "QuillmereUI/kit/UIThread.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qm::ui {

namespace {

struct TooLargeToCompare : std::runtime_error {
    TooLargeToCompare()
        : std::runtime_error(VersionHistoryModel::tr("the file is too large to compare").toStdString()) {}
};

// The limit itself still passes: 67108864 bytes are accepted and one more throws.
void refuseLarger(std::int64_t bytes) {
    if (bytes > VersionHistoryModel::maxCompareBytes) throw TooLargeToCompare();
}

// The file's bytes as text, ill-formed UTF-8 replaced by U+FFFD.
QString readText(const std::filesystem::path& file) {
    // Checked before the buffer is allocated, and on the downloaded file, because the size in the
    // version list may not match it.
    refuseLarger(static_cast<std::int64_t>(std::filesystem::file_size(file)));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("could not read " + file.string());
    QByteArray bytes(static_cast<qsizetype>(std::filesystem::file_size(file)), Qt::Uninitialized);
    in.read(bytes.data(), bytes.size());
    // The buffer starts uninitialized, so a short read must fail here; otherwise leftover memory
    // would be shown as text.
    if (in.gcount() != bytes.size()) throw std::runtime_error("could not read " + file.string());
    return QString::fromUtf8(bytes);
}

// Empty when no version is marked current; restore() compares two of these results, and two empty
// ones count as equal.
std::optional<std::string> currentID(const std::vector<QMFileVersion>& versions) {
    for (const auto& v : versions) {
        if (v.isCurrentVersion) return v.id;
    }
    return std::nullopt;
}

}  // namespace

VersionHistoryModel::VersionHistoryModel(Mount mount, QMPath path, AdapterSource source, QObject* parent)
    : QAbstractListModel(parent), mount_(std::move(mount)), path_(std::move(path)), source_(std::move(source)) {}

VersionHistoryModel::~VersionHistoryModel() {
    // Running comparisons stop early and clean up; a confirmed restore still runs to its end.
    comparisons_.cancelAll();
    listings_.cancelAll();
}

bool VersionHistoryModel::showsProtocolHint() const {
    return mount_.protocolType == "smb" || mount_.protocolType == "sftp";
}

QString VersionHistoryModel::filename() const {
    return path_.isRoot() ? QStringLiteral("/") : QString::fromStdString(path_.name());
}

void VersionHistoryModel::setVersions(std::vector<QMFileVersion> versions) {
    beginResetModel();
    versions_ = std::move(versions);
    endResetModel();
}

void VersionHistoryModel::loadVersions() {
    const auto ticket = listings_.begin();
    isLoading_ = true;
    emit stateChanged();
    auto finish = [this, ticket](std::vector<QMFileVersion> versions, std::optional<QString> error) {
        // An overtaken listing must not clear isLoading_ either: the newer one may still be
        // running.
        if (!ticket.isCurrent()) return;
        setVersions(std::move(versions));
        errorMessage_ = std::move(error);
        isLoading_ = false;
        emit stateChanged();
        emit versionsLoaded();
    };
    runInBackground(
        this,
        [source = source_, mount = mount_, path = path_] {
            AdapterLease adapter(source, mount);
            // A server without versioning gives an empty list rather than an error, so the view
            // can show its empty page.
            if (!adapter->supportsVersioning()) return std::vector<QMFileVersion>();
            return adapter->listVersions(path);
        },
        [finish](std::vector<QMFileVersion> versions) { finish(std::move(versions), std::nullopt); },
        [finish](std::exception_ptr error) { finish({}, tr("Could not load version history: ") + errorText(error)); });
}

void VersionHistoryModel::compare(const QMFileVersion& version) {
    const auto ticket = comparisons_.begin();
    std::optional<std::int64_t> listedCurrentSize;
    for (const auto& v : versions_) {
        if (v.isCurrentVersion) listedCurrentSize = v.sizeBytes;
    }
    auto failed = [this, ticket](std::exception_ptr error) {
        // This also swallows the JobOvertaken that the job throws when a newer comparison has
        // begun.
        if (!ticket.isCurrent()) return;
        errorMessage_ = tr("Could not load diff: ") + errorText(error);
        emit stateChanged();
        emit diffFinished();
    };
    runInBackground(
        this,
        [source = source_, mount = mount_, path = path_, version, listedCurrentSize, ticket] {
            // Refusing by the listed sizes comes first, before a connection is leased or anything
            // is downloaded.
            refuseLarger(version.sizeBytes);
            if (listedCurrentSize) refuseLarger(*listedCurrentSize);
            AdapterLease adapter(source, mount);
            if (!ticket.isCurrent()) throw JobOvertaken();
            platform::TemporaryFileGuard old(adapter->fetchVersion(path, version.id).temporaryURL);
            if (!ticket.isCurrent()) throw JobOvertaken();
            // The first text is read before the second download starts, so an unreadable or
            // oversized old version ends the job early.
            const QString oldText = readText(old.path());
            platform::TemporaryFileGuard current(adapter->fetch(path, std::nullopt).temporaryURL);
            if (!ticket.isCurrent()) throw JobOvertaken();
            return DiffTexts{oldText, readText(current.path())};
        },
        [this, ticket](DiffTexts texts) {
            if (!ticket.isCurrent()) return;
            showDiff_ = std::move(texts);
            emit stateChanged();
            emit diffReady();
            emit diffFinished();
        },
        failed);
}

void VersionHistoryModel::requestRestore(const QMFileVersion& version) {
    showRestoreConfirm_ = version;
    emit restoreConfirmationRequested();
}

void VersionHistoryModel::confirmRestore() {
    if (!showRestoreConfirm_) return;
    const QMFileVersion version = *showRestoreConfirm_;  // restore() clears the confirmation first
    restore(version);
}

void VersionHistoryModel::cancelRestore() { showRestoreConfirm_.reset(); }

void VersionHistoryModel::closeDiff() {
    if (!showDiff_) return;
    showDiff_.reset();
    emit stateChanged();
}

// Puts an older version back by uploading its content as the new current one. There is no ticket
// here, so the result is reported whenever the job ends. The id of the listed current version is
// taken in the capture, before the job starts, and later compared with what the server lists then.
void VersionHistoryModel::restore(const QMFileVersion& version) {
    showRestoreConfirm_.reset();
    isLoading_ = true;
    emit stateChanged();
    runInBackground(
        this,
        [source = source_, mount = mount_, path = path_, version, listedCurrent = currentID(versions_)] {
            AdapterLease adapter(source, mount);
            // Restoring replaces the current content: only where the server keeps it as a version.
            if (!adapter->keepsReplacedVersions()) {
                throw std::runtime_error("the server would not keep the current version (versioning is not enabled)");
            }
            // The state that is replaced must be the one the list showed as current; the upload then
            // expects exactly that state, so a write landing meanwhile is refused as a conflict.
            const QMItemMetadata current = adapter->stat(path);
            // The order matters: stat() comes first, so a write between it and this listing can
            // show up as a different current id, while a later write no longer matches the version
            // passed to upload().
            if (currentID(adapter->listVersions(path)) != listedCurrent) {
                throw std::runtime_error("the file changed on the server since the list was loaded");
            }
            platform::TemporaryFileGuard file(adapter->fetchVersion(path, version.id).temporaryURL);
            adapter->upload(path, file.path(), current.version);
            // Listing again brings in the restored state without a separate load.
            return adapter->listVersions(path);
        },
        [this](std::vector<QMFileVersion> versions) {
            setVersions(std::move(versions));
            errorMessage_.reset();
            isLoading_ = false;
            emit stateChanged();
            emit restoreFinished();
        },
        [this](std::exception_ptr error) {
            // A failed restore keeps the old list and only replaces the message.
            errorMessage_ = tr("Restore failed: ") + errorText(error);
            isLoading_ = false;
            emit stateChanged();
            emit restoreFinished();
        });
}

int VersionHistoryModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows exist only under the invalid root index.
    return parent.isValid() ? 0 : static_cast<int>(versions_.size());
}

QVariant VersionHistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& v = versions_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return QString::fromStdString(v.id);
    if (role == Qt::AccessibleTextRole) {
        // What the row shows: date, "Current" for the current version, and size.
        return abbreviatedDateTime(v.modifiedAt) +
               (v.isCurrentVersion ? QStringLiteral(", ") + tr("Current") : QString()) + QStringLiteral(", ") +
               fileByteCount(v.sizeBytes);
    }
    return {};
}

}  // namespace qm::ui
