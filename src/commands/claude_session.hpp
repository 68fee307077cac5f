// Recognition of the Claude Code session that runs the command, as acting-peer
// resolution and the error documents need it.
#pragma once

#include "commands/context.hpp"

namespace mivak {

// Names the Claude Code session this process runs in, or the reason it cannot, from
// the real environment, /proc and the session files in the home directory.
NativeSessionRecognition recognize_running_claude_session();

}  // namespace mivak
