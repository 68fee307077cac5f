// The Claude Code part of `peer discover`: the live sessions of the agents listing whose session
// files and messaging sockets confirm them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "adapters/harness_adapter.hpp"
#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// Reads the session file of a Claude Code pid.
using SessionFileReader = std::function<Result<Json>(std::int64_t pid)>;

// The confirmed sessions of `listing` and one source report: "ok", "partial" with the number of
// records left out, or "unavailable" with the listing's error code.
DiscoveredSessions discover_claude_sessions(const Result<std::vector<Json>>& listing, const SessionFileReader& read);

}  // namespace mivak
