// `peer discover`: asks the harness discoveries for the sessions they can see from this machine
// and merges what they found into one report.
#pragma once

#include <optional>

#include "adapters/harness_adapter.hpp"
#include "json_types.hpp"

namespace mivak {

// The workspace filter of `peer discover`: "~" expanded and the path resolved, as text.
std::string discovery_workspace_filter(const std::string& workspace);

// Runs the discovery of `harness`, or of all three (Claude Code, Codex, OpenCode, in this order),
// and returns the report.
Json discover_local_sessions(std::optional<HarnessKind> harness, const DiscoveryOptions& options);

// 2 when the report's sources are not an array or every source is "unavailable", else 0.
int discovery_exit_status(const Json& report);

}  // namespace mivak
