// What a browse found and how it becomes a snapshot: the table of resolved instances, and the
// evaluation that believes an instance only after its device's directory was fetched and
// checked over SSH.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/directory_fetch.hpp"
#include "catalog/discover/mdns/mdns_daemon.hpp"
#include "catalog/discover/pan/pan_binding.hpp"
#include "catalog/discover/snapshot.hpp"

namespace mivak {

// The most instances one snapshot holds.
inline constexpr std::size_t mdns_instance_limit = 64;

// The instances currently resolved, by full name in ascending byte order.
class MdnsInstanceTable {
public:
    // Inserts or replaces the instance; a new one is dropped (and `truncated` set) when the
    // table is full.
    void resolved(MdnsResolvedService service);
    void removed(const std::string& full_name);
    // An instance was lost before it reached the table: the table is incomplete, as when full.
    void dropped() { truncated_ = true; }

    const std::map<std::string, MdnsResolvedService>& instances() const { return instances_; }
    // Set once an instance was dropped; never cleared.
    bool truncated() const { return truncated_; }

private:
    std::map<std::string, MdnsResolvedService> instances_;
    bool truncated_ = false;
};

// How a trusted device found on the interface is contacted: fetch_within_budget in the
// product.
using MdnsDirectoryFetch =
    std::function<Result<FetchedDirectory>(std::chrono::steady_clock::time_point deadline, const TrustedDevice& device,
                                           const std::string& interface, const std::optional<PanBinding>& pan_binding,
                                           Ipv4Address address)>;

// Everything one evaluation needs besides the table.
struct MdnsEvaluation {
    std::string interface;
    std::string via;  // "lan" or "bluetooth"
    std::vector<TrustedDevice> trusted;
    std::optional<PanBinding> pan_binding;
    std::chrono::steady_clock::time_point budget;  // end of the fetch phase
    MdnsDirectoryFetch fetch;
};

// Evaluates the instances in byte order of their full names: an instance without a canonical
// `device`, with `v` other than "1" or with port 0 is rejected and counted; an untrusted device
// is listed once as not checked; a trusted one is fetched at its lowest usable IPv4 address on
// the interface. The interrupted error when a stop is requested.
Result<DiscoverySnapshot> evaluate_mdns_instances(const MdnsInstanceTable& table, const MdnsEvaluation& evaluation);

}  // namespace mivak
