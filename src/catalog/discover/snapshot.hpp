// What one discovery over one channel found: the printed document (devices, sources, scope)
// and the devices whose directory was fetched and checked, which `connect` chooses from.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/directory_fetch.hpp"
#include "catalog/records.hpp"
#include "catalog/route/device_route.hpp"
#include "error.hpp"
#include "json_types.hpp"

namespace mivak {

// Fetches of one discovery share this budget on the monotonic clock.
inline constexpr std::chrono::seconds discovery_budget_length{15};

struct ReachableDevice {
    Directory directory;
    TrustedDevice device;
    std::shared_ptr<const DeviceRoute> route;
};

struct DiscoverySnapshot {
    Json document;  // {devices, sources, scope}
    std::vector<ReachableDevice> reachable;
};

// One channel. `discover` fails only for the whole channel or a stop (the interrupted error);
// a device's failure is that device's "unavailable" entry.
class DiscoverySource {
public:
    virtual ~DiscoverySource() = default;
    virtual Result<DiscoverySnapshot> discover(std::vector<TrustedDevice> trusted) = 0;
};

// The fixed scope texts of the channels.
extern const std::string_view lan_scope_text;  // lan and bluetooth
extern const std::string_view tailscale_scope_text;
extern const std::string_view ssh_scope_text;

// Builds the device entries and the reachable list in step; each add keeps the key order of
// the document. `via` is written only when given (tailscale and ssh).
class SnapshotBuilder {
public:
    explicit SnapshotBuilder(std::optional<std::string> via) : via_(std::move(via)) {}

    // {device_id, trust "known", directory_state "reachable", via?, catalog} and its
    // ReachableDevice.
    void add_reachable(const TrustedDevice& device, Directory directory, std::shared_ptr<const DeviceRoute> route);
    // {device_id, trust "known", directory_state "unavailable", via?, error}.
    void add_unavailable(const std::string& device_id, const CodedError& error);
    // The entry of a trusted device whose fetch ended with `outcome`: reachable, or unavailable
    // with the failure's code. The interrupted error adds nothing and is returned.
    Status add_fetched(const TrustedDevice& device, Result<FetchedDirectory> outcome);
    // {device_id, trust "unknown", directory_state "not_checked"}.
    void add_not_checked(const std::string& device_id);

    const Json& devices() const { return devices_; }
    // The snapshot: the devices, `sources` holding `source_entry` (its "status" already set by
    // the caller) and the scope text.
    DiscoverySnapshot finish(Json source_entry, std::string_view scope) &&;

private:
    std::optional<std::string> via_;
    Json devices_ = Json::array();
    std::vector<ReachableDevice> reachable_;
};

// True when some entry is an object whose "directory_state" is "unavailable".
bool any_directory_unavailable(const Json& devices);

// The monotonic instant `budget` from now.
std::chrono::steady_clock::time_point budget_deadline(std::chrono::nanoseconds budget = discovery_budget_length);

// The time a fetch may take: what is left before `deadline`, at most fetch_ceiling; zero
// when nothing is left.
std::chrono::nanoseconds fetch_time_left(std::chrono::steady_clock::time_point deadline);

}  // namespace mivak
