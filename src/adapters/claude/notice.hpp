// Waking a Claude Code session: one JSON line written to its messaging socket.
#pragma once

#include <string>

#include "adapters/harness_adapter.hpp"
#include "store/records.hpp"

namespace mivak {

// The notice line for the session at `address`: the compact JSON object and "\n".
std::string claude_notice_line(const NativeAddress& address, const Row& message, const std::string& text);

// Finds the live session, connects to its socket (3 s), asks `state_check` whether the notice is
// still due and writes the line (3 s per send). Never fails: nothing written is "not_submitted",
// a failed or partial write "submission_unknown", the whole line "claude_socket_bytes_written".
NotificationOutcome deliver_to_claude_session(const NativeAddress& address, const Row& message,
                                              const std::string& text, const NotificationStateCheck& state_check);

}  // namespace mivak
