// A thin RAII layer over the SQLite C API: connections, statements, values and transactions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace mivak {

struct SqlBlob {
    std::string bytes;
    bool operator==(const SqlBlob&) const = default;
};

// One SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;

// Process-wide settings of the SQLite library, made once at start-up while the process has a
// single thread and before any connection is opened: the library keeps no memory statistics,
// which it would otherwise update under a global mutex on every allocation and release.
void configure_sqlite_library();

// An optional text as TEXT or NULL.
SqlValue sql_text_or_null(const std::optional<std::string>& text);

// An open database connection, closed when destroyed.
class SqliteConnection {
public:
    // Opens with sqlite3_open_v2 and the given flags, extended result codes on.
    static Result<SqliteConnection> open(const std::filesystem::path& path, int flags);

    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    ~SqliteConnection();

    sqlite3* handle() const { return db_; }
    // The connection's last error as a database error.
    CodedError last_error() const;
    // True while a transaction is open.
    bool in_transaction() const;
    // Closes now and reports a failure to close.
    Status close();

private:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A prepared statement, finalised when destroyed.
class SqliteStatement {
public:
    // Prepares the first statement of `sql`; fails on an empty text.
    static Result<SqliteStatement> prepare(SqliteConnection& connection, std::string_view sql);
    // Prepares and binds the parameters as ?1, ?2, ... in order.
    static Result<SqliteStatement> prepare(SqliteConnection& connection, std::string_view sql,
                                     const std::vector<SqlValue>& params);

    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    ~SqliteStatement();

    Status bind(int index, const SqlValue& value);
    // Rewinds the statement so that it can be bound and run again.
    Status reset();
    // Advances to the next row: true with a row, false at the end.
    Result<bool> step();

    int column_count() const;
    // The index of the named column; a missing column is a database error.
    Result<int> column_index(std::string_view name) const;
    bool column_is_null(int index) const;
    Result<SqlValue> column_value(int index) const;
    // TEXT that is valid UTF-8; any other type or invalid UTF-8 is a database error.
    Result<std::string> column_text(int index) const;
    Result<std::optional<std::string>> column_optional_text(int index) const;
    Result<std::int64_t> column_int64(int index) const;
    // REAL, or INTEGER converted.
    Result<double> column_real(int index) const;
    Result<std::optional<double>> column_optional_real(int index) const;

    // The same readers, by column name.
    Result<std::string> text(std::string_view name) const;
    Result<std::optional<std::string>> optional_text(std::string_view name) const;
    Result<std::int64_t> int64(std::string_view name) const;
    Result<double> real(std::string_view name) const;
    Result<std::optional<double>> optional_real(std::string_view name) const;

private:
    SqliteStatement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
    CodedError error() const;
    sqlite3_stmt* statement_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Runs one statement to its end and returns the number of rows it changed; a statement that
// returns rows fails ("database_unavailable").
Result<std::int64_t> execute_statement(SqliteConnection& connection, std::string_view sql,
                                       const std::vector<SqlValue>& params = {});

// Runs every statement of a text without parameters, discarding any rows they return.
Status execute_batch(SqliteConnection& connection, std::string_view sql);

// Whether the query yields any row.
Result<bool> query_has_row(SqliteConnection& connection, std::string_view sql, const std::vector<SqlValue>& params);

// The first column of the first row read as a boolean integer; no row is a database error.
Result<bool> query_bool(SqliteConnection& connection, std::string_view sql, const std::vector<SqlValue>& params);

// Every column of the current row, in order.
Result<std::vector<SqlValue>> collect_row_values(const SqliteStatement& statement);

// One flag per column of the current row: true when it holds NULL.
Result<std::vector<bool>> collect_null_flags(const SqliteStatement& statement);

// An open transaction that is rolled back when it ends without a commit.
class SqliteTransaction {
public:
    // Executes `begin_sql` ("BEGIN DEFERRED", "BEGIN IMMEDIATE").
    static Result<SqliteTransaction> begin(SqliteConnection& connection, std::string_view begin_sql);

    SqliteTransaction(SqliteTransaction&& other) noexcept;
    SqliteTransaction& operator=(SqliteTransaction&&) = delete;
    ~SqliteTransaction();

    // Commits; when the commit fails and a transaction is still open it is rolled back.
    Status commit();
    // Rolls back now when a transaction is open, ignoring the statement's own error.
    void rollback();

private:
    explicit SqliteTransaction(SqliteConnection& connection) : connection_(&connection) {}
    SqliteConnection* connection_;
};

}  // namespace mivak
