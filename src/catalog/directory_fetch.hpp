// Fetching a trusted device's directory over its SSH route (the remote command "catalog").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "catalog/records.hpp"
#include "catalog/route/device_route.hpp"
#include "error.hpp"

namespace mivak {

// Longest time one fetch may take.
inline constexpr std::chrono::seconds fetch_ceiling{5};

// Runs the route's SSH command line for "catalog" within `timeout` and reads the answer as one
// directory ("invalid_json" otherwise). Checks nothing against the trust file.
Result<Directory> fetch_directory(const DeviceRoute& route, std::chrono::nanoseconds timeout);

struct FetchedDirectory {
    Directory directory;
    std::shared_ptr<const DeviceRoute> route;
};

// Rechecks `route`, fetches within what is left before `deadline` (at most fetch_ceiling) and
// checks the directory against `device`; "catalog_discovery_budget_exhausted" when under one
// second is left before the recheck, or nothing after it.
Result<FetchedDirectory> fetch_over_route(std::chrono::steady_clock::time_point deadline, const TrustedDevice& device,
                                          std::shared_ptr<const DeviceRoute> route);

// For a device found over mDNS: fetch_over_route over the bound-interface route to `address`.
Result<FetchedDirectory> fetch_within_budget(std::chrono::steady_clock::time_point deadline,
                                             const TrustedDevice& device, const std::string& interface,
                                             const std::optional<PanBinding>& pan_binding, Ipv4Address address);

}  // namespace mivak
