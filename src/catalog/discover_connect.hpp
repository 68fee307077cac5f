// `catalog discover` and `catalog connect`: the snapshot of one channel, and a local MCP
// endpoint forwarding every call to one selected remote profile.
#pragma once

#include <optional>

#include "cli/catalog_args.hpp"
#include "catalog/stop_flags.hpp"
#include "error.hpp"

namespace mivak {

// Prints the snapshot document as one line.
Status discover(const cli::Browse& arguments);

// Discovers, selects the profile, drops `stop_signals` (after testing the stop flag once more)
// and serves MCP until the session ends: "catalog_mcp_failed" for a failed session.
Status connect(const cli::Connect& arguments, std::optional<StopSignalGuard>& stop_signals);

}  // namespace mivak
