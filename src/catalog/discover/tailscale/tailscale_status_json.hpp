// The judging of the Tailscale client's status output, apart from running the client.
#pragma once

#include <string_view>

#include "catalog/discover/tailscale/tailscale_status.hpp"

namespace mivak {

// Reads `status --json` output: one JSON document without repeated keys, nested at most 127
// levels, of the 1.102 release, running and online, with at most 64 peers whose IDs are
// unique and whose IPv4 addresses lie in 100.64.0.0/10 (at most one each).
Result<TailscaleStatus> parse_tailscale_status(std::string_view output);

}  // namespace mivak
