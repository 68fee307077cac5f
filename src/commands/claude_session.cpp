#include "commands/claude_session.hpp"

#include "commands/actor.hpp"
#include "uuid.hpp"

namespace mivak {

namespace {

NativeSessionRecognition unrecognized(const char* reason) {
    NativeSessionRecognition outcome;
    outcome.reason = reason;
    return outcome;
}

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

NativeSessionRecognition recognize_running_claude_session() {
    auto session_id = read_env_var("CLAUDE_CODE_SESSION_ID");
    auto pid = read_env_var("CLAUDE_PID");
    if (!set_and_not_empty(session_id) || !set_and_not_empty(pid))
        return unrecognized("claude_session_variables_absent");
    auto canonical = parse_uuid(*session_id);
    if (!canonical.ok() || *canonical != *session_id) return unrecognized("claude_session_variables_invalid");
    if (pid->find_first_not_of("0123456789") != std::string::npos)
        return unrecognized("claude_session_variables_invalid");
    if (set_and_not_empty(read_env_var("CODEX_THREAD_ID"))) return unrecognized("codex_thread_id_present");
    return unrecognized("claude_process_unavailable");
}

}  // namespace mivak
