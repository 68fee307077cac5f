// Read-only look-ups in Codex's state database: is a thread an unarchived command-line session
// of the recorded workspace.
#pragma once

#include <filesystem>

#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "json_types.hpp"
#include "store/sqlite.hpp"

namespace mivak {

// The one statement that reads a thread of the state database; its parameter is the thread id.
inline constexpr const char* kCodexThreadQuery = "SELECT id, cwd, archived, source FROM threads WHERE id=?";

// The state database opened read-only, without SQLite's mutex and never created, with a busy
// timeout of 3000 ms. Errors are the store's; callers map them with client_database_error.
Result<SqliteConnection> open_codex_state_database(const std::filesystem::path& db_path);

// A SQLite value as JSON: NULL null, integers and finite reals numbers (other reals null), text
// a string ("invalid_utf8" when not UTF-8), a blob {"blob": true}.
Result<Json> sql_value_json(const SqlValue& value);

// A column of the current row; an index beyond the row is a database error.
Result<SqlValue> column_value_in_range(const SqliteStatement& statement, int index);

// A column of the current row as JSON: as sql_value_json, but a blob is null.
Result<Json> column_text(const SqliteStatement& statement, int index);

// The evidence {harness, session_id, workspace, metadata_source, transport, runtime_status}, or
// "recipient_not_in_codex_state", "recipient_identity_changed",
// "recipient_is_not_an_unarchived_codex_cli_session", "client_database_unavailable",
// "client_database_corrupt", "invalid_utf8".
Result<Json> check_codex_state_thread(const NativeAddress& address, const std::filesystem::path& db_path);

// The state check of a receiver bound to the state database `saved_db_path` (as resolved when it
// started): the database must still resolve there ("codex_store_changed") and hold the thread.
// Never answers a skip reason.
NotificationStateCheck recheck_codex_store(std::filesystem::path saved_db_path, NativeAddress address);

// database_unavailable and database_corrupt of this foreign file become
// "client_database_unavailable" and "client_database_corrupt"; other errors are unchanged.
CodedError client_database_error(CodedError error);

}  // namespace mivak
