// Recognition of the Claude Code session that runs the command, as acting-peer
// resolution and the error documents need it.
#pragma once

#include "commands/context.hpp"

namespace mivak {

// Names the Claude Code session this process runs in, or the reason it cannot.
// This build checks the session variables only; a session whose variables pass
// those checks is not yet confirmed against Claude Code's session files and the
// process table, so it is reported as unrecognised ("claude_process_unavailable").
NativeSessionRecognition recognize_running_claude_session();

}  // namespace mivak
