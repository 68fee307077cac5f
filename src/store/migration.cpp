/*
 * Upgrades a mailbox's tables, but only after copying the whole database to a backup file and
 * verifying that copy. migrate_schema first checks the old columns, foreign keys and integrity on
 * the connection that holds the upgrade transaction. It then calls backup_before_migration, which
 * opens its own read-only connection to the mailbox path and streams the pages into a
 * ".pending-<uuid>" file under "<mailbox>.backups" with the SQLite online backup API. The copy is
 * checked, flushed to disk, renamed to its final name and its directories synced. Only then does
 * rebuild_tables alter peers and messages and create the waits and retired_peers tables.
 */
#include "store/migration.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "interrupt_flag.hpp"
#include "store/mailbox.hpp"
#include "store/schema.hpp"
#include "uuid.hpp"

namespace mivak {

namespace fs = std::filesystem;

namespace {

// Both backup connections wait up to 5 seconds for a lock before a step reports busy.
constexpr int kBackupBusyTimeoutMs = 5000;
// Pages copied per sqlite3_backup_step; the interrupt flag is checked between steps, so a large
// copy can stop partway.
constexpr int kBackupPagesPerStep = 128;

// Removes the file at its path when destroyed, ignoring every error.
class RemoveFileOnDrop {
public:
    explicit RemoveFileOnDrop(fs::path path) : path_(std::move(path)) {}
    // After a successful rename the pending path no longer exists, so this unlink fails quietly
    // and only a failed backup leaves a file to remove.
    ~RemoveFileOnDrop() { ::unlink(path_.c_str()); }
    RemoveFileOnDrop(const RemoveFileOnDrop&) = delete;
    RemoveFileOnDrop& operator=(const RemoveFileOnDrop&) = delete;

private:
    fs::path path_;
};

// Owns a POSIX descriptor and closes it once on destruction; a failed open (-1) can be wrapped
// without anything being closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Creates the directory with owner-only permissions. An existing directory is accepted, but an
// existing non-directory at that path returns the original EEXIST as an I/O error.
Status make_backups_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    // errno is saved first because the stat call below may overwrite it.
    int error = errno;
    struct stat status {};
    if (error == EEXIST && ::stat(dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return CodedError::io(error);
}

// fsyncs a directory so that a rename or new entry inside it survives a crash.
Status sync_dir(const fs::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return CodedError::last_io();
    if (::fsync(fd.get()) != 0) return CodedError::last_io();
    return {};
}

// The connection has no mutex of its own, so it must stay on one thread.
Result<SqliteConnection> open_with_timeout(const fs::path& path, int flags) {
    MIVAK_TRY(SqliteConnection connection, SqliteConnection::open(path, flags | SQLITE_OPEN_NOMUTEX));
    if (sqlite3_busy_timeout(connection.handle(), kBackupBusyTimeoutMs) != SQLITE_OK) return connection.last_error();
    return connection;
}

// Copies the source's main database into the destination's, 128 pages a step.
Status copy_database(SqliteConnection& source, SqliteConnection& destination) {
    sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
    if (!backup) return destination.last_error();
    Status result;
    for (;;) {
        if (interrupted_now()) {
            result = CodedError::interrupted();
            break;
        }
        int rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
        if (rc == SQLITE_OK) continue;
        if (rc == SQLITE_DONE) break;
        // Extended codes are masked to their primary code; for example SQLITE_BUSY_SNAPSHOT (517)
        // & 0xFF gives SQLITE_BUSY (5). A busy or locked source still failing after the timeout
        // becomes the coded error, and any other code keeps its SQLite text.
        int primary = rc & 0xFF;
        result = (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) ? CodedError::code("database_backup_failed")
                                                                       : CodedError::db(rc, sqlite3_errstr(rc));
        break;
    }
    // Finish runs on every exit from the loop and releases the backup; its own return code is not
    // used, so the loop's result is what the caller sees.
    sqlite3_backup_finish(backup);
    return result;
}

// Puts the copy in rollback-journal mode so it stands as a single file. The copy must then report
// the same user_version the upgrade started from and pass the integrity check.
Status verify_copy(SqliteConnection& copy, std::int64_t old_version) {
    // Sets the journal mode; the pragma answers with a row, which the batch discards.
    MIVAK_TRY_STATUS(execute_batch(copy, "PRAGMA journal_mode=DELETE"));
    MIVAK_TRY(std::int64_t version, read_user_version(copy));
    if (version != old_version) return CodedError::code("database_backup_failed");
    return check_integrity(copy);
}

// Each table must carry these columns before anything is altered; the first mismatch is returned.
Status verify_old_schema(SqliteConnection& connection) {
    MIVAK_TRY_STATUS(verify_table_columns(connection, "peers", {"name", "harness", "session_id", "workspace", "socket"},
                                          true));
    MIVAK_TRY_STATUS(verify_table_columns(connection, "messages",
                                          {"seq", "id", "sender", "recipient", "in_reply_to", "body", "created_at",
                                           "ack_at", "submission", "notification_started_at",
                                           "notification_finished_at", "notification_detail"},
                                          true));
    MIVAK_TRY_STATUS(verify_table_columns(connection, "waits", {"token", "message_id", "actor", "until"}, false));
    return verify_table_columns(connection, "retired_peers", {"name", "retired_at"}, false);
}

// Adding url only when absent lets either older layout reach the same shape. peers is then rebuilt
// through peers_next, and every existing peer is copied with delivery 'native'.
Status rebuild_tables(SqliteConnection& connection) {
    MIVAK_TRY(bool has_url, column_exists(connection, "peers", "url"));
    if (!has_url) MIVAK_TRY_STATUS(execute_statement(connection, "ALTER TABLE peers ADD COLUMN url TEXT"));
    MIVAK_TRY_STATUS(execute_statement(connection, migrate_peers_table()));
    MIVAK_TRY_STATUS(execute_batch(connection,
                                   "INSERT INTO peers_next\n"
                                   "            (name, harness, session_id, workspace, socket, url, delivery)\n"
                                   "            SELECT name, harness, session_id, workspace, socket, url, 'native' "
                                   "FROM peers;\n"
                                   "            DROP TABLE peers;\n"
                                   "            ALTER TABLE peers_next RENAME TO peers;"));
    MIVAK_TRY(bool has_wait_returned_at, column_exists(connection, "messages", "wait_returned_at"));
    if (!has_wait_returned_at)
        MIVAK_TRY_STATUS(execute_statement(connection, "ALTER TABLE messages ADD COLUMN wait_returned_at REAL"));
    return execute_batch(connection, kCreateWaitsAndRetiredPeersTables);
}

}  // namespace

// Only the first occurrence is renamed; if the text is not found, the statement comes back
// unchanged.
std::string migrate_peers_table() {
    std::string statement = kCreatePeersTable;
    const std::string_view from = "CREATE TABLE peers";
    if (auto at = statement.find(from); at != std::string::npos) statement.replace(at, from.size(), "CREATE TABLE peers_next");
    return statement;
}

// The pending file is created with O_EXCL and mode 0600 before SQLite opens it, so its name is
// unique and its permissions are set. The descriptor is kept open to fsync the file after SQLite
// has closed it.
Status backup_before_migration(const fs::path& mailbox_path, std::int64_t old_version) {
    fs::path dir = mailbox_path;
    dir += ".backups";
    MIVAK_TRY_STATUS(make_backups_dir(dir));
    const std::string uuid = new_uuid_v4();
    const fs::path pending = dir / (".pending-" + uuid);
    FileDescriptor pending_fd(::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (pending_fd.get() < 0) return CodedError::last_io();
    // Declared after pending_fd, so on any early return the file is unlinked before its descriptor
    // is closed.
    RemoveFileOnDrop remove_pending(pending);

    MIVAK_TRY(SqliteConnection source, open_with_timeout(mailbox_path, SQLITE_OPEN_READONLY));
    MIVAK_TRY(SqliteConnection copy, open_with_timeout(pending, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
    MIVAK_TRY_STATUS(copy_database(source, copy));
    MIVAK_TRY_STATUS(verify_copy(copy, old_version));
    // Closing the copy first ensures all of SQLite's writes have reached the file before the fsync
    // below.
    MIVAK_TRY_STATUS(copy.close());
    if (::fsync(pending_fd.get()) != 0) return CodedError::last_io();

    // With old_version 2 and kSchemaVersion 3, the name is "schema-2-before-3-<uuid>.sqlite3". A
    // finished name is only ever given to a copy that passed verification.
    const fs::path finished =
        dir / ("schema-" + std::to_string(old_version) + "-before-" + std::to_string(kSchemaVersion) + "-" + uuid + ".sqlite3");
    if (::rename(pending.c_str(), finished.c_str()) != 0) return CodedError::last_io();
    MIVAK_TRY_STATUS(sync_dir(dir));
    // The parent is synced as well, so a newly made backups directory entry is durable.
    if (dir.has_parent_path()) MIVAK_TRY_STATUS(sync_dir(dir.parent_path()));
    return source.close();
}

// All checks run before the backup, so a damaged mailbox is never copied. Every backup failure
// except an interrupt is reported as "database_backup_failed".
Status migrate_schema(SqliteConnection& connection, const fs::path& mailbox_path, std::int64_t old_version) {
    MIVAK_TRY_STATUS(verify_old_schema(connection));
    MIVAK_TRY_STATUS(check_foreign_keys(connection));
    MIVAK_TRY_STATUS(check_integrity(connection));
    Status backup = backup_before_migration(mailbox_path, old_version);
    if (!backup.ok()) {
        if (backup.error().is_interrupted()) return CodedError::interrupted();
        return CodedError::code("database_backup_failed");
    }
    return rebuild_tables(connection);
}

}  // namespace mivak
