#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {

namespace sql {
class Database;
}

class FileProviderIdentityError : public std::runtime_error {
public:
    enum class Case { notOpen };
    static FileProviderIdentityError notOpen() { return FileProviderIdentityError(); }
    Case kind() const { return Case::notOpen; }
    friend bool operator==(const FileProviderIdentityError&, const FileProviderIdentityError&) { return true; }

private:
    FileProviderIdentityError() : std::runtime_error("the item identity store is not open") {}
};

// The stable item identifiers of each File Provider domain and the remote paths they stand for
// (table `fp_identity` of "quillmere.db"). Per domain an identifier names at most one path and a path
// has at most one identifier; identifiers are random UUIDs in canonical upper-case text. One
// serialised connection of its own; every write is one transaction; database errors reach the caller
// unchanged. Every operation but open() throws FileProviderIdentityError::notOpen() until open() has
// succeeded.
class FileProviderIdentityStore {
public:
    static FileProviderIdentityStore& shared();
    // A store of its own over a private in-memory database, already open.
    static std::unique_ptr<FileProviderIdentityStore> makeForTesting();
    // A store of its own that has not been opened.
    static std::unique_ptr<FileProviderIdentityStore> makeUnopenedForTesting();

    // Opens "quillmere.db" beside the mount store and creates the table when missing; nothing when
    // already open. On failure the store stays unopened and a later call tries again.
    void open();

    // The identifier of (domain, path), issued and stored on first request.
    std::string identifier(const std::string& path, const std::string& domain);
    // identifier() for many paths at once, in their order; the new ones are stored in one transaction.
    std::vector<std::string> identifiers(const std::vector<std::string>& paths, const std::string& domain);
    // The identifier of (domain, path) if one was issued; never issues one.
    std::optional<std::string> existingIdentifier(const std::string& path, const std::string& domain);
    // The path bound to the identifier; without a row, an identifier that is itself an absolute path
    // ("/" first, no NUL) stands for that path; otherwise nothing.
    std::optional<std::string> path(const std::string& identifier, const std::string& domain);
    // Binds the identifier to a new path (rename or move), taking the path from any other identifier
    // that held it. When the identifier had a path before, the rows below that path move along with
    // it, and stale rows below the target path (of the item that was replaced) are dropped.
    void rebind(const std::string& identifier, const std::string& toPath, const std::string& domain);
    // Forgets the identifier and the identifiers of everything below its path.
    void forget(const std::string& identifier, const std::string& domain);

    FileProviderIdentityStore();
    ~FileProviderIdentityStore();

private:
    sql::Database& requireOpen();
    std::mutex mutex_;
    std::unique_ptr<sql::Database> db_;
};

}  // namespace qm
