/*
 * Accumulates per-device JSON entries and the routes of reachable devices, then assembles the
 * discovery document with its single source entry and scope text. Sources add devices through
 * add_fetched, add_unavailable or add_not_checked in the order they evaluate them, then call
 * finish once, which moves the builder's contents out.
 */
#include "catalog/discover/snapshot.hpp"

#include <algorithm>

namespace mivak {

const std::string_view lan_scope_text =
    "Snapshot of advertised devices on the selected interface. Unavailable sources do not prove absence; "
    "channel reachability is not agent liveness.";
const std::string_view tailscale_scope_text =
    "Snapshot from the explicitly selected Tailscale daemon. Only locally pinned peer IDs are fetched. "
    "Reachability is not agent liveness.";
const std::string_view ssh_scope_text =
    "Snapshot from explicitly pinned SSH IPv4 addresses. No multicast or Tailscale discovery. "
    "Reachability is not agent liveness.";

namespace {

// The keys every entry of a pinned device starts with.
Json known_entry(const std::string& device_id, std::string_view state) {
    Json entry = Json::object();
    entry["device_id"] = device_id;
    entry["trust"] = "known";
    entry["directory_state"] = state;
    return entry;
}

}  // namespace

void SnapshotBuilder::add_reachable(const TrustedDevice& device, Directory directory,
                                    std::shared_ptr<const DeviceRoute> route) {
    Json entry = known_entry(device.device_id, "reachable");
    // The per-device via is written only when the builder was given one.
    if (via_) entry["via"] = *via_;
    entry["catalog"] = directory_json(directory);
    devices_.push_back(std::move(entry));
    // Keeps the directory and route for later use, in the same order as the reachable JSON
    // entries.
    reachable_.push_back(ReachableDevice{std::move(directory), device, std::move(route)});
}

void SnapshotBuilder::add_unavailable(const std::string& device_id, const CodedError& error) {
    Json entry = known_entry(device_id, "unavailable");
    if (via_) entry["via"] = *via_;
    entry["error"] = error_code(error);
    devices_.push_back(std::move(entry));
}

Status SnapshotBuilder::add_fetched(const TrustedDevice& device, Result<FetchedDirectory> outcome) {
    if (outcome) {
        add_reachable(device, std::move(outcome->directory), std::move(outcome->route));
        return {};
    }
    // An interruption is handed back unrecorded so the caller can stop; any other error becomes an
    // unavailable entry and success is returned.
    if (outcome.error().is_interrupted()) return std::move(outcome).error();
    add_unavailable(device.device_id, outcome.error());
    return {};
}

void SnapshotBuilder::add_not_checked(const std::string& device_id) {
    Json entry = Json::object();
    entry["device_id"] = device_id;
    entry["trust"] = "unknown";
    // Not-checked entries never carry a via, even when the builder has one.
    entry["directory_state"] = "not_checked";
    devices_.push_back(std::move(entry));
}

// Callable only on an rvalue, since it moves devices_ and reachable_ out; the builder is spent
// afterwards.
DiscoverySnapshot SnapshotBuilder::finish(Json source_entry, std::string_view scope) && {
    Json document = Json::object();
    document["devices"] = std::move(devices_);
    document["sources"] = Json::array({std::move(source_entry)});
    document["scope"] = scope;
    return DiscoverySnapshot{std::move(document), std::move(reachable_)};
}

bool any_directory_unavailable(const Json& devices) {
    // A non-array, or entries that are not objects, count as nothing unavailable rather than as an
    // error.
    if (!devices.is_array()) return false;
    return std::any_of(devices.begin(), devices.end(), [](const Json& entry) {
        if (!entry.is_object()) return false;
        auto state = entry.find("directory_state");
        return state != entry.end() && state->is_string() && state->get_ref<const std::string&>() == "unavailable";
    });
}

std::chrono::steady_clock::time_point budget_deadline(std::chrono::nanoseconds budget) {
    return std::chrono::steady_clock::now() + budget;
}

std::chrono::nanoseconds fetch_time_left(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    // A passed deadline gives zero, never a negative duration; otherwise the result is capped at
    // fetch_ceiling, so one fetch never gets more than that however much budget remains.
    if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
    return std::min<std::chrono::nanoseconds>(left, fetch_ceiling);
}

}  // namespace mivak
