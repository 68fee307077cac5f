/*
 * Wraps the SQLite C API in owning types and turns its failures into CodedError values.
 * SqliteConnection owns a database handle. SqliteStatement owns a prepared statement and keeps the
 * connection's raw handle for error text. SqliteTransaction issues ROLLBACK on destruction unless
 * commit succeeded. The usual path is to prepare with bound parameters, step, then read typed
 * columns by index or by name. The free helpers wrap the common patterns of running a statement,
 * running a batch and asking for a boolean. Errors that SQLite reports use CodedError::db with its
 * code; type and shape mismatches found by this wrapper use CodedError::db_layer.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "text.hpp"

namespace mivak {

namespace {

// A null handle has no error state to read, so it is reported as SQLITE_NOMEM.
CodedError error_of(sqlite3* db) {
    if (!db) return CodedError::db(SQLITE_NOMEM, "out of memory");
    return CodedError::db(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Keeps the caller's code rather than the handle's extended code, and uses the code's generic text
// when there is no handle.
CodedError error_of_code(sqlite3* db, int code) {
    return CodedError::db(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// For example, NULL in column 2 where TEXT is wanted gives "column 2 holds NULL, expected TEXT".
CodedError wrong_type(int index, int type, std::string_view wanted) {
    return CodedError::db_layer("column " + std::to_string(index) + " holds " + type_name(type) + ", expected " +
                                std::string(wanted));
}

}  // namespace

// Turns off SQLite's memory-use statistics. sqlite3_config only takes effect before the library is
// initialised, and its result is ignored here.
void configure_sqlite_library() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

SqlValue sql_text_or_null(const std::optional<std::string>& text) {
    return text ? SqlValue(*text) : SqlValue(std::monostate{});
}

Result<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    // On failure sqlite3_open_v2 may still hand back a handle. Its message is read first and the
    // handle is then closed, which is harmless when it is null.
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        CodedError error = db ? CodedError::db(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                              : CodedError::db(rc, sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return error;
    }
    // Extended result codes are enabled so later errors carry the finer extended codes.
    sqlite3_extended_result_codes(db, 1);
    return SqliteConnection(db);
}

// The moved-from object holds a null handle, so its destructor closes nothing.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SqliteConnection::~SqliteConnection() {
    if (db_) sqlite3_close_v2(db_);
}

CodedError SqliteConnection::last_error() const { return error_of(db_); }

// With autocommit off, a transaction is open; a closed connection reports false.
bool SqliteConnection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Status SqliteConnection::close() {
    if (!db_) return {};
    // sqlite3_close fails, for example with SQLITE_BUSY, while statements are still unfinalised.
    // The fallback sqlite3_close_v2 then defers the close until they are finalised, and the handle
    // is forgotten either way.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        CodedError error = error_of_code(db_, rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return error;
    }
    db_ = nullptr;
    return {};
}

Result<SqliteStatement> SqliteStatement::prepare(SqliteConnection& connection, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    // The explicit length means `sql` need not be null-terminated. Only the first statement is
    // compiled; any following text is ignored.
    int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK) return connection.last_error();
    // Empty or comment-only SQL compiles to no statement, which is reported as an error.
    if (!statement) return CodedError::db_layer("empty statement");
    return SqliteStatement(statement, connection.handle());
}

Result<SqliteStatement> SqliteStatement::prepare(SqliteConnection& connection, std::string_view sql,
                                     const std::vector<SqlValue>& params) {
    MIVAK_TRY(SqliteStatement statement, prepare(connection, sql));
    // SQLite parameters are numbered from 1, so params[0] binds to ?1.
    for (std::size_t i = 0; i < params.size(); ++i) MIVAK_TRY_STATUS(statement.bind(static_cast<int>(i) + 1, params[i]));
    return statement;
}

// Only ownership of the statement moves; the connection handle is copied because it is still used
// for error text.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), db_(other.db_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        if (statement_) sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    if (statement_) sqlite3_finalize(statement_);
}

CodedError SqliteStatement::error() const { return error_of(db_); }

Status SqliteStatement::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(statement_, index);
    } else if (auto* integer = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(statement_, index, *integer);
    } else if (auto* real = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(statement_, index, *real);
    } else if (auto* text = std::get_if<std::string>(&value)) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the SqlValue may be destroyed right
        // after binding.
        rc = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        const auto& blob = std::get<SqlBlob>(value).bytes;
        rc = sqlite3_bind_blob64(statement_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return error_of_code(db_, rc);
    return {};
}

Status SqliteStatement::reset() {
    // Resets the statement so it can run again; the existing bindings stay in place.
    int rc = sqlite3_reset(statement_);
    if (rc != SQLITE_OK) return error_of_code(db_, rc);
    return {};
}

Result<bool> SqliteStatement::step() {
    int rc = sqlite3_step(statement_);
    // Any result other than a row or completion is an error, read from the connection's handle.
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error();
}

int SqliteStatement::column_count() const { return sqlite3_column_count(statement_); }

Result<int> SqliteStatement::column_index(std::string_view name) const {
    // Name matching is exact and case-sensitive, and the first match wins when two columns share a
    // name.
    for (int i = 0, n = column_count(); i < n; ++i) {
        const char* column = sqlite3_column_name(statement_, i);
        if (column && name == column) return i;
    }
    return CodedError::db_layer("no column named " + std::string(name));
}

bool SqliteStatement::column_is_null(int index) const { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }

Result<SqlValue> SqliteStatement::column_value(int index) const {
    switch (sqlite3_column_type(statement_, index)) {
        case SQLITE_NULL: return SqlValue(std::monostate{});
        case SQLITE_INTEGER: return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(statement_, index)));
        case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(statement_, index));
        case SQLITE_TEXT: {
            const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
            // A null pointer for a TEXT value means the conversion failed for lack of memory.
            if (!data) return error();
            return SqlValue(std::string(data, sqlite3_column_bytes(statement_, index)));
        }
        default: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, index));
            int size = sqlite3_column_bytes(statement_, index);
            // A null pointer with size 0 is a valid empty blob, so it is only an error when size
            // is positive.
            if (!data && size > 0) return error();
            return SqlValue(SqlBlob{std::string(data ? data : "", size)});
        }
    }
}

Result<std::string> SqliteStatement::column_text(int index) const {
    int type = sqlite3_column_type(statement_, index);
    // No conversion is done: an INTEGER column fails here rather than being turned into text. The
    // text must also be valid UTF-8.
    if (type != SQLITE_TEXT) return wrong_type(index, type, "TEXT");
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    if (!data) return error();
    std::string text(data, sqlite3_column_bytes(statement_, index));
    if (!is_valid_utf8(text)) return CodedError::db_layer("column " + std::to_string(index) + " is not valid UTF-8");
    return text;
}

Result<std::optional<std::string>> SqliteStatement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::optional<std::string>();
    MIVAK_TRY(std::string text, column_text(index));
    return std::optional<std::string>(std::move(text));
}

Result<std::int64_t> SqliteStatement::column_int64(int index) const {
    int type = sqlite3_column_type(statement_, index);
    if (type != SQLITE_INTEGER) return wrong_type(index, type, "INTEGER");
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

Result<double> SqliteStatement::column_real(int index) const {
    int type = sqlite3_column_type(statement_, index);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(statement_, index);
    // Integers are accepted and widened, so a stored 5 reads as 5.0.
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(statement_, index));
    return wrong_type(index, type, "REAL");
}

Result<std::optional<double>> SqliteStatement::column_optional_real(int index) const {
    if (column_is_null(index)) return std::optional<double>();
    MIVAK_TRY(double value, column_real(index));
    return std::optional<double>(value);
}

// Each name-based accessor looks up the column index again on every call.
Result<std::string> SqliteStatement::text(std::string_view name) const {
    MIVAK_TRY(int index, column_index(name));
    return column_text(index);
}

Result<std::optional<std::string>> SqliteStatement::optional_text(std::string_view name) const {
    MIVAK_TRY(int index, column_index(name));
    return column_optional_text(index);
}

Result<std::int64_t> SqliteStatement::int64(std::string_view name) const {
    MIVAK_TRY(int index, column_index(name));
    return column_int64(index);
}

Result<double> SqliteStatement::real(std::string_view name) const {
    MIVAK_TRY(int index, column_index(name));
    return column_real(index);
}

Result<std::optional<double>> SqliteStatement::optional_real(std::string_view name) const {
    MIVAK_TRY(int index, column_index(name));
    return column_optional_real(index);
}

Result<std::int64_t> execute_statement(SqliteConnection& connection, std::string_view sql,
                                       const std::vector<SqlValue>& params) {
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, sql, params));
    MIVAK_TRY(bool has_row, statement.step());
    // execute_statement is only for statements that return no rows; a row is reported as misuse.
    if (has_row) return CodedError::db(SQLITE_MISUSE, "statement returned rows");
    // sqlite3_changes64 counts rows changed by the connection's most recent INSERT, UPDATE or
    // DELETE. After statements such as BEGIN, the value comes from an earlier one.
    return static_cast<std::int64_t>(sqlite3_changes64(connection.handle()));
}

Status execute_batch(SqliteConnection& connection, std::string_view sql) {
    const char* rest = sql.data();
    const char* end = sql.data() + sql.size();
    // Each pass compiles one statement and moves on via the tail pointer. Rows are stepped through
    // and dropped. The first failure stops the batch, and statements already run keep their
    // effects.
    while (rest < end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(connection.handle(), rest, static_cast<int>(end - rest), &raw, &tail) != SQLITE_OK)
            return connection.last_error();
        rest = tail;
        if (!raw) continue;  // white space or a comment
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        // The statement is finalised before the step result is checked, so it is freed on both
        // paths.
        sqlite3_finalize(raw);
        if (rc != SQLITE_DONE) return error_of_code(connection.handle(), rc);
    }
    return {};
}

Result<bool> query_has_row(SqliteConnection& connection, std::string_view sql, const std::vector<SqlValue>& params) {
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, sql, params));
    // True when at least one row comes back; the row itself is not read.
    return statement.step();
}

// The first column of the first row must be an integer, and nonzero means true: SELECT EXISTS(...)
// yields 0 or 1. No row, or a non-integer value, fails.
Result<bool> query_bool(SqliteConnection& connection, std::string_view sql, const std::vector<SqlValue>& params) {
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, sql, params));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return CodedError::db_layer("query returned no row");
    MIVAK_TRY(std::int64_t value, statement.column_int64(0));
    return value != 0;
}

Result<std::vector<SqlValue>> collect_row_values(const SqliteStatement& statement) {
    std::vector<SqlValue> values;
    for (int i = 0, n = statement.column_count(); i < n; ++i) {
        MIVAK_TRY(SqlValue value, statement.column_value(i));
        values.push_back(std::move(value));
    }
    return values;
}

Result<std::vector<bool>> collect_null_flags(const SqliteStatement& statement) {
    std::vector<bool> flags;
    // One flag per column of the current row, true where that column is NULL.
    for (int i = 0, n = statement.column_count(); i < n; ++i) flags.push_back(statement.column_is_null(i));
    return flags;
}

Result<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& connection, std::string_view begin_sql) {
    // The transaction object exists only once the begin statement has succeeded, so a failed BEGIN
    // leaves nothing to roll back.
    MIVAK_TRY_STATUS(execute_statement(connection, begin_sql));
    return SqliteTransaction(connection);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

// Without a successful commit, leaving scope rolls the work back.
SqliteTransaction::~SqliteTransaction() { rollback(); }

Status SqliteTransaction::commit() {
    // A transaction already committed or rolled back commits as a no-op.
    if (!connection_) return {};
    auto committed = execute_statement(*connection_, "COMMIT");
    if (!committed.ok()) {
        rollback();
        return std::move(committed).error();
    }
    // Clearing the connection stops the destructor from rolling back committed work.
    connection_ = nullptr;
    return {};
}

void SqliteTransaction::rollback() {
    // in_transaction is checked because SQLite may already have ended the transaction after some
    // errors. The ROLLBACK result is ignored.
    if (connection_ && connection_->in_transaction()) (void)execute_statement(*connection_, "ROLLBACK");
    connection_ = nullptr;
}

}  // namespace mivak
