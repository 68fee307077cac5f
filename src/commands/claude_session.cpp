/*
 * Turns the Claude adapter's recognition, run against the real environment through read_env_var
 * and the /proc tree, into a NativeSessionRecognition. The reason is copied whether or not a
 * session was found.
 */
#include "commands/claude_session.hpp"

#include "adapters/claude/session_recognition.hpp"
#include "commands/actor.hpp"

namespace mivak {

NativeSessionRecognition recognize_running_claude_session() {
    ClaudeRecognition outcome = recognize_claude_session(read_env_var, "/proc");
    NativeSessionRecognition recognition;
    recognition.recognized = outcome.session.has_value();
    if (outcome.session) {
        recognition.session_id = std::move(outcome.session->session_id);
        recognition.workspace = std::move(outcome.session->workspace);
    }
    recognition.reason = std::move(outcome.reason);
    return recognition;
}

}  // namespace mivak
