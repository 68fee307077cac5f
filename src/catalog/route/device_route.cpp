/*
 * Builds the fixed OpenSSH argument vector for a DeviceRoute and rechecks that the route's channel
 * still leads where it led when the route was made. route_ssh_command lays out the words in one
 * order: ssh with no config file, port, identity and user, then the channel words chosen by the
 * route's variant, the fixed options, the pinned known-hosts file and alias, the address and the
 * remote command. recheck_route branches on the same variant. A bound interface runs `ip -j route
 * get` under a one-second limit and rereads a PAN binding if there is one. A Tailscale route
 * rereads the client status, and a plain route has nothing to recheck. check_route_lookup and
 * check_tailscale_binding only judge output already read, so they run no program.
 */
#include "catalog/route/device_route.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "catalog/bounded_command.hpp"
#include "catalog/route/route_checks.hpp"
#include "json_strict.hpp"

namespace mivak {

namespace {

// The limit passed to run_bounded_command for the `ip` lookup in recheck_bound_interface.
constexpr std::chrono::seconds route_lookup_timeout{1};

// Every client-side choice ssh would otherwise take from configuration, agents or prompts.
constexpr const char* fixed_ssh_options[] = {
    "IdentitiesOnly=yes", "IdentityAgent=none", "BatchMode=yes", "StrictHostKeyChecking=yes",
    "GlobalKnownHostsFile=/dev/null", "ForwardAgent=no", "ForwardX11=no", "ClearAllForwardings=yes",
    "ControlMaster=no", "ControlPath=none", "ControlPersist=no", "ConnectTimeout=3",
    "ConnectionAttempts=1", "ServerAliveInterval=2", "ServerAliveCountMax=1",
};

std::string proxy_option(const TailscaleProxyRoute& route, const DeviceRoute& device_route) {
    return "ProxyCommand=" + quote_proxy_command_word(route.tailscale_binary) + " " +
           quote_proxy_command_word("--socket=" + route.tailscale_socket) + " nc " + ipv4_text(device_route.address()) +
           " " + std::to_string(device_route.device().ssh_port);
}

// The words that say how the address is reached: none, "-B INTERFACE" or the proxy option.
void add_channel_words(const DeviceRoute& route, std::vector<std::string>& words) {
    // A PlainRoute matches neither branch and adds nothing, which is why its command line is two
    // words shorter.
    if (const auto* bound = std::get_if<BoundInterfaceRoute>(&route.kind())) {
        words.insert(words.end(), {"-B", bound->interface});
    } else if (const auto* proxy = std::get_if<TailscaleProxyRoute>(&route.kind())) {
        words.insert(words.end(), {"-o", proxy_option(*proxy, route)});
    }
}

// A gateway is refused exactly when a PAN binding is present, so a bluetooth route must reach the
// address directly on the link. A route without a PAN binding is done once the lookup passes.
Status recheck_bound_interface(const DeviceRoute& route, const BoundInterfaceRoute& bound) {
    std::vector<std::string> lookup{"/usr/sbin/ip", "-j", "route", "get", ipv4_text(route.address())};
    // A failure to run or finish the lookup returns its error before the output is judged.
    MIVAK_TRY(std::string output, run_bounded_command(lookup, route_lookup_timeout));
    MIVAK_TRY_STATUS(check_route_lookup(output, bound.interface, bound.pan_binding.has_value()));
    if (!bound.pan_binding) return {};
    MIVAK_TRY(PanBinding current, read_pan_binding(bound.interface));
    // The PAN connection is read again now and must equal the one stored when the route was made.
    if (current != *bound.pan_binding) return CodedError::code("catalog_pan_binding_changed");
    return {};
}

Status recheck_tailscale_proxy(const DeviceRoute& route, const TailscaleProxyRoute& proxy) {
    MIVAK_TRY(TailscaleStatus status, read_tailscale_status(proxy.tailscale_binary, proxy.tailscale_socket));
    return check_tailscale_binding(status, proxy, route.address());
}

}  // namespace

std::string ipv4_text(Ipv4Address address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::vector<std::string> DeviceRoute::command(std::string_view remote_command) const {
    return route_ssh_command(*this, remote_command);
}

mcp::CommandEnvironment DeviceRoute::environment() const { return outside_program_environment; }

Status DeviceRoute::recheck() const { return recheck_route(*this); }

std::vector<std::string> route_ssh_command(const DeviceRoute& route, std::string_view remote_command) {
    const TrustedDevice& device = route.device();
    // -F /dev/null keeps any ssh configuration file out, and -T asks for no terminal.
    std::vector<std::string> words{"/usr/bin/ssh", "-F", "/dev/null", "-T", "-p", std::to_string(device.ssh_port),
                                   "-i", device.identity_file, "-l", device.ssh_user};
    add_channel_words(route, words);
    for (const char* option : fixed_ssh_options) words.insert(words.end(), {"-o", option});
    words.insert(words.end(), {"-o", "UserKnownHostsFile=" + device.known_hosts_file});
    // The alias keys the known-hosts lookup to the device ID instead of the address, so the same
    // pinned host key is checked over whichever channel and address the route uses.
    words.insert(words.end(), {"-o", "HostKeyAlias=mivak-" + device.device_id});
    words.push_back(ipv4_text(route.address()));
    // The remote command is one final word after the host.
    words.emplace_back(remote_command);
    return words;
}

Status recheck_route(const DeviceRoute& route) {
    if (const auto* bound = std::get_if<BoundInterfaceRoute>(&route.kind()))
        return recheck_bound_interface(route, *bound);
    if (const auto* proxy = std::get_if<TailscaleProxyRoute>(&route.kind()))
        return recheck_tailscale_proxy(route, *proxy);
    // A PlainRoute has no channel state to recheck.
    return {};
}

// Example: a'b%c becomes 'a'\''b%%c'. The outer single quotes keep the shell from reading anything
// inside. A quote closes the string, adds an escaped quote and reopens it. "%" is doubled because
// ssh expands % tokens in ProxyCommand.
std::string quote_proxy_command_word(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '%')
            quoted += "%%";
        else if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

Status check_route_lookup(std::string_view output, const std::string& interface, bool refuse_gateway) {
    Result<Json> routes = parse_json_without_duplicates(output);
    // Output that is not JSON, that has a duplicate key, or that is not an array is
    // "invalid_json"; every later mismatch is "catalog_route_interface_changed".
    if (!routes || !routes->is_array()) return CodedError::code("invalid_json");
    CodedError changed = CodedError::code("catalog_route_interface_changed");
    if (routes->size() != 1 || !(*routes)[0].is_object()) return changed;
    const Json& found = (*routes)[0];
    auto dev = found.find("dev");
    if (dev == found.end() || !dev->is_string() || dev->get_ref<const std::string&>() != interface) return changed;
    if (refuse_gateway && found.contains("gateway")) return changed;
    return {};
}

Status check_tailscale_binding(const TailscaleStatus& status, const TailscaleProxyRoute& route, Ipv4Address address) {
    auto peer = status.peers.find(route.peer_id);
    // The local node ID must be unchanged, the peer ID still present in the peer map, and its
    // address the same.
    if (status.self_id != route.self_id || peer == status.peers.end() || peer->second != address)
        return CodedError::code("catalog_tailscale_binding_changed");
    return {};
}

}  // namespace mivak
