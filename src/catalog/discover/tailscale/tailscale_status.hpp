// The local Tailscale node and its peers, read from the Tailscale client's JSON status against
// an explicitly chosen daemon socket.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "error.hpp"

namespace mivak {

struct TailscaleStatus {
    std::string self_id;
    // Every peer by ID; the IPv4 address (host byte order, in 100.64.0.0/10) only when the peer
    // is online and lists one.
    std::map<std::string, std::optional<std::uint32_t>> peers;
};

// The client must be a root- or user-owned regular executable nobody else may write
// ("catalog_tailscale_invalid_binary"), the socket a root- or user-owned socket in such a
// directory ("catalog_tailscale_invalid_socket"). Links are not followed.
Status check_tailscale_paths(const std::string& binary, const std::string& socket);

// Checks the paths, runs `BINARY --socket=SOCKET status --json` (3 seconds) and reads it.
Result<TailscaleStatus> read_tailscale_status(const std::string& binary, const std::string& socket);

}  // namespace mivak
