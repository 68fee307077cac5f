// Recognising the Claude Code session that runs this process, and reading Claude Code's
// per-process session files. The environment is trusted only when the session file agrees with
// it and with the process table, and the Claude Code process is an ancestor of this process with
// no other agent client in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// The value of an environment variable, or nothing when it is unset or not text.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// A recognised Claude Code session.
struct ClaudeSession {
    std::string session_id;  // canonical UUID
    std::optional<std::string> workspace;
};

// A recognised session, or the reason code of the first check that failed.
struct ClaudeRecognition {
    std::optional<ClaudeSession> session;
    std::string reason;  // empty when recognised
};

// Reads CLAUDE_CODE_SESSION_ID, CLAUDE_PID and CODEX_THREAD_ID through `env`, the process table
// under `proc_root` and the session file in `sessions_dir` (default: ~/.claude/sessions), starting
// the ancestry walk at `start_pid` (default: this process). Never fails.
ClaudeRecognition recognize_claude_session(const EnvReader& env, const std::filesystem::path& proc_root,
                                           const std::optional<std::filesystem::path>& sessions_dir = std::nullopt,
                                           std::optional<std::int64_t> start_pid = std::nullopt);

// Nothing when `claude_pid` is an ancestor of `start_pid` with no other agent client in between;
// else "nested_client_process" or "claude_pid_not_an_ancestor". Fails with
// "process_ancestry_unavailable" when a process on the way cannot be inspected.
Result<std::optional<std::string>> check_claude_ancestry(const std::filesystem::path& proc_root,
                                                         std::int64_t claude_pid, std::int64_t start_pid);

// `dir`, or the home directory's .claude/sessions.
std::filesystem::path claude_sessions_dir(const std::optional<std::filesystem::path>& dir);

// The JSON value of a session file's text, or nothing when it is not JSON.
std::optional<Json> parse_claude_session_file(const std::string& text);

// The session file of the pid (decimal text) in the default sessions directory: its JSON value,
// or the read's Io error, "invalid_utf8" or "invalid_json".
Result<Json> read_claude_session_file(const std::string& pid);

// The session-file reader handed to the Claude Code discovery.
Result<Json> claude_session_file_reader(std::int64_t pid);

}  // namespace mivak
