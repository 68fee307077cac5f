/*
 * Fetches the directory of each TrustedDevice over a plain route to the IPv4 address pinned on it,
 * checks the directory's binding to the device, and records each outcome in a snapshot tagged
 * "ssh". parse_pinned_address turns the pinned text into an address octet by octet, and all
 * devices share one fetch deadline.
 */
#include "catalog/discover/pinned/pinned_source.hpp"

#include <memory>

#include "catalog/binding/endpoint_binding.hpp"
#include "catalog/directory_fetch.hpp"
#include "catalog/stop_flags.hpp"

namespace mivak {

namespace {

// One decimal number of 0 to 255 without a leading zero; advances `text` past it.
std::optional<unsigned> take_octet(std::string_view& text) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are read so that "1234" is seen as too long rather than as 123 followed by
    // a stray 4.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + unsigned(text[digits] - '0');
        ++digits;
    }
    // "0" passes, "01" fails the leading-zero test and "256" fails the range.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

bool is_usable_unicast(Ipv4Address address) {
    bool multicast = (address >> 28) == 0xE;
    return address != 0 && address != 0xFFFFFFFFu && !multicast;
}

// The device's directory over a plain route to its pinned address, fetched and checked; a
// failure is the device's code. Only the interrupted error ends the whole discovery.
Result<FetchedDirectory> fetch_pinned_device(const TrustedDevice& device,
                                             std::chrono::steady_clock::time_point deadline) {
    if (!device.ssh_address) return CodedError::code("catalog_ssh_not_bound");
    auto address = parse_pinned_address(*device.ssh_address);
    if (!address) return CodedError::code("catalog_invalid_ssh_address");
    // A plain route has nothing to recheck.
    auto route = std::make_shared<const DeviceRoute>(device, *address, PlainRoute{});
    auto fetch_time = fetch_time_left(deadline);
    // A device reached after the shared deadline gets catalog_discovery_budget_exhausted without
    // any connection attempt.
    if (fetch_time <= std::chrono::nanoseconds::zero()) return CodedError::code("catalog_discovery_budget_exhausted");
    MIVAK_TRY(Directory directory, fetch_directory(*route, fetch_time));
    // A directory that was fetched but does not match the device is still a failure for that
    // device.
    MIVAK_TRY_STATUS(check_directory_binding(device, directory));
    return FetchedDirectory{std::move(directory), std::move(route)};
}

}  // namespace

std::optional<Ipv4Address> parse_pinned_address(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    Ipv4Address address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        auto octet = take_octet(text);
        if (!octet) return std::nullopt;
        address = (address << 8) | *octet;
    }
    if (!text.empty() || !is_usable_unicast(address)) return std::nullopt;
    return address;
}

Result<DiscoverySnapshot> PinnedSource::discover(std::vector<TrustedDevice> trusted) {
    // One deadline for all devices, so devices late in the list get only what earlier fetches
    // left.
    auto deadline = budget_deadline();
    SnapshotBuilder snapshot("ssh");
    for (const TrustedDevice& device : trusted) {
        if (stop_requested()) return CodedError::interrupted();
        MIVAK_TRY_STATUS(snapshot.add_fetched(device, fetch_pinned_device(device, deadline)));
    }
    if (stop_requested()) return CodedError::interrupted();
    Json source = Json::object();
    source["source"] = "ssh";
    source["via"] = "ssh";
    // This entry has no rejected or truncated counts, so only unavailable devices make it partial.
    source["status"] = any_directory_unavailable(snapshot.devices()) ? "partial" : "ok";
    return std::move(snapshot).finish(std::move(source), ssh_scope_text);
}

}  // namespace mivak
