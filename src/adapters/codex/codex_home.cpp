/*
 * Finds Codex's home directory and its state database file. `codex_home` takes CODEX_HOME, or
 * ~/.codex when that is unset or empty, and resolves it. `codex_state_db_path` then reads
 * config.toml in that home. A `sqlite_home` string there takes priority over the CODEX_SQLITE_HOME
 * variable, and that variable takes priority over the home itself. A config file that is
 * malformed, not UTF-8, oversized or not a regular file fails the whole lookup; there is no
 * fallback to the next choice.
 */
#include "adapters/codex/codex_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "os/unix/unique_fd.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace mivak {

namespace {

constexpr const char* kStateDatabase = "state_5.sqlite";
// The 1 MiB cap (1048576 bytes) is checked against st_size and again against the bytes actually
// read. A file that grows after fstat is still refused.
constexpr off_t kConfigLimit = 1024 * 1024;

CodedError invalid_config() { return CodedError::code("invalid_codex_config"); }

// Stat failures that mean there is no configuration file to read.
bool means_no_config(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EBADF; }

// A regular file of at most 1 MiB; a directory keeps its operating-system error.
Status check_config_status(const struct stat& status) {
    // A directory is reported as an EISDIR I/O error. Every other non-regular file, or an
    // oversized one, is reported as "invalid_codex_config".
    if (S_ISDIR(status.st_mode)) return CodedError::io(EISDIR);
    if (!S_ISREG(status.st_mode) || status.st_size > kConfigLimit) return invalid_config();
    return {};
}

// The whole config.toml, or nothing when there is none. The file is opened without blocking and
// checked again through its descriptor, so a FIFO or device put there in between is never read.
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        // A missing path, or one blocked by a non-directory or a symlink loop, means there is no
        // config, so the lookup falls through to CODEX_SQLITE_HOME. Every other stat error is
        // returned.
        if (means_no_config(errno)) return std::optional<std::string>();
        return CodedError::last_io();
    }
    MIVAK_TRY_STATUS(check_config_status(status));
    // O_NONBLOCK keeps open from hanging if a FIFO was put at the path after stat. O_NOCTTY keeps
    // a terminal device from becoming the controlling terminal.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return CodedError::last_io();
    if (::fstat(fd.get(), &status) != 0) return CodedError::last_io();
    // The fstat check runs on the descriptor actually opened, so it judges the file that will be
    // read, not whatever the path named earlier.
    MIVAK_TRY_STATUS(check_config_status(status));
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not failed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CodedError::last_io();
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The size is checked after each chunk of up to 16 KiB is appended. For example, a file of
        // 1 MiB plus one byte fails here even if its st_size looked smaller.
        if (static_cast<off_t>(text.size()) > kConfigLimit) return invalid_config();
    }
    return std::optional<std::string>(std::move(text));
}

// The state directory that `sqlite_home` names, nothing when it is absent or counts as absent.
Result<std::optional<std::filesystem::path>> sqlite_home_setting(const toml::table& config,
                                                                  const std::filesystem::path& home) {
    const toml::node* value = config.get("sqlite_home");
    if (value == nullptr) return std::optional<std::filesystem::path>();
    if (const auto* text = value->as_string()) {
        // An empty string counts as unset, so CODEX_SQLITE_HOME or the home is used instead.
        if (text->get().empty()) return std::optional<std::filesystem::path>();
        std::filesystem::path directory = expand_tilde(text->get());
        // A relative directory is taken relative to the Codex home, after tilde expansion. For
        // example, "db" becomes <home>/db.
        if (directory.is_relative()) directory = home / directory;
        return std::optional<std::filesystem::path>(std::move(directory));
    }
    // A non-string value is accepted as "unset" only when it is falsy: 0, 0.0, false, an empty
    // array or an empty table. Any other value, such as 5 or a date, makes the config invalid.
    bool counts_as_absent = false;
    if (const auto* integer = value->as_integer()) counts_as_absent = integer->get() == 0;
    else if (const auto* real = value->as_floating_point()) counts_as_absent = real->get() == 0.0;
    else if (const auto* flag = value->as_boolean()) counts_as_absent = !flag->get();
    else if (const auto* array = value->as_array()) counts_as_absent = array->empty();
    else if (const auto* table = value->as_table()) counts_as_absent = table->empty();
    if (!counts_as_absent) return invalid_config();
    return std::optional<std::filesystem::path>();
}

Result<std::optional<std::filesystem::path>> configured_state_directory(const std::filesystem::path& home) {
    MIVAK_TRY(std::optional<std::string> text, read_config_text(home / "config.toml"));
    if (!text) return std::optional<std::filesystem::path>();
    // UTF-8 is checked before parsing, and a parse error is turned into the same
    // "invalid_codex_config" code.
    if (!is_valid_utf8(*text)) return invalid_config();
    toml::table config;
    try {
        config = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return invalid_config();
    }
    return sqlite_home_setting(config, home);
}

// CODEX_SQLITE_HOME trimmed of white space, else the Codex home.
std::filesystem::path environment_state_directory(const std::filesystem::path& home) {
    const char* value = std::getenv("CODEX_SQLITE_HOME");
    if (value == nullptr) return home;
    std::string_view text = value;
    // White space is trimmed only when the value is valid UTF-8; other values are used byte for
    // byte. A value made only of white space falls back to the home.
    if (is_valid_utf8(text)) text = trim_white_space(text);
    if (text.empty()) return home;
    return expand_tilde(std::string(text));
}

}  // namespace

std::filesystem::path codex_home() {
    const char* value = std::getenv("CODEX_HOME");
    // An empty CODEX_HOME counts as unset.
    std::filesystem::path home = value != nullptr && *value != '\0' ? std::filesystem::path(value) : home_dir() / ".codex";
    return resolve_path(home);
}

Result<std::filesystem::path> codex_state_db_path() {
    std::filesystem::path home = codex_home();
    MIVAK_TRY(std::optional<std::filesystem::path> configured, configured_state_directory(home));
    // The configured directory exists only when `sqlite_home` named one. When it is absent, or
    // counted as absent, the environment variable and then the home are used.
    std::filesystem::path directory = configured ? *configured : environment_state_directory(home);
    return resolve_path(directory / kStateDatabase);
}

}  // namespace mivak
