// The ssh channel: every trusted device at its pinned IPv4 address, over a plain route.
#pragma once

#include <optional>
#include <string_view>

#include "catalog/discover/snapshot.hpp"

namespace mivak {

class PinnedSource final : public DiscoverySource {
public:
    Result<DiscoverySnapshot> discover(std::vector<TrustedDevice> trusted) override;
};

// A usable pinned address: strict dotted decimal (no leading zeros, at most 15 characters),
// not 0.0.0.0, not 255.255.255.255, not multicast. Loopback and private addresses pass.
std::optional<Ipv4Address> parse_pinned_address(std::string_view text);

}  // namespace mivak
