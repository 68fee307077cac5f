/*
 * Opens the mailbox database and brings its schema to kSchemaVersion. open_mailbox ensures the
 * file exists, creating it and its parent directories when allowed. check_or_upgrade_schema then
 * verifies a current schema inside a read transaction or, for an older version, hands over to
 * upgrade_schema, which turns foreign keys off and creates or migrates the schema under BEGIN
 * IMMEDIATE. Every connection from open_connection carries busy_handler, whose waiting follows the
 * calling thread's BusyMode.
 */
#include "store/mailbox.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clock.hpp"
#include "interrupt_flag.hpp"
#include "paths.hpp"
#include "store/migration.hpp"
#include "store/schema.hpp"

namespace mivak {

namespace fs = std::filesystem;

namespace {

// Each thread has its own mode, starting patient; the handler reads it on every call, so a change
// affects waits already under way on this thread.
thread_local BusyMode current_busy_mode = BusyMode::patient;

constexpr int kPatientLastSleepCall = 1001;
constexpr int kInterruptibleCalls = 5000;

// SQLite calls this with the number of earlier calls for the same wait; nonzero retries.
int busy_handler(void*, int calls) {
    int sleep_ms = 0;
    switch (current_busy_mode) {
        case BusyMode::patient:
            if (calls > kPatientLastSleepCall) return 0;
            // Patient waits sleep 1 ms, then 2 ms, then 5 ms for calls 2 to 1000 and 2 ms at call
            // 1001: 1 + 2 + 999 × 5 + 2 = 5000 ms before giving up at call 1002.
            sleep_ms = calls == 0 ? 1 : calls == 1 ? 2 : std::min(5, 5007 - 5 * calls);
            break;
        case BusyMode::fail_fast:
            return 0;
        default:
            // Interruptible waits retry in 1 ms sleeps up to 5000 calls, ending early once an
            // interrupt is seen.
            if (calls >= kInterruptibleCalls || interrupted_now()) return 0;
            sleep_ms = 1;
            break;
    }
    sleep_monotonic(std::chrono::milliseconds(sleep_ms));
    return 1;
}

bool is_supported_version(std::int64_t version) { return version >= 0 && version <= kSchemaVersion; }

Status ensure_file(const fs::path& path, bool create) {
    if (create) {
        if (path.has_parent_path()) MIVAK_TRY_STATUS(create_private_dir_all(path.parent_path(), true));
        // Without O_EXCL an existing file is opened and left as it is; mode 0600 applies only to a
        // new file, which is closed at once for SQLite to open.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return CodedError::last_io();
        ::close(fd);
        return {};
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // A missing file or a path through a non-directory both count as not found.
        if (errno == ENOENT || errno == ENOTDIR) return CodedError::code("database_not_found");
        return CodedError::last_io();
    }
    return {};
}

// Only the waits and retired_peers tables and the delivery and wait_returned_at columns are
// checked; other tables are not inspected here.
Status verify_version_3_schema(SqliteConnection& connection) {
    MIVAK_TRY(bool tables, query_bool(connection,
                                      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='waits')\n"
                                      "                 AND EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND "
                                      "name='retired_peers')",
                                      {}));
    MIVAK_TRY(bool delivery, column_exists(connection, "peers", "delivery"));
    MIVAK_TRY(bool wait_returned_at, column_exists(connection, "messages", "wait_returned_at"));
    if (!tables || !delivery || !wait_returned_at) return CodedError::code("invalid_database_schema");
    return {};
}

Status create_schema(SqliteConnection& connection) {
    MIVAK_TRY(bool has_objects,
              query_bool(connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%')", {}));
    // user_version 0 with existing objects means a database not set up by this code, which is not
    // taken over.
    if (has_objects) return CodedError::code("unsupported_unversioned_database");
    MIVAK_TRY_STATUS(execute_statement(connection, kCreatePeersTable));
    MIVAK_TRY_STATUS(execute_statement(connection, kCreateMessagesTable));
    return execute_batch(connection, kCreateWaitsAndRetiredPeersTables);
}

// Creates or upgrades the schema inside one BEGIN IMMEDIATE transaction.
Status upgrade_in_transaction(SqliteConnection& connection, const Store& store) {
    MIVAK_TRY(SqliteTransaction transaction, SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
    // The BEGIN above waited under the caller's mode; the rest of the upgrade, and this thread
    // afterwards, waits patiently.
    set_busy_mode(BusyMode::patient);
    MIVAK_TRY(std::int64_t version, read_user_version(connection));
    // Re-read under the write lock: another connection may have finished the upgrade since the
    // read transaction ended.
    if (version == kSchemaVersion) return transaction.commit();
    if (!is_supported_version(version)) return CodedError::code("unsupported_database_version");
    if (version == 0) {
        MIVAK_TRY_STATUS(create_schema(connection));
    } else {
        MIVAK_TRY_STATUS(migrate_schema(connection, store.path, version));
    }
    // With foreign keys off during migration, broken references must be found explicitly before
    // committing.
    MIVAK_TRY_STATUS(check_foreign_keys(connection));
    // An interrupt seen here stops before the version is written, leaving the transaction
    // uncommitted.
    if (interrupted_now()) return CodedError::interrupted();
    MIVAK_TRY_STATUS(execute_statement(connection, "PRAGMA user_version=" + std::to_string(kSchemaVersion)));
    return transaction.commit();
}

// The upgrade branch: foreign keys off around the transaction, and on again in every case.
Status upgrade_schema(SqliteConnection& connection, const Store& store) {
    // SQLite ignores foreign_keys changes inside a transaction, so the switch happens before BEGIN
    // and after the transaction ends.
    MIVAK_TRY_STATUS(execute_statement(connection, "PRAGMA foreign_keys=OFF"));
    Status result = upgrade_in_transaction(connection, store);
    auto restored = execute_statement(connection, "PRAGMA foreign_keys=ON");
    // A failure to turn foreign keys back on is returned in place of the upgrade's result.
    if (!restored.ok()) return std::move(restored).error();
    return result;
}

Status check_or_upgrade_schema(SqliteConnection& connection, const Store& store) {
    MIVAK_TRY(SqliteTransaction read, SqliteTransaction::begin(connection, "BEGIN DEFERRED"));
    MIVAK_TRY(std::int64_t version, read_user_version(connection));
    if (version == kSchemaVersion) {
        MIVAK_TRY_STATUS(verify_version_3_schema(connection));
        return read.commit();
    }
    if (!is_supported_version(version)) return CodedError::code("unsupported_database_version");
    // The read transaction must end before BEGIN IMMEDIATE can start on the same connection.
    read.rollback();
    return upgrade_schema(connection, store);
}

}  // namespace

BusyMode busy_mode() { return current_busy_mode; }

BusyMode set_busy_mode(BusyMode mode) { return std::exchange(current_busy_mode, mode); }

Result<Store> open_mailbox(const fs::path& path, bool create) {
    Store store{resolve_path(path), create};
    MIVAK_TRY_STATUS(ensure_file(store.path, create));
    MIVAK_TRY(SqliteConnection connection, open_connection(store));
    MIVAK_TRY_STATUS(check_or_upgrade_schema(connection, store));
    return store;
}

Result<SqliteConnection> open_connection(const Store& store) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (store.create) flags |= SQLITE_OPEN_CREATE;
    MIVAK_TRY(SqliteConnection connection, SqliteConnection::open(store.path, flags));
    if (sqlite3_busy_handler(connection.handle(), busy_handler, nullptr) != SQLITE_OK) return connection.last_error();
    // foreign_keys is a per-connection setting, so every new connection turns it on.
    MIVAK_TRY_STATUS(execute_statement(connection, "PRAGMA foreign_keys=ON"));
    return connection;
}

void remove_busy_handler(SqliteConnection& connection) { sqlite3_busy_handler(connection.handle(), nullptr, nullptr); }

Result<std::int64_t> read_user_version(SqliteConnection& connection) {
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, "PRAGMA user_version"));
    MIVAK_TRY(bool has_row, statement.step());
    if (!has_row) return CodedError::db_layer("PRAGMA user_version returned no row");
    return statement.column_int64(0);
}

Result<bool> column_exists(SqliteConnection& connection, std::string_view table, std::string_view column) {
    return query_bool(connection, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?) WHERE name=?)",
                      {std::string(table), std::string(column)});
}

Status verify_table_columns(SqliteConnection& connection, std::string_view table,
                            const std::vector<std::string_view>& columns, bool required) {
    MIVAK_TRY(bool exists, query_bool(connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name=? COLLATE NOCASE)",
                                      {std::string(table)}));
    // An absent optional table passes; a present name that is not a table fails below.
    if (!exists && !required) return {};
    MIVAK_TRY(bool is_table,
              query_bool(connection,
                         "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name=? COLLATE NOCASE AND type='table')",
                         {std::string(table)}));
    if (!is_table) return CodedError::code("invalid_database_schema");
    for (auto column : columns) {
        MIVAK_TRY(bool found,
                  query_bool(connection, "SELECT EXISTS(SELECT 1 FROM pragma_table_xinfo(?) WHERE name=? COLLATE NOCASE)",
                             {std::string(table), std::string(column)}));
        if (!found) return CodedError::code("invalid_database_schema");
    }
    return {};
}

Status check_foreign_keys(SqliteConnection& connection) {
    MIVAK_TRY(bool violated, query_has_row(connection, "PRAGMA foreign_key_check", {}));
    if (violated) return CodedError::code("database_foreign_key_violation");
    return {};
}

Status check_integrity(SqliteConnection& connection) {
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, "PRAGMA integrity_check"));
    MIVAK_TRY(bool has_row, statement.step());
    // integrity_check answers a single "ok" row when sound and otherwise lists problems, so any
    // other first text fails.
    if (!has_row) return CodedError::code("database_integrity_check_failed");
    auto verdict = statement.column_text(0);
    if (!verdict.ok() || *verdict != "ok") return CodedError::code("database_integrity_check_failed");
    return {};
}

Status create_private_dir_all(const fs::path& path, bool private_dir) {
    const mode_t mode = private_dir ? 0700 : 0777;
    auto make = [&]() -> Status {
        if (::mkdir(path.c_str(), mode) == 0) return {};
        int error = errno;
        struct stat status {};
        // An existing directory counts as made; an existing file under that name is reported with
        // EEXIST.
        if (error == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
        return CodedError::io(error);
    };
    Status first = make();
    if (first.ok() || first.error().errno_value() != ENOENT) return first;
    fs::path parent = path.parent_path();
    // Recursion stops at a one-part relative path, whose parent is empty, and at the root, which
    // is its own parent.
    if (parent.empty() || parent == path) return first;
    // Missing ancestors are made with 0777 under the umask; only the path itself gets the private
    // mode. Example: for a/b/c with only a present, b is made 0777, then c.
    MIVAK_TRY_STATUS(create_private_dir_all(parent, false));
    return make();
}

}  // namespace mivak
