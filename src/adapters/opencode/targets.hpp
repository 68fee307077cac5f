// Where a request to an OpenCode server may connect: only to resolved loopback addresses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/opencode/url.hpp"

namespace mivak {

struct RequestTarget {
    std::string authority;  // what the request URL names: an address or, for HTTPS, the Host value
    // For HTTPS to a named host: "HOST:PORT:ADDR,..." holding the connection to the checked
    // addresses.
    std::optional<std::string> pinned_addresses;
};

// The system resolver's addresses for the server's host and port, as text (IPv6 without
// brackets) in the resolver's order; nothing when resolution fails.
std::optional<std::vector<std::string>> resolve_server_addresses(const OpenCodeServer& server);

// HTTP: each loopback address in order, other addresses ignored. HTTPS: the "Host" value alone
// (the certificate is checked against the host as written), only when there is at least one
// address and every address is loopback; otherwise none.
std::vector<RequestTarget> request_targets(const OpenCodeServer& server, const std::vector<std::string>& addresses);

}  // namespace mivak
