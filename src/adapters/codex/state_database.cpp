/*
 * Checks, read-only, that the Codex state database row for a session still matches the recorded
 * address: the same id and working directory, an archived value of 0, and the source "cli". The
 * result is either evidence JSON or a coded error. Column values are read through
 * column_value_in_range and converted by sql_value_json or column_text. Errors from reading the
 * database are passed through client_database_error. recheck_codex_store wraps the check in a
 * closure that first confirms the database path still resolves to the one saved earlier.
 */
#include "adapters/codex/state_database.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "adapters/codex/codex_home.hpp"
#include "json_output.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// SQLite waits up to 3 seconds on a locked database before it reports the database as busy.
constexpr int kBusyTimeoutMs = 3000;

// Only the integer 0 and the real 0.0 (either sign) mean "not archived".
bool is_unarchived(const SqlValue& archived) {
    // An integer 1 counts as archived, and 0, 0.0 or -0.0 as not archived. The text "0", NULL and
    // a blob all count as archived.
    if (const auto* integer = std::get_if<std::int64_t>(&archived)) return *integer == 0;
    if (const auto* real = std::get_if<double>(&archived)) return *real == 0.0;
    return false;
}

// The columns of a thread's row as the check reads them.
struct ThreadRow {
    // id, cwd and source are held as JSON, null for NULL or a blob. archived is kept as its raw
    // SQL value so is_unarchived can tell integers from text.
    Json id;
    Json cwd;
    SqlValue archived;
    Json source;
};

// The thread's row, nothing when there is none; database errors unmapped.
Result<std::optional<ThreadRow>> read_thread_row(const std::string& session_id, const std::filesystem::path& db_path) {
    MIVAK_TRY(SqliteConnection connection, open_codex_state_database(db_path));
    // The session id is the query's only parameter.
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, kCodexThreadQuery, {SqlValue(session_id)}));
    MIVAK_TRY(bool has_row, statement.step());
    // A missing row is not an error; check_codex_state_thread reports it as
    // "recipient_not_in_codex_state".
    if (!has_row) return std::optional<ThreadRow>();
    ThreadRow row;
    // The indices follow kCodexThreadQuery: 0 id, 1 cwd, 2 archived, 3 source. Only the first row
    // is read.
    MIVAK_TRY(row.id, column_text(statement, 0));
    MIVAK_TRY(row.archived, column_value_in_range(statement, 2));
    MIVAK_TRY(row.cwd, column_text(statement, 1));
    MIVAK_TRY(row.source, column_text(statement, 3));
    return std::optional<ThreadRow>(std::move(row));
}

// Only id, cwd and the path come from the data; transport and runtime_status are fixed strings.
Json state_evidence(const Json& id, const Json& cwd, const std::filesystem::path& db_path) {
    Json evidence = Json::object();
    evidence["harness"] = "codex";
    evidence["session_id"] = id;
    evidence["workspace"] = cwd;
    // The path is made valid UTF-8 before it goes into the JSON.
    evidence["metadata_source"] = to_valid_utf8(db_path.native());
    evidence["transport"] = "codex_cli_queue";
    evidence["runtime_status"] = "unknown";
    return evidence;
}

}  // namespace

Result<SqliteConnection> open_codex_state_database(const std::filesystem::path& db_path) {
    MIVAK_TRY(SqliteConnection connection,
              SqliteConnection::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
    // If the busy timeout cannot be set, the connection's last error is returned and the
    // connection is dropped.
    if (sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs) != SQLITE_OK) return connection.last_error();
    return connection;
}

Result<Json> sql_value_json(const SqlValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) return Json(*integer);
    // JSON has no NaN or infinity, so such reals become null.
    if (const auto* real = std::get_if<double>(&value)) return std::isfinite(*real) ? Json(*real) : Json(nullptr);
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (!is_valid_utf8(*text)) return CodedError::code("invalid_utf8");
        return Json(*text);
    }
    if (std::holds_alternative<SqlBlob>(value)) {
        Json blob = Json::object();
        blob["blob"] = true;
        return blob;
    }
    // Any other alternative, NULL included, becomes null.
    return Json(nullptr);
}

Result<Json> column_text(const SqliteStatement& statement, int index) {
    MIVAK_TRY(SqlValue value, column_value_in_range(statement, index));
    // A blob becomes null here rather than {"blob": true}, so a blob id or source never equals a
    // string.
    if (std::holds_alternative<SqlBlob>(value)) return Json(nullptr);
    return sql_value_json(value);
}

Result<SqlValue> column_value_in_range(const SqliteStatement& statement, int index) {
    // The index is checked before column_value is called, and a bad index is reported as
    // SQLITE_RANGE.
    if (index < 0 || index >= statement.column_count())
        return CodedError::db(SQLITE_RANGE, "column index out of range");
    return statement.column_value(index);
}

Result<Json> check_codex_state_thread(const NativeAddress& address, const std::filesystem::path& db_path) {
    auto read = read_thread_row(address.session_id, db_path);
    // Open, prepare and step errors, such as an unavailable or corrupt database, are renamed as
    // the client's database.
    if (!read) return client_database_error(std::move(read).error());
    if (!*read) return CodedError::code("recipient_not_in_codex_state");
    const ThreadRow& row = **read;
    // The id must be a string equal to the session id byte for byte; a NULL or blob id fails.
    if (!row.id.is_string() || row.id.get_ref<const std::string&>() != address.session_id)
        return CodedError::code("recipient_identity_changed");
    if (!json_path_equals(&row.cwd, address.workspace)) return CodedError::code("recipient_identity_changed");
    // Both conditions give the same code. Example: archived 0 with source "cli" passes, while
    // archived 0 with source "exec" fails.
    if (!is_unarchived(row.archived) || row.source != "cli")
        return CodedError::code("recipient_is_not_an_unarchived_codex_cli_session");
    return state_evidence(row.id, row.cwd, db_path);
}

NotificationStateCheck recheck_codex_store(std::filesystem::path saved_db_path, NativeAddress address) {
    // The closure owns copies of the path and address, so it stays usable after the caller's
    // values are gone. Each call resolves the current database path afresh.
    return [saved = std::move(saved_db_path), address = std::move(address)]() -> Result<std::optional<SkipReason>> {
        MIVAK_TRY(std::filesystem::path current, codex_state_db_path());
        // With a null buffer realpath allocates the result, and it is freed once copied. Symbolic
        // links are resolved, so the saved path has to be in resolved form to compare equal.
        char* resolved = ::realpath(current.c_str(), nullptr);
        if (resolved == nullptr) return CodedError::last_io();
        std::filesystem::path real(resolved);
        ::free(resolved);
        // The comparison is of whole paths; any other resolved location means the store moved.
        if (real != saved) return CodedError::code("codex_store_changed");
        MIVAK_TRY_STATUS(check_codex_state_thread(address, saved));
        // An empty optional means there is no skip reason, so the caller goes on.
        return std::optional<SkipReason>();
    };
}

CodedError client_database_error(CodedError error) {
    std::string_view code = error_code(error);
    // Only these two codes are renamed, and they become system errors; every other error is
    // returned as it came.
    if (code == "database_unavailable") return CodedError::system("client_database_unavailable");
    if (code == "database_corrupt") return CodedError::system("client_database_corrupt");
    return error;
}

}  // namespace mivak
