#include "catalog/discover/tailscale/tailscale_status.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Status check_tailscale_paths(const std::string&, const std::string&) { return CodedError::code("not_available_in_this_build"); }
Result<TailscaleStatus> read_tailscale_status(const std::string&, const std::string&) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
