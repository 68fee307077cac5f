// Opening the mailbox: the schema check, creation and upgrade, per-operation connections and
// the per-thread busy handling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "store/sqlite.hpp"

namespace mivak {

// The opened mailbox: its resolved path and whether connections may create the file.
struct Store {
    std::filesystem::path path;
    bool create = false;
};

// How the busy handler of connections used on this thread waits on a busy database.
enum class BusyMode : std::uint8_t { patient = 0, fail_fast = 1, interruptible = 2 };

BusyMode busy_mode();
// Sets this thread's mode and returns the previous one.
BusyMode set_busy_mode(BusyMode mode);

// Resolves the path, creates the file when allowed, and checks, creates or upgrades the schema
// to version 3. Leaves no connection open.
Result<Store> open_mailbox(const std::filesystem::path& path, bool create);

// A new connection with foreign keys on and the busy handler installed.
Result<SqliteConnection> open_connection(const Store& store);

// Removes the busy handler, so that a busy database fails at once.
void remove_busy_handler(SqliteConnection& connection);

Result<std::int64_t> read_user_version(SqliteConnection& connection);
Result<bool> column_exists(SqliteConnection& connection, std::string_view table, std::string_view column);
// Fails with "invalid_database_schema" when a required table, or a column of a present table,
// is missing (names compared without letter case).
Status verify_table_columns(SqliteConnection& connection, std::string_view table,
                            const std::vector<std::string_view>& columns, bool required);
// "database_foreign_key_violation" when any reference is broken.
Status check_foreign_keys(SqliteConnection& connection);
// "database_integrity_check_failed" unless the check answers "ok".
Status check_integrity(SqliteConnection& connection);

// Makes a directory and its missing parents (0700 when private, else 0777, under the umask);
// an existing directory is left as it is.
Status create_private_dir_all(const std::filesystem::path& path, bool private_dir);

}  // namespace mivak
