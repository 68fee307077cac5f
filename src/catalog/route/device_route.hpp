// How one trusted device is reached over the chosen channel, the fixed SSH command line of
// every remote command, and the recheck that runs before each use of the route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/discover/pan/pan_binding.hpp"
#include "catalog/records.hpp"
#include "error.hpp"
#include "mcp/connector.hpp"

namespace mivak {

// An IPv4 address in host byte order.
using Ipv4Address = std::uint32_t;

// The address in dotted decimal.
std::string ipv4_text(Ipv4Address address);

// The pinned ssh_address of the trust file.
struct PlainRoute {
    bool operator==(const PlainRoute&) const = default;
};

// An address advertised over mDNS on `interface`; `pan_binding` is present for the bluetooth
// channel (the PAN connection seen when discovery started).
struct BoundInterfaceRoute {
    std::string interface;
    std::optional<PanBinding> pan_binding;
    bool operator==(const BoundInterfaceRoute&) const = default;
};

// The device's Tailscale address, reached through the Tailscale client's `nc`.
struct TailscaleProxyRoute {
    std::string tailscale_binary;
    std::string tailscale_socket;
    std::string self_id;  // the local node's ID when the route was made
    std::string peer_id;  // the device's tailscale_peer_id
    bool operator==(const TailscaleProxyRoute&) const = default;
};

using RouteKind = std::variant<PlainRoute, BoundInterfaceRoute, TailscaleProxyRoute>;

// Never changed after it is made; shared between a snapshot's reachable device and the MCP
// connector of `connect`.
class DeviceRoute final : public mcp::Connector {
public:
    DeviceRoute(TrustedDevice device, Ipv4Address address, RouteKind kind)
        : device_(std::move(device)), address_(address), kind_(std::move(kind)) {}

    const TrustedDevice& device() const { return device_; }
    Ipv4Address address() const { return address_; }
    const RouteKind& kind() const { return kind_; }

    // route_ssh_command(*this, remote_command).
    std::vector<std::string> command(std::string_view remote_command) const override;
    // outside_program_environment, as for the catalogue's other outside programs.
    mcp::CommandEnvironment environment() const override;
    // recheck_route(*this).
    Status recheck() const override;

private:
    TrustedDevice device_;
    Ipv4Address address_;
    RouteKind kind_;
};

// The whole OpenSSH command line: 46 words for a plain route, 48 for the others, the remote
// command ("catalog" or "mcp") last.
std::vector<std::string> route_ssh_command(const DeviceRoute& route, std::string_view remote_command);

// Verifies that the channel still leads where it led when the route was made: nothing for a
// plain route; the kernel's route lookup (and for a PAN route the PAN connection) for a bound
// interface; the Tailscale status for a Tailscale route.
Status recheck_route(const DeviceRoute& route);

// One word of a proxy command, quoted for a POSIX shell and for ssh's % expansion.
std::string quote_proxy_command_word(std::string_view word);

}  // namespace mivak
