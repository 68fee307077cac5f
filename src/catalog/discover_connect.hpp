// `catalog discover` and `catalog connect`: the snapshot of one channel, and a local MCP
// endpoint forwarding every call to one selected remote profile.
#pragma once

#include <optional>

#include "catalog/binding/binding.hpp"
#include "catalog/stop_flags.hpp"
#include "catalog/trust/trust_selection.hpp"
#include "cli/catalog_args.hpp"
#include "error.hpp"

namespace mivak {

// Prints the snapshot document as one line.
Status discover(const cli::Browse& arguments);

// Checks the profile text, discovers, selects the profile and serves it
// (serve_selected_profile).
Status connect(const cli::Connect& arguments, std::optional<StopSignalGuard>& stop_signals);

// The binding `connect` expects of the remote endpoint: the device's identity with the
// selected profile alone.
Binding expected_binding(const SelectedProfile& selected);

// Ends with the interrupted error when a stop came after discovery's last check; otherwise
// drops `stop_signals` (from now on the MCP server handles SIGINT and SIGTERM) and serves MCP
// through the selected route until the session ends: "catalog_mcp_failed" for a failed session.
Status serve_selected_profile(const SelectedProfile& selected, std::optional<StopSignalGuard>& stop_signals);

}  // namespace mivak
