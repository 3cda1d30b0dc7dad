#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qm::sql {

// Any failure of the database layer: its result code, extended code and message, unchanged.
class SQLiteError : public std::runtime_error {
public:
    SQLiteError(int code, int extendedCode, const std::string& message);
    int code() const { return code_; }
    int extendedCode() const { return extendedCode_; }
    bool isBusy() const;  // SQLITE_BUSY or SQLITE_LOCKED

private:
    int code_;
    int extendedCode_;
};

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Database;

// A prepared statement. Parameters are 1-based, columns 0-based, as in SQLite.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t v);
    Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
    Statement& bind(int index, double v);
    Statement& bind(int index, const std::string& v);
    Statement& bind(int index, const char* v) { return bind(index, std::string(v)); }
    Statement& bind(int index, const Blob& v);
    Statement& bind(int index, const Value& v);
    template <class T>
    Statement& bind(int index, const std::optional<T>& v) {
        if (v) return bind(index, *v);
        return bind(index, nullptr);
    }
    // Binds each value in order from parameter 1.
    template <class... Ts>
    Statement& bindAll(const Ts&... vs) {
        int i = 1;
        (bind(i++, vs), ...);
        return *this;
    }

    // Advances; true while a row is available.
    bool step();
    // Runs a statement that returns no rows to completion.
    void run();
    void reset();

    int columnCount() const;
    std::string columnName(int i) const;
    ColumnType columnType(int i) const;
    bool isNull(int i) const { return columnType(i) == ColumnType::Null; }
    std::int64_t columnInt64(int i) const;
    double columnDouble(int i) const;
    std::string columnText(int i) const;
    std::optional<std::string> columnOptionalText(int i) const;
    std::optional<std::int64_t> columnOptionalInt64(int i) const;
    Blob columnBlob(int i) const;
    Value columnValue(int i) const;
    // Index of a column by name, or -1.
    int columnIndex(const std::string& name) const;

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void check(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// One serialised connection. Every connection waits up to `busyTimeoutMs` for another connection's
// lock (the application and the extension share the files); when the wait runs out the busy error
// reaches the caller.
class Database {
public:
    static constexpr int kDefaultBusyTimeoutMs = 5000;

    static std::unique_ptr<Database> open(const std::filesystem::path& file, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    static std::unique_ptr<Database> openInMemory();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const std::string& sql);
    Statement prepare(const std::string& sql);
    // Runs `use` with this connection's statement for `sql`, prepared on its first use and kept for
    // the connection's life: preparing costs more than the short look-ups that repeat it. The
    // statement is reset and its bindings cleared after `use`, so it never holds a read open.
    template <class Use>
    decltype(auto) withStatement(const std::string& sql, Use&& use) {
        std::lock_guard lock(mutex_);
        struct Reset {
            Statement& statement;
            ~Reset() { statement.reset(); }
        } reset{kept(sql)};
        return use(reset.statement);
    }
    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; any exception rolls back and is rethrown.
    void transaction(const std::function<void()>& body);
    // Runs `body` inside BEGIN ... COMMIT: its reads see one state of the database and take the
    // file's locks once, where each statement on its own takes and drops them. Any exception ends
    // the transaction and is rethrown.
    void snapshot(const std::function<void()>& body);
    std::int64_t lastInsertRowId() const;
    int changes() const;
    // Column names of a table, in table order (empty when the table does not exist).
    std::vector<std::string> tableColumns(const std::string& table);

    std::recursive_mutex& mutex() { return mutex_; }
    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    [[noreturn]] void fail(int rc) const;
    Statement& kept(const std::string& sql);
    void run(const char* begin, const std::function<void()>& body);
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    std::unordered_map<std::string, Statement> kept_;
};

}  // namespace qm::sql
