#include "Platform/SQLite.hpp"

#include <sqlite3.h>

namespace qm::sql {

SQLiteError::SQLiteError(int code, int extendedCode, const std::string& message)
    : std::runtime_error(message), code_(code), extendedCode_(extendedCode) {}

bool SQLiteError::isBusy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

static SQLiteError makeError(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    return SQLiteError(rc & 0xFF, ext, msg);
}

// ---- Statement

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
    o.stmt_ = nullptr;
    o.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
        o.db_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) throw makeError(db_, rc);
}

Statement& Statement::bind(int i, std::nullptr_t) {
    check(sqlite3_bind_null(stmt_, i));
    return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
}
Statement& Statement::bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
}
Statement& Statement::bind(int i, const std::string& v) {
    check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind(int i, const Blob& v) {
    check(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
}
Statement& Statement::bind(int i, const Value& v) {
    std::visit([&](const auto& x) { bind(i, x); }, v);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw makeError(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
std::string Statement::columnName(int i) const {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? n : "";
}
ColumnType Statement::columnType(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}
std::int64_t Statement::columnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::columnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Statement::columnText(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Statement::columnOptionalText(int i) const {
    if (isNull(i)) return std::nullopt;
    return columnText(i);
}
std::optional<std::int64_t> Statement::columnOptionalInt64(int i) const {
    if (isNull(i)) return std::nullopt;
    return columnInt64(i);
}
Blob Statement::columnBlob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    if (!p || n <= 0) return {};
    auto* b = static_cast<const std::uint8_t*>(p);
    return Blob(b, b + n);
}
Value Statement::columnValue(int i) const {
    switch (columnType(i)) {
        case ColumnType::Integer: return columnInt64(i);
        case ColumnType::Float: return columnDouble(i);
        case ColumnType::Text: return columnText(i);
        case ColumnType::Blob: return columnBlob(i);
        case ColumnType::Null: break;
    }
    return nullptr;
}
int Statement::columnIndex(const std::string& name) const {
    for (int i = 0; i < columnCount(); ++i)
        if (columnName(i) == name) return i;
    return -1;
}

// ---- Database

std::unique_ptr<Database> Database::open(const std::filesystem::path& file, int busyTimeoutMs) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        SQLiteError e = makeError(db, rc);
        sqlite3_close_v2(db);
        throw e;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    return std::unique_ptr<Database>(new Database(db));
}

std::unique_ptr<Database> Database::openInMemory() { return open(":memory:", 0); }

Database::~Database() {
    kept_.clear();
    if (db_) sqlite3_close_v2(db_);
}

void Database::fail(int rc) const { throw makeError(db_, rc); }

void Database::exec(const std::string& sql) {
    std::lock_guard lock(mutex_);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw SQLiteError(rc & 0xFF, sqlite3_extended_errcode(db_), msg);
    }
}

Statement Database::prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    return Statement(db_, stmt);
}

Statement& Database::kept(const std::string& sql) {
    auto it = kept_.find(sql);
    if (it == kept_.end()) it = kept_.emplace(sql, prepare(sql)).first;
    return it->second;
}

void Database::transaction(const std::function<void()>& body) { run("BEGIN IMMEDIATE", body); }

void Database::snapshot(const std::function<void()>& body) { run("BEGIN", body); }

void Database::run(const char* begin, const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    exec(begin);
    try {
        body();
        exec("COMMIT");
    } catch (...) {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }

std::vector<std::string> Database::tableColumns(const std::string& table) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> cols;
    auto st = prepare("SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.step()) cols.push_back(st.columnText(0));
    return cols;
}

}  // namespace qm::sql
