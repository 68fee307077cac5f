#include "catalog/discover/pinned/pinned_source.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Result<DiscoverySnapshot> PinnedSource::discover(std::vector<TrustedDevice>) { return CodedError::code("not_available_in_this_build"); }
std::optional<Ipv4Address> parse_pinned_address(std::string_view) { return std::nullopt; }

}  // namespace mivak
