#include "catalog/discover/tailscale/tailscale_source.hpp"

#include <algorithm>
#include <memory>

#include "catalog/binding/endpoint_binding.hpp"
#include "catalog/directory_fetch.hpp"
#include "catalog/discover/tailscale/tailscale_status.hpp"
#include "catalog/stop_flags.hpp"

namespace mivak {

namespace {

// A device is fetched only while at least this much of the budget is left.
constexpr std::chrono::seconds least_time_for_a_device{1};

// Peers of the status that no trusted device is pinned to, online or not.
std::size_t count_unknown_peers(const TailscaleStatus& status, const std::vector<TrustedDevice>& trusted) {
    return std::count_if(status.peers.begin(), status.peers.end(), [&](const auto& peer) {
        return std::none_of(trusted.begin(), trusted.end(),
                            [&](const TrustedDevice& device) { return device.tailscale_peer_id == peer.first; });
    });
}

// The device's route when its peer is online with an address, fetched and checked; a
// failure is the device's code. Only the interrupted error ends the whole discovery.
Result<FetchedDirectory> fetch_pinned_peer(const TrustedDevice& device, const TailscaleStatus& status,
                                           const std::string& binary, const std::string& socket,
                                           std::chrono::steady_clock::time_point deadline) {
    if (!device.tailscale_peer_id) return CodedError::code("catalog_tailscale_not_bound");
    auto peer = status.peers.find(*device.tailscale_peer_id);
    if (peer == status.peers.end() || !peer->second) return CodedError::code("catalog_tailscale_peer_unavailable");
    if (deadline - std::chrono::steady_clock::now() < least_time_for_a_device)
        return CodedError::code("catalog_discovery_budget_exhausted");
    auto route = std::make_shared<const DeviceRoute>(
        device, *peer->second, TailscaleProxyRoute{binary, socket, status.self_id, *device.tailscale_peer_id});
    MIVAK_TRY_STATUS(recheck_route(*route));
    auto fetch_time = fetch_time_left(deadline);
    if (fetch_time <= std::chrono::nanoseconds::zero()) return CodedError::code("catalog_discovery_budget_exhausted");
    MIVAK_TRY(Directory directory, fetch_directory(*route, fetch_time));
    MIVAK_TRY_STATUS(check_directory_binding(device, directory));
    return FetchedDirectory{std::move(directory), std::move(route)};
}

}  // namespace

Result<DiscoverySnapshot> TailscaleSource::discover(std::vector<TrustedDevice> trusted) {
    MIVAK_TRY(TailscaleStatus status, read_tailscale_status(binary_, socket_));
    std::size_t unknown_peer_count = count_unknown_peers(status, trusted);
    auto deadline = budget_deadline();
    SnapshotBuilder snapshot("tailscale");
    for (const TrustedDevice& device : trusted) {
        if (stop_requested()) return CodedError::interrupted();
        MIVAK_TRY_STATUS(snapshot.add_fetched(device, fetch_pinned_peer(device, status, binary_, socket_, deadline)));
    }
    if (stop_requested()) return CodedError::interrupted();
    Json source = Json::object();
    source["source"] = "tailscale";
    source["via"] = "tailscale";
    source["status"] = any_directory_unavailable(snapshot.devices()) ? "partial" : "ok";
    source["unknown_peer_count"] = unknown_peer_count;
    return std::move(snapshot).finish(std::move(source), tailscale_scope_text);
}

}  // namespace mivak
