#include "catalog/trust/trust_selection.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Result<DiscoverySnapshot> run_catalog_discover(const cli::Browse&) { return CodedError::code("not_available_in_this_build"); }
Status vet_trusted_devices(const Trust&) { return CodedError::code("not_available_in_this_build"); }
Result<SelectedProfile> select_profile(DiscoverySnapshot, const std::string&) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
