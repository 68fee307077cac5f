/*
 * Runs the tailscale channel's discovery. It reads the local daemon's status once, then goes
 * through the trusted devices in order: for each, it builds a route through the peer the device is
 * pinned to and fetches its directory, and all fetches share one deadline. Each outcome goes to a
 * SnapshotBuilder tagged with via "tailscale". A device's failure becomes that device's
 * unavailable entry, while a stop ends the whole discovery with the interrupted error. The source
 * entry says "partial" when any device is unavailable, and it counts the peers that no trusted
 * device is pinned to.
 */
#include "catalog/discover/tailscale/tailscale_source.hpp"

#include <algorithm>
#include <memory>

#include "catalog/directory_fetch.hpp"
#include "catalog/discover/tailscale/tailscale_status.hpp"
#include "catalog/stop_flags.hpp"

namespace mivak {

namespace {

// Peers of the status that no trusted device is pinned to, online or not.
std::size_t count_unknown_peers(const TailscaleStatus& status, const std::vector<TrustedDevice>& trusted) {
    // A device without a peer ID never matches, so every peer counts when no device is pinned:
    // with three peers and one device pinned to one of them, the count is 2.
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
    // An offline peer is kept in the status with no address, so an absent peer and an offline peer
    // get the same code.
    if (peer == status.peers.end() || !peer->second) return CodedError::code("catalog_tailscale_peer_unavailable");
    // The route carries the same binary and socket the status was read through, plus the local
    // node's ID and the pinned peer ID.
    auto route = std::make_shared<const DeviceRoute>(
        device, *peer->second, TailscaleProxyRoute{binary, socket, status.self_id, *device.tailscale_peer_id});
    return fetch_over_route(deadline, device, std::move(route));
}

}  // namespace

Result<DiscoverySnapshot> TailscaleSource::discover(std::vector<TrustedDevice> trusted) {
    MIVAK_TRY(TailscaleStatus status, read_tailscale_status(binary_, socket_));
    std::size_t unknown_peer_count = count_unknown_peers(status, trusted);
    // The deadline is taken after the status read, so the status command's time is not taken from
    // the fetch budget.
    auto deadline = budget_deadline();
    SnapshotBuilder snapshot("tailscale");
    for (const TrustedDevice& device : trusted) {
        // This is checked before each fetch, so a stop never starts another one; a non-OK status
        // from add_fetched also ends discovery at once.
        if (stop_requested()) return CodedError::interrupted();
        MIVAK_TRY_STATUS(snapshot.add_fetched(device, fetch_pinned_peer(device, status, binary_, socket_, deadline)));
    }
    if (stop_requested()) return CodedError::interrupted();
    Json source = Json::object();
    source["source"] = "tailscale";
    source["via"] = "tailscale";
    // The status is judged from the entries already built, so it covers every device's outcome.
    source["status"] = any_directory_unavailable(snapshot.devices()) ? "partial" : "ok";
    source["unknown_peer_count"] = unknown_peer_count;
    return std::move(snapshot).finish(std::move(source), tailscale_scope_text);
}

}  // namespace mivak
