#include "QuillmereFileProvider/KeptModificationTimes.hpp"

#include "Platform/ErrorText.hpp"
#include "Platform/FileProvider/FuseDomainRegistry.hpp"
#include "Platform/SQLite.hpp"
#include "QuillmereCore/QMLog.hpp"
#include "QuillmereFileProvider/QMFileProviderItem.hpp"

#include <chrono>

namespace qm {

namespace {
std::int64_t nanosecondsOf(Date d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}
}  // namespace

KeptModificationTimes& KeptModificationTimes::forDomain(const std::string& domain) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<KeptModificationTimes>> open;
    // Keyed by the file: tests move the group container between domains of the same name.
    auto file = fp::FuseDomainRegistry::dataDirectory(domain) / "modification-times.db";
    std::lock_guard lock(mutex);
    auto& times = open[file];
    if (!times) times = std::make_unique<KeptModificationTimes>(file);
    return *times;
}

KeptModificationTimes::KeptModificationTimes(std::filesystem::path file) : file_(std::move(file)) {}

KeptModificationTimes::~KeptModificationTimes() = default;

void KeptModificationTimes::load() {
    if (loaded_) return;
    loaded_ = true;
    try {
        std::error_code ec;
        std::filesystem::create_directories(file_.parent_path(), ec);
        db_ = sql::Database::open(file_);
        db_->exec("CREATE TABLE IF NOT EXISTS kept_mtime (identifier TEXT PRIMARY KEY, version_tag TEXT NOT NULL, "
                  "mtime_ns INTEGER NOT NULL)");
        auto rows = db_->prepare("SELECT identifier, version_tag, mtime_ns FROM kept_mtime");
        while (rows.step()) {
            times_[rows.columnText(0)] =
                Kept{rows.columnText(1), Date(std::chrono::duration_cast<Date::duration>(
                                             std::chrono::nanoseconds(rows.columnInt64(2))))};
        }
    } catch (...) {
        db_.reset();
        QMLog::fpx().error("Modification times set here are kept in memory only: " +
                           platform::errorDescription(std::current_exception()));
    }
}

void KeptModificationTimes::store(const std::string& identifier, const Kept* kept) {
    if (!db_) return;
    try {
        if (kept) {
            db_->prepare("INSERT OR REPLACE INTO kept_mtime (identifier, version_tag, mtime_ns) VALUES (?, ?, ?)")
                .bindAll(identifier, kept->versionTag, nanosecondsOf(kept->time))
                .run();
        } else {
            db_->prepare("DELETE FROM kept_mtime WHERE identifier = ?").bindAll(identifier).run();
        }
    } catch (...) {
        QMLog::fpx().error("Cannot record the modification time of " + identifier + ": " +
                           platform::errorDescription(std::current_exception()));
    }
}

void KeptModificationTimes::keep(const std::string& identifier, const std::string& versionTag, Date time) {
    std::lock_guard lock(mutex_);
    load();
    auto& kept = times_[identifier];
    kept = Kept{versionTag, time};
    store(identifier, &kept);
}

void KeptModificationTimes::forget(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    load();
    if (times_.erase(identifier)) store(identifier, nullptr);
}

QMItemMetadata KeptModificationTimes::shown(const std::string& identifier, QMItemMetadata metadata) {
    std::lock_guard lock(mutex_);
    load();
    auto it = times_.find(identifier);
    if (it == times_.end()) return metadata;
    // A weak tag of the same version is the same version (a server marks a file written within the
    // last second so).
    if (versionTagsMatch(it->second.versionTag, fileProviderVersionTag(metadata))) {
        metadata.modifiedAt = it->second.time;
    } else {
        times_.erase(it);
        store(identifier, nullptr);
    }
    return metadata;
}

}  // namespace qm
