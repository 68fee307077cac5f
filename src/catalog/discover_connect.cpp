#include "catalog/discover_connect.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Status discover(const cli::Browse&) { return CodedError::code("not_available_in_this_build"); }
Status connect(const cli::Connect&, std::optional<StopSignalGuard>&) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
