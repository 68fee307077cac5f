/*
 * Fetches a trusted device's directory over its SSH route, within one deadline shared by the
 * steps. fetch_within_budget builds a bound-interface route and passes it to fetch_over_route.
 * That function rechecks the route, then runs the remote "catalog" command with the time that is
 * left. It parses the answer and checks the directory's binding against the trusted device. The
 * route goes back with the directory.
 */
#include "catalog/directory_fetch.hpp"

#include "catalog/binding/endpoint_binding.hpp"
#include "catalog/bounded_command.hpp"
#include "catalog/discover/snapshot.hpp"

namespace mivak {

namespace {

using std::chrono::steady_clock;

// Below this, a device is not worth starting: the route check alone may take a second.
constexpr std::chrono::seconds least_fetch_budget{1};

CodedError budget_exhausted() { return CodedError::code("catalog_discovery_budget_exhausted"); }

}  // namespace

Result<Directory> fetch_directory(const DeviceRoute& route, std::chrono::nanoseconds timeout) {
    MIVAK_TRY(std::string answer, run_bounded_command(route_ssh_command(route, "catalog"), timeout));
    Result<Directory> directory = read_directory_json(answer);
    // Any failure to parse the answer, whatever its own code, is reported as "invalid_json".
    if (!directory) return CodedError::code("invalid_json");
    return directory;
}

Result<FetchedDirectory> fetch_over_route(steady_clock::time_point deadline, const TrustedDevice& device,
                                          std::shared_ptr<const DeviceRoute> route) {
    // With 800 ms left, the device is refused before the recheck is started.
    if (fetch_time_left(deadline) < least_fetch_budget) return budget_exhausted();
    MIVAK_TRY_STATUS(recheck_route(*route));
    // The time left is read again, since the recheck spent part of the same deadline.
    std::chrono::nanoseconds timeout = fetch_time_left(deadline);
    // If no time is left after the recheck, the fetch is refused rather than started with a zero
    // timeout.
    if (timeout == std::chrono::nanoseconds::zero()) return budget_exhausted();
    MIVAK_TRY(Directory directory, fetch_directory(*route, timeout));
    MIVAK_TRY_STATUS(check_directory_binding(device, directory));
    return FetchedDirectory{std::move(directory), std::move(route)};
}

Result<FetchedDirectory> fetch_within_budget(steady_clock::time_point deadline, const TrustedDevice& device,
                                             const std::string& interface,
                                             const std::optional<PanBinding>& pan_binding, Ipv4Address address) {
    return fetch_over_route(deadline, device,
                            std::make_shared<const DeviceRoute>(device, address, BoundInterfaceRoute{interface, pan_binding}));
}

}  // namespace mivak
