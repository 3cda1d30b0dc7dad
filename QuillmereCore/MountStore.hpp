#pragma once
#include "QuillmereCore/Mount.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qm {

namespace sql {
class Database;
}

class MountStoreError : public std::runtime_error {
public:
    enum class Case { notOpen };
    static MountStoreError notOpen() { return MountStoreError(); }
    Case kind() const { return Case::notOpen; }
    friend bool operator==(const MountStoreError&, const MountStoreError&) { return true; }

private:
    MountStoreError() : std::runtime_error("the mount store is not open") {}
};

// The persistent home of every Mount and of its sync rules ("quillmere.db", tables `mounts` and
// `mount_sync_rules`). One serialised connection; every write is one transaction; database errors
// reach the caller unchanged.
class MountStore {
public:
    static MountStore& shared();
    // A store of its own over a private in-memory database, already open, tables in their full form.
    static std::unique_ptr<MountStore> makeForTesting();

    void open();
    bool isOpen() const;
    void upsert(const Mount& mount);
    void deleteMount(const UUID& uuid);
    std::vector<Mount> all();
    std::optional<Mount> fetchByUUID(const UUID& uuid);
    std::vector<SyncRule> syncRules(const UUID& mountUUID);
    void upsertSyncRule(const SyncRule& rule, const UUID& mountUUID);

    MountStore();
    ~MountStore();

private:
    sql::Database& requireOpen();
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<sql::Database> db_;
};

}  // namespace qm
