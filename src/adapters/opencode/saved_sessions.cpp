/*
 * Reads OpenCode's saved session table read-only and turns it into a discovery source object plus
 * session records. The source starts with status "ok" and is downgraded in two cases. It becomes
 * "unavailable" when the file is missing or the query fails, and "partial" when more rows exist
 * than the cap. Rows with an unusable id or directory are rejected one by one, and the rest are
 * kept.
 */
#include "adapters/opencode/saved_sessions.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "adapters/opencode/discovered_records.hpp"
#include "adapters/opencode/opencode_adapter.hpp"
#include "paths.hpp"
#include "store/sqlite.hpp"
#include "text.hpp"

namespace mivak {

namespace {

// Selects only top-level, unarchived sessions, newest first. The bound limit is one more than the
// cap, so an extra row shows that more sessions exist.
constexpr const char* kQuery =
    "SELECT id, directory, time_updated FROM session\n"
    "            WHERE parent_id IS NULL AND time_archived IS NULL\n"
    "            ORDER BY time_updated DESC LIMIT ?";
constexpr std::int64_t kSessionsConsidered = 50;
// How long SQLite waits on a locked database before the query fails.
constexpr int kBusyTimeoutMs = 3000;

// One row as read: text columns only when they are valid UTF-8 text, the time only when it
// is an integer.
struct SavedRow {
    std::optional<std::string> id;
    std::optional<std::string> directory;
    std::optional<std::int64_t> time_updated;
};

struct SavedRows {
    std::vector<SavedRow> rows;
    // Set when a row beyond kSessionsConsidered was stepped to and left unread.
    bool limit_reached = false;
};

Json initial_saved_source(const std::filesystem::path& database) {
    Json source = Json::object();
    source["harness"] = "opencode";
    source["source"] = "opencode_saved";
    source["path"] = tidy_path_text(database);
    source["status"] = "ok";
    source["error"] = nullptr;
    source["detail"] = nullptr;
    return source;
}

bool is_existing_regular_file(const std::filesystem::path& path) {
    struct stat status {};
    // stat follows symlinks, so a link to a regular file counts, while a directory or a missing
    // path does not.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> utf8_text(const SqlValue& value) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr || !is_valid_utf8(*text)) return std::nullopt;
    return *text;
}

Result<SavedRow> read_row(const SqliteStatement& statement) {
    SavedRow row;
    MIVAK_TRY(SqlValue id, statement.column_value(0));
    MIVAK_TRY(SqlValue directory, statement.column_value(1));
    MIVAK_TRY(SqlValue time_updated, statement.column_value(2));
    row.id = utf8_text(id);
    row.directory = utf8_text(directory);
    // Any non-integer time value is dropped to empty rather than converted.
    if (const auto* millis = std::get_if<std::int64_t>(&time_updated)) row.time_updated = *millis;
    return row;
}

Result<SavedRows> query_saved_rows(const std::filesystem::path& database) {
    MIVAK_TRY(SqliteConnection connection,
              SqliteConnection::open(lexical_normalize_path(expand_tilde(database)),
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
    if (sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs) != SQLITE_OK) return connection.last_error();
    MIVAK_TRY(SqliteStatement statement,
              SqliteStatement::prepare(connection, kQuery, {SqlValue(kSessionsConsidered + 1)}));
    SavedRows taken;
    for (;;) {
        MIVAK_TRY(bool has_row, statement.step());
        if (!has_row) break;
        // With a cap of 50, the 51st row only sets limit_reached. It is never read, so at most 50
        // rows are kept.
        if (static_cast<std::int64_t>(taken.rows.size()) == kSessionsConsidered) {
            taken.limit_reached = true;
            break;
        }
        MIVAK_TRY(SavedRow row, read_row(statement));
        taken.rows.push_back(std::move(row));
    }
    return taken;
}

}  // namespace

std::filesystem::path saved_opencode_database() { return expand_tilde(data_home_dir()) / "opencode/opencode.db"; }

std::string tidy_path_text(const std::filesystem::path& path) {
    std::string_view text = path.native();
    std::string tidied;
    std::size_t start = 0;
    // The <= bound lets the piece after the last slash be handled, or the whole of a path with no
    // slash. A trailing slash yields one more empty piece, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && piece != ".") {
            if (!tidied.empty()) tidied += '/';
            tidied += piece;
        }
        start = end + 1;
    }
    // Examples: "//a/./b/" gives "//a/b", "///a" gives "/a", and "" or "./." gives ".".
    bool two_slashes = text.starts_with("//") && !text.starts_with("///");
    if (two_slashes)
        tidied = "//" + tidied;
    else if (text.starts_with("/"))
        tidied = "/" + tidied;
    if (tidied.empty()) tidied = ".";
    return to_valid_utf8(tidied);
}

SavedOpenCodeSessions read_saved_opencode_sessions(const std::filesystem::path& database) {
    SavedOpenCodeSessions found{initial_saved_source(database), {}};
    if (!is_existing_regular_file(database)) {
        found.source["status"] = "unavailable";
        found.source["error"] = "opencode_saved_metadata_missing";
        return found;
    }
    auto taken = query_saved_rows(database);
    if (!taken) {
        // mark_unavailable records the query error, and detail is then reset to null.
        mark_unavailable(found.source, taken.error(), "opencode_saved_");
        found.source["detail"] = nullptr;
        return found;
    }
    // The kept rows are still turned into sessions. Only the source notes that the cap cut the
    // list short.
    if (taken->limit_reached) {
        found.source["status"] = "partial";
        found.source["detail"] = "opencode_saved_session_limit_reached";
    }
    for (SavedRow& row : taken->rows) {
        // Each bad row is rejected on its own and the loop goes on. A missing time is allowed and
        // becomes a null updated_at.
        if (!row.id || !is_valid_opencode_session_id(*row.id) || !row.directory || row.directory->empty()) {
            reject_record(found.source, "opencode_invalid_saved_metadata");
            continue;
        }
        Json updated_at = row.time_updated ? millis_to_seconds(Json(*row.time_updated)) : Json(nullptr);
        found.sessions.push_back(opencode_session_json({std::move(*row.id), std::move(*row.directory), "unknown",
                                                        "saved_metadata_only", "opencode_saved", Json(nullptr),
                                                        std::move(updated_at)}));
    }
    return found;
}

}  // namespace mivak
