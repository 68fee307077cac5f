/*
 * Decides whether this process runs inside a given claude session by checking, in order, the
 * environment variables, the process table, the per-pid session file and the process ancestry. The
 * first check that fails names the reason returned. recognize_claude_session runs the sequence,
 * and check_claude_ancestry walks parent pids from a start process up to the claude pid.
 * read_claude_session_file also serves the live-session lookup and always reads from the default
 * sessions directory.
 */
#include "adapters/claude/session_recognition.hpp"

#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "os/unix/proc_fields.hpp"
#include "os/unix/process_info.hpp"
#include "paths.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

// Limits the ancestor walk: more than 64 processes between the start and the claude pid is
// reported as "not an ancestor", which also ends a walk caught in a parent loop.
constexpr std::size_t kMaxAncestors = 64;
// Names are matched with starts_with, so any comm or exe name that begins with one of these, e.g.
// "codex-tui", counts as an agent client.
constexpr std::array<std::string_view, 3> kAgentClientPrefixes = {"claude", "codex", "opencode"};

ClaudeRecognition unrecognized(std::string reason) { return ClaudeRecognition{std::nullopt, std::move(reason)}; }

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_agent_client_name(std::string_view name) {
    for (std::string_view prefix : kAgentClientPrefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

std::filesystem::path session_file_path(const std::optional<std::filesystem::path>& dir, const std::string& pid) {
    return claude_sessions_dir(dir) / (pid + ".json");
}

// "procStart" as text: a string as it stands, an integer in decimal; anything else gives nothing.
std::optional<std::string> proc_start_text(const Json& session) {
    auto found = session.find("procStart");
    if (found == session.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    // An integer procStart is dumped to decimal, e.g. 12345 gives "12345", so it can be compared
    // with the process start_time text.
    if (found->is_number_integer()) return found->dump();
    return std::nullopt;
}

bool session_file_agrees(const Json& session, const std::string& session_id, std::int64_t pid,
                         const std::string& start_time) {
    auto id = session.find("sessionId");
    if (id == session.end() || !id->is_string() || id->get<std::string>() != session_id) return false;
    auto listed_pid = session.find("pid");
    if (listed_pid == session.end() || !listed_pid->is_number_integer()) return false;
    // Non-negative JSON integers may be stored as unsigned, so each form is compared in its own
    // type instead of converting a large unsigned value to int64.
    if (listed_pid->is_number_unsigned() ? listed_pid->get<std::uint64_t>() != static_cast<std::uint64_t>(pid)
                                         : listed_pid->get<std::int64_t>() != pid)
        return false;
    auto proc_start = proc_start_text(session);
    return proc_start && *proc_start == start_time;
}

std::optional<std::string> session_workspace(const Json& session) {
    auto cwd = session.find("cwd");
    if (cwd == session.end() || !cwd->is_string()) return std::nullopt;
    return cwd->get<std::string>();
}

}  // namespace

ClaudeRecognition recognize_claude_session(const EnvReader& env, const std::filesystem::path& proc_root,
                                           const std::optional<std::filesystem::path>& sessions_dir,
                                           std::optional<std::int64_t> start_pid) {
    auto session_id = env("CLAUDE_CODE_SESSION_ID");
    auto pid_text = env("CLAUDE_PID");
    if (!set_and_not_empty(session_id) || !set_and_not_empty(pid_text))
        return unrecognized("claude_session_variables_absent");
    auto canonical = parse_uuid(*session_id);
    // The id must already be in the form parse_uuid returns; any spelling that parse_uuid would
    // rewrite is rejected.
    if (!canonical.ok() || *canonical != *session_id) return unrecognized("claude_session_variables_invalid");
    // Only ASCII digits are allowed; emptiness was excluded above. A digit string that
    // decimal_value cannot represent gives claude_process_unavailable below.
    if (pid_text->find_first_not_of("0123456789") != std::string::npos)
        return unrecognized("claude_session_variables_invalid");
    // A non-empty CODEX_THREAD_ID blocks recognition even when both claude variables are valid.
    if (set_and_not_empty(env("CODEX_THREAD_ID"))) return unrecognized("codex_thread_id_present");

    auto pid = decimal_value<std::int64_t>(*pid_text);
    if (!pid) return unrecognized("claude_process_unavailable");
    auto process = read_process_info(proc_root.native(), *pid);
    if (!process) return unrecognized("claude_process_unavailable");

    auto text = read_whole_file(session_file_path(sessions_dir, std::to_string(*pid)));
    if (!text.ok() || !is_valid_utf8(*text)) return unrecognized("claude_session_metadata_unavailable");
    auto session = parse_claude_session_file(*text);
    if (!session) return unrecognized("claude_session_metadata_unavailable");
    // The file must agree on the session id, the pid and the process start time, so a file left
    // behind for the same pid number by another process does not match.
    if (!session->is_object() || !session_file_agrees(*session, *session_id, *pid, process->start_time))
        return unrecognized("claude_session_metadata_mismatch");

    // The ancestry walk starts at start_pid when it is given, otherwise at this process.
    auto ancestry = check_claude_ancestry(proc_root, *pid, start_pid.value_or(::getpid()));
    if (!ancestry.ok()) return unrecognized("process_ancestry_unavailable");
    // A reason from the ancestry check (nested_client_process or claude_pid_not_an_ancestor) is
    // returned as it stands.
    if (*ancestry) return unrecognized(std::move(**ancestry));
    // The workspace stays empty when the file's cwd is missing or is not a string; recognition
    // still succeeds.
    return ClaudeRecognition{ClaudeSession{*session_id, session_workspace(*session)}, {}};
}

Result<std::optional<std::string>> check_claude_ancestry(const std::filesystem::path& proc_root,
                                                         std::int64_t claude_pid, std::int64_t start_pid) {
    const CodedError unavailable = CodedError::code("process_ancestry_unavailable");
    auto start = read_process_info(proc_root.native(), start_pid);
    if (!start) return unavailable;

    // The processes between the start and the Claude Code process, nearest first.
    std::vector<std::pair<std::int64_t, std::string>> between;
    // The walk starts at the start process's parent and stops on reaching claude_pid. If that
    // parent is claude_pid, `between` stays empty and no reason is returned. A pid of zero or less
    // means the chain ended without reaching it.
    for (std::int64_t pid = start->parent_pid; pid != claude_pid;) {
        if (pid <= 0 || between.size() == kMaxAncestors) return std::optional<std::string>("claude_pid_not_an_ancestor");
        auto process = read_process_info(proc_root.native(), pid);
        if (!process) return unavailable;
        between.emplace_back(pid, process->comm);
        pid = process->parent_pid;
    }
    // The whole chain is gathered first, so a chain that never reaches the claude pid reports
    // not-an-ancestor before any executable is read. Each process in between is then tested by
    // both comm and exe name.
    for (const auto& [pid, comm] : between) {
        auto exe = process_exe_name(proc_root.native(), pid);
        if (!exe) return unavailable;
        if (is_agent_client_name(comm) || is_agent_client_name(*exe))
            return std::optional<std::string>("nested_client_process");
    }
    return std::optional<std::string>();
}

std::filesystem::path claude_sessions_dir(const std::optional<std::filesystem::path>& dir) {
    if (dir) return *dir;
    return home_dir() / ".claude" / "sessions";
}

std::optional<Json> parse_claude_session_file(const std::string& text) {
    // Parsing does not throw; a discarded value marks text that is not JSON.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Result<Json> read_claude_session_file(const std::string& pid) {
    MIVAK_TRY(std::string text, read_whole_file(session_file_path(std::nullopt, pid)));
    if (!is_valid_utf8(text)) return CodedError::code("invalid_utf8");
    auto value = parse_claude_session_file(text);
    if (!value) return CodedError::code("invalid_json");
    return std::move(*value);
}

Result<Json> claude_session_file_reader(std::int64_t pid) { return read_claude_session_file(std::to_string(pid)); }

}  // namespace mivak
