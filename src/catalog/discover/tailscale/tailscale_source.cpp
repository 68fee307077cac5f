#include "catalog/discover/tailscale/tailscale_source.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Result<DiscoverySnapshot> TailscaleSource::discover(std::vector<TrustedDevice>) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
