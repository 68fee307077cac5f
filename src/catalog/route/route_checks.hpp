// The judging half of a route recheck: what the kernel's route lookup and the Tailscale status
// must say for a route to still lead where it led when it was made.
#pragma once

#include <string>
#include <string_view>

#include "catalog/discover/tailscale/tailscale_status.hpp"
#include "catalog/route/device_route.hpp"

namespace mivak {

// `ip -j route get` output: one JSON array ("invalid_json" otherwise) of exactly one object
// whose "dev" is the string `interface`, and with no "gateway" member when `refuse_gateway`
// ("catalog_route_interface_changed" otherwise).
Status check_route_lookup(std::string_view output, const std::string& interface, bool refuse_gateway);

// The same local node, and the peer still listed, online, at `address`
// ("catalog_tailscale_binding_changed" otherwise).
Status check_tailscale_binding(const TailscaleStatus& status, const TailscaleProxyRoute& route, Ipv4Address address);

}  // namespace mivak
