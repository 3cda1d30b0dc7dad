#pragma once
// Modification times that a program set and the server could not keep (a store without settable
// times, a server that refuses the property): each is kept with the item's version tag in the
// domain's local data and shown in place of the server's time while that version stands. A newer
// version (the item was written again, here or elsewhere) ends it.

#include "Platform/ISO8601.hpp"
#include "QuillmereProtocols/QMProtocolAdapter.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

namespace sql {
class Database;
}

class KeptModificationTimes {
public:
    // The times of one domain, in "modification-times.db" of its local data; one instance per domain
    // and process.
    static KeptModificationTimes& forDomain(const std::string& domain);

    explicit KeptModificationTimes(std::filesystem::path file);
    ~KeptModificationTimes();

    // Keeps `time` for the item while its version tag stays `versionTag`.
    void keep(const std::string& identifier, const std::string& versionTag, Date time);
    // Forgets the item's kept time (it was deleted, or the server now holds the time itself).
    void forget(const std::string& identifier);
    // The metadata as shown: the kept time in place of the server's while the version is the one it
    // was kept with. A time kept for an older version is forgotten.
    QMItemMetadata shown(const std::string& identifier, QMItemMetadata metadata);

private:
    struct Kept {
        std::string versionTag;
        Date time;
    };
    // Opens the file and reads what it holds on first use; failures leave the times in memory only.
    void load();
    void store(const std::string& identifier, const Kept* kept);

    std::filesystem::path file_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::unique_ptr<sql::Database> db_;
    std::map<std::string, Kept> times_;
};

}  // namespace qm
