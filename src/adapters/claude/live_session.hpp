// Finding a registered Claude Code session among the running ones: the `claude agents --json`
// listing, the session's file and its messaging socket. The socket is never stored; it is found
// again from the live session whenever it is needed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// The records of `claude agents --json` (run for at most 15 seconds): the run's error, or
// "invalid_utf8", "command_failed", "invalid_json" or "invalid_claude_agents_response".
Result<std::vector<Json>> list_claude_agents();

// The next record of the listing from `position` on (nullptr at its end);
// "invalid_claude_agents_response" at a record that is not an object.
Result<const Json*> next_claude_agent(const std::vector<Json>& records, std::size_t& position);

// The messaging socket of the one live session at `address`, owned by the running user.
Result<std::string> find_live_claude_session(const NativeAddress& address);

// The presence evidence of the session at `address`: harness, session_id, workspace, socket.
Result<Json> check_claude_presence(const NativeAddress& address);

}  // namespace mivak
