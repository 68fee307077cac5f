// The writer-lock source of Codex discovery: command-line sessions whose per-thread lock file is
// held, as the kernel's lock table shows, with their workspace from the state database.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "adapters/codex/codex_home.hpp"
#include "adapters/codex/discovery/codex_discovery.hpp"
#include "adapters/codex/state_database.hpp"
#include "discovery/discovery_report.hpp"
#include "os/unix/proc_fields.hpp"
#include "os/unix/unique_fd.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

constexpr const char* kScope = "CLI writers visible in this Linux process namespace.";
constexpr const char* kNoSavedAddress = "Some held writers have no saved address yet.";
constexpr const char* kInvalidSavedAddress = "Some held writers have an invalid saved address.";
constexpr std::string_view kLockSuffix = ".lock";

// (device major, device minor, inode), as the kernel's lock table names a file.
using FileKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// One per thread id: the thread and the pid of the last lock line found for it.
struct Holder {
    std::string thread_id;
    std::int64_t pid;
};

// The canonical thread id a lock file's name stands for, when the name is "<uuid>.lock".
std::optional<std::string> lock_file_thread(std::string_view name) {
    // Hidden names and a name that is only ".lock" are refused before the UUID is parsed.
    if (!is_valid_utf8(name) || name.size() <= kLockSuffix.size() || name.starts_with(".") ||
        !name.ends_with(kLockSuffix))
        return std::nullopt;
    auto id = parse_uuid(name.substr(0, name.size() - kLockSuffix.size()));
    if (!id) return std::nullopt;
    return std::move(*id);
}

// The lock files of the directory that are regular files of the real user (links not followed).
Result<std::map<FileKey, std::string>> lock_files(const std::filesystem::path& directory) {
    // The directory is opened once, and fstatat works relative to that same descriptor. Entries
    // are therefore checked in the directory that was listed, even if the path is renamed
    // meanwhile.
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return CodedError::last_io();
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr) return CodedError::last_io();
    // After fdopendir succeeds, the DIR stream owns the descriptor. It is released from UniqueFd
    // so that only closedir closes it.
    int dir_fd = fd.release();
    std::map<FileKey, std::string> files;
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart afterwards.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        auto thread = lock_file_thread(entry->d_name);
        struct stat status {};
        // Entries that fail any test are skipped silently: a bad name, a failed stat, a
        // non-regular file (symlinks are not followed) or a file owned by another user.
        if (thread && ::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_uid == ::getuid()) {
            // The key has the same form as the lock table's "major:minor:inode" field. If two lock
            // names share an inode, the later name overwrites the earlier one.
            FileKey key{major(status.st_dev), minor(status.st_dev), static_cast<std::int64_t>(status.st_ino)};
            files[key] = std::move(*thread);
        }
        errno = 0;
    }
    // errno is saved before closedir runs, so the readdir error is the one reported.
    int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) return CodedError::io(read_error);
    return files;
}

// A signed 64-bit number written whole in `base`.
std::optional<std::int64_t> whole_number(std::string_view text, int base) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed. For example, "12x" or "" gives nothing, while "08" in base
    // 16 gives 8.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

CodedError invalid_lock_table() { return CodedError::code("invalid_lock_table"); }

// Records the holder of one held writer lock on a known lock file; other lines change nothing.
Status read_lock_line(std::string_view line, const std::map<FileKey, std::string>& files, std::vector<Holder>& holders) {
    auto fields = split_ascii_whitespace(line);
    // Only whole-file flock write locks count; POSIX, read and lease lines are ignored. Field 4 is
    // the pid and field 5 the file, as in "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF".
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[2] != "ADVISORY" || fields[3] != "WRITE") return {};
    std::string_view file = fields[5];
    std::size_t first = file.find(':');
    std::size_t second = first == std::string_view::npos ? first : file.find(':', first + 1);
    // The file field must contain exactly two colons. Anything else makes the whole table invalid,
    // which fails the whole scan.
    if (second == std::string_view::npos || file.find(':', second + 1) != std::string_view::npos)
        return invalid_lock_table();
    // Major and minor are hexadecimal and the inode is decimal. For example, "08:01:5678" gives
    // (8, 1, 5678), which is compared with the key built from the file's stat.
    auto major_number = whole_number(file.substr(0, first), 16);
    auto minor_number = whole_number(file.substr(first + 1, second - first - 1), 16);
    auto inode = whole_number(file.substr(second + 1), 10);
    if (!major_number || !minor_number || !inode) return invalid_lock_table();
    if (*major_number < 0 || *minor_number < 0 || *inode < 0 || files.empty()) return {};
    auto found = files.find(FileKey{*major_number, *minor_number, *inode});
    if (found == files.end()) return {};
    // The pid is parsed only after the file matches, so a bad pid on a line about an unrelated
    // file is not an error.
    auto pid = decimal_value<std::int64_t>(fields[4]);
    if (!pid) return invalid_lock_table();
    if (*pid <= 0) return {};
    auto known = std::find_if(holders.begin(), holders.end(),
                              [&](const Holder& holder) { return holder.thread_id == found->second; });
    // A thread whose lock appears on several lines keeps one holder, with the pid from the last
    // such line.
    if (known != holders.end())
        known->pid = *pid;
    else
        holders.push_back(Holder{found->second, *pid});
    return {};
}

Result<std::vector<Holder>> held_writers(const std::map<FileKey, std::string>& files) {
    MIVAK_TRY(std::string table, read_whole_file("/proc/locks"));
    if (!is_valid_utf8(table)) return invalid_lock_table();
    std::vector<Holder> holders;
    std::string_view rest = table;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        MIVAK_TRY_STATUS(read_lock_line(line, files, holders));
        // A final line without a newline is still read, and a trailing newline ends the loop
        // without an extra empty line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return holders;
}

Json writer_session(const SessionIdentity& identity, std::int64_t pid) {
    Json session = Json::object();
    session["harness"] = "codex";
    session["session_id"] = identity.session_id;
    session["workspace"] = identity.workspace;
    session["runtime_status"] = "writer_active";
    session["runtime_reason"] = "kernel_writer_lock";
    session["source"] = "codex_writer_locks";
    session["pid"] = pid;
    session["socket"] = nullptr;
    return session;
}

// Looks each holder up in the state database and reports the unarchived command-line threads.
Status report_holders(const std::vector<Holder>& holders, Json& source, std::vector<Json>& sessions) {
    // The database is opened only when some lock is held, because discover_codex_writers returns
    // early on no holders. An absent database is therefore harmless when nothing is locked.
    MIVAK_TRY(std::filesystem::path db_path, codex_state_db_path());
    MIVAK_TRY(SqliteConnection connection, open_codex_state_database(db_path));
    MIVAK_TRY(SqliteStatement statement, SqliteStatement::prepare(connection, kCodexThreadQuery));
    int rejected = 0;
    for (const Holder& holder : holders) {
        // One prepared statement is reused, so it is reset before each holder's id is bound.
        MIVAK_TRY_STATUS(statement.reset());
        MIVAK_TRY_STATUS(statement.bind(1, SqlValue(holder.thread_id)));
        MIVAK_TRY(bool has_row, statement.step());
        // A held lock with no row marks the source partial but is not counted in "rejected".
        if (!has_row) {
            source["status"] = "partial";
            source["detail"] = kNoSavedAddress;
            continue;
        }
        MIVAK_TRY(std::vector<Json> row, row_json_values(statement));
        // row_json_values always returns four values. A thread whose third column is not numeric
        // zero, or whose fourth is not "cli", is skipped without marking the source partial.
        if (!row[2].is_number() || row[2] != 0 || row[3] != "cli") continue;
        auto identity = session_identity_from_json(&row[0], &row[1]);
        if (!identity) {
            source["status"] = "partial";
            source["detail"] = kInvalidSavedAddress;
            // "rejected" counts only saved addresses that do not form a valid identity, and it is
            // rewritten with the running total each time.
            source["rejected"] = ++rejected;
            continue;
        }
        sessions.push_back(writer_session(*identity, holder.pid));
    }
    return {};
}

}  // namespace

Result<std::vector<Json>> row_json_values(const SqliteStatement& statement) {
    std::vector<Json> values;
    // Exactly four columns are converted, and the first conversion error fails the whole row.
    for (int index = 0; index < 4; ++index) {
        MIVAK_TRY(SqlValue value, column_value_in_range(statement, index));
        MIVAK_TRY(Json json, sql_value_json(value));
        values.push_back(std::move(json));
    }
    return values;
}

DiscoveredSessions discover_codex_writers(const std::filesystem::path& lock_directory) {
    Json source = Json::object();
    source["harness"] = "codex";
    source["source"] = "codex_writer_locks";
    source["status"] = "ok";
    source["path"] = to_valid_utf8(lock_directory.native());
    source["scope"] = kScope;
    std::vector<Json> sessions;
    // The lambda gathers every failure into `scanned`. Sessions already appended by report_holders
    // survive a later failure.
    Status scanned = [&]() -> Status {
        MIVAK_TRY(auto files, lock_files(lock_directory));
        MIVAK_TRY(std::vector<Holder> holders, held_writers(files));
        if (holders.empty()) return {};
        auto reported = report_holders(holders, source, sessions);
        // Errors from the database step are wrapped by client_database_error before being
        // reported. Errors from the lock directory and lock table are reported as they are.
        if (!reported) return client_database_error(std::move(reported).error());
        return {};
    }();
    if (!scanned) {
        // A failure overrides any earlier "partial" detail set by report_holders. The status
        // becomes "unavailable" when no session was found.
        source["status"] = sessions.empty() ? "unavailable" : "partial";
        source["detail"] = owned_error_code(scanned.error());
    }
    return DiscoveredSessions{std::move(sessions), {std::move(source)}};
}

}  // namespace mivak
