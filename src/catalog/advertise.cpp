#include "catalog/advertise.hpp"

namespace mivak {

// Placeholder until the real implementation lands.
Status advertise(const cli::Advertise&) { return CodedError::code("not_available_in_this_build"); }

}  // namespace mivak
