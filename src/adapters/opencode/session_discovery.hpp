// OpenCode session discovery for `peer discover`: the top-level, unarchived sessions of the
// configured OpenCode servers and of OpenCode's saved database, with every source reported.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/harness_adapter.hpp"

namespace mivak {

// Asks each server of `urls` in order (no list: the default server alone; an empty list: no
// server), then reads the saved database, which adds only sessions no server listed. The
// workspace, when given and not empty, is sent to the servers as their "directory". Never
// fails: every failure is recorded in its source object.
DiscoveredSessions discover_opencode_sessions(const std::optional<std::vector<std::string>>& urls,
                                              const std::optional<std::string>& workspace);

}  // namespace mivak
