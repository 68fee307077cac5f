/*
 * Keeps the resolved mDNS instances of one browse in a capped map and turns them into a discovery
 * snapshot. Browsing fills the table through resolved, removed and dropped.
 * evaluate_mdns_instances then walks it in key order: it rejects instances whose TXT record or
 * port fails, lists devices absent from `trusted` as not checked, and fetches a directory for each
 * listed device at its lowest usable IPv4 address. Outcomes go to a SnapshotBuilder, and one
 * source entry sums up rejections and truncation.
 */
#include "catalog/discover/mdns/mdns_evaluation.hpp"

#include <cstdint>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/stop_flags.hpp"
#include "catalog/text_rules.hpp"
#include "text.hpp"

namespace mivak {

void MdnsInstanceTable::resolved(MdnsResolvedService service) {
    // A name already present is replaced even when the table is full, so updates to known
    // instances are never lost to the limit.
    auto existing = instances_.find(service.full_name);
    if (existing != instances_.end()) {
        existing->second = std::move(service);
        return;
    }
    // Only a new name can hit the limit: with 64 entries held, a 65th name is discarded and
    // truncated_ stays set from then on.
    if (instances_.size() >= mdns_instance_limit) {
        truncated_ = true;
        return;
    }
    std::string key = service.full_name;
    instances_.emplace(std::move(key), std::move(service));
}

// Erasing an unknown name does nothing; removal frees room for later names but does not clear
// truncated_.
void MdnsInstanceTable::removed(const std::string& full_name) { instances_.erase(full_name); }

namespace {

bool ascii_lower_equals(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The value of the first TXT entry whose key is `lower_key` in any letter case, when it has
// a value and that value is UTF-8.
std::optional<std::string_view> txt_value(const MdnsResolvedService& service, std::string_view lower_key) {
    for (const MdnsTxtEntry& entry : service.txt) {
        if (!ascii_lower_equals(entry.key, lower_key)) continue;
        // Only the first entry with the key counts: if it has no value or a non-UTF-8 value, a
        // later entry with the same key is not consulted.
        if (!entry.value || !is_valid_utf8(*entry.value)) return std::nullopt;
        return std::string_view(*entry.value);
    }
    return std::nullopt;
}

// The canonical device ID the instance announces, or nothing for an instance to reject.
std::optional<std::string> accepted_device_id(const MdnsResolvedService& service) {
    std::optional<std::string_view> device = txt_value(service, "device");
    if (!device || !require_canonical_uuid(*device)) return std::nullopt;
    std::optional<std::string_view> version = txt_value(service, "v");
    if (!version || *version != "1") return std::nullopt;
    // Port 0 is refused before any device lookup, so it counts as a rejection rather than a port
    // mismatch.
    if (service.port == 0) return std::nullopt;
    return std::string(*device);
}

bool usable_ipv4(Ipv4Address address) {
    const std::uint32_t first = address >> 24;
    return address != 0 && first != 127 && (first & 0xF0) != 0xE0;
}

// The numerically lowest usable IPv4 address received on `interface`.
std::optional<Ipv4Address> lowest_usable_ipv4(const MdnsResolvedService& service, const std::string& interface) {
    std::optional<Ipv4Address> lowest;
    for (const MdnsAddress& address : service.addresses) {
        if (!address.ipv4 || address.interface != interface || !usable_ipv4(*address.ipv4)) continue;
        if (!lowest || *address.ipv4 < *lowest) lowest = *address.ipv4;
    }
    return lowest;
}

const TrustedDevice* find_trusted(const std::vector<TrustedDevice>& trusted, const std::string& device_id) {
    for (const TrustedDevice& device : trusted)
        if (device.device_id == device_id) return &device;
    return nullptr;
}

Json mdns_source_entry(const MdnsEvaluation& evaluation, const Json& devices, std::int32_t rejected, bool truncated) {
    // Any rejected instance, any dropped instance or any unavailable directory makes the status
    // partial.
    const bool partial = any_directory_unavailable(devices) || rejected > 0 || truncated;
    Json entry = Json::object();
    entry["source"] = "mdns";
    entry["interface"] = evaluation.interface;
    entry["via"] = evaluation.via;
    entry["status"] = partial ? "partial" : "ok";
    entry["rejected"] = rejected;
    entry["truncated"] = truncated;
    return entry;
}

}  // namespace

Result<DiscoverySnapshot> evaluate_mdns_instances(const MdnsInstanceTable& table, const MdnsEvaluation& evaluation) {
    SnapshotBuilder builder(std::nullopt);
    std::int32_t rejected = 0;
    // A device ID enters this set only when listed as not checked or fetched successfully, so
    // after a port mismatch, missing address or failed fetch a later instance of the same device
    // gets another try and may add another entry.
    std::set<std::string> seen_devices;
    for (const auto& [full_name, service] : table.instances()) {
        if (stop_requested()) return CodedError::interrupted();
        std::optional<std::string> device_id = accepted_device_id(service);
        if (!device_id) {
            ++rejected;
            continue;
        }
        if (seen_devices.count(*device_id)) continue;
        const TrustedDevice* device = find_trusted(evaluation.trusted, *device_id);
        if (!device) {
            seen_devices.insert(*device_id);
            builder.add_not_checked(*device_id);
            continue;
        }
        if (service.port != device->ssh_port) {
            builder.add_unavailable(*device_id, CodedError::code("catalog_ssh_port_mismatch"));
            continue;
        }
        std::optional<Ipv4Address> address = lowest_usable_ipv4(service, evaluation.interface);
        if (!address) {
            builder.add_unavailable(*device_id, CodedError::code("catalog_ipv4_unavailable"));
            continue;
        }
        Result<FetchedDirectory> fetched =
            evaluation.fetch(evaluation.budget, *device, evaluation.interface, evaluation.pan_binding, *address);
        // Read before the move, since add_fetched consumes the result.
        const bool reached = fetched.ok();
        // add_fetched records a failure as the device's unavailable entry and returns an error
        // only for an interruption, which ends the evaluation here.
        MIVAK_TRY_STATUS(builder.add_fetched(*device, std::move(fetched)));
        if (reached) seen_devices.insert(*device_id);
    }
    if (stop_requested()) return CodedError::interrupted();
    Json source = mdns_source_entry(evaluation, builder.devices(), rejected, table.truncated());
    return std::move(builder).finish(std::move(source), lan_scope_text);
}

}  // namespace mivak
